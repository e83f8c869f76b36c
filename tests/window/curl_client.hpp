// A real HTTP client for the bridge's tests: libcurl, with the headers a
// test sets by hand (Host, Origin, Cookie).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::ui::testing {

struct Reply {
  long Status = 0;
  std::string Body{};
  std::string Headers;  // raw header lines
  std::string CurlError;
};

struct Call {
  std::string Method = "GET";
  std::string URL{};
  std::vector<std::string> Headers{};  // "Name: value"
  std::string Body{};
  // For streams: called with each piece; return false to stop.
  std::function<bool(const std::string&)> OnData{};
  long TimeoutMs = 10000;
};

inline Reply Do(const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (const auto& x : c.Headers) hdrs = curl_slist_append(hdrs, x.c_str());
  struct Sink {
    const Call* call;
    Reply* reply;
  } sink{&c, &r};
  curl_easy_setopt(h, CURLOPT_URL, c.URL.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.Method.c_str());
  if (c.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.Body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.Body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.TimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
        auto* s = static_cast<Sink*>(ud);
        std::string piece(p, n);
        s->reply->Body += piece;
        if (s->call->OnData && !s->call->OnData(s->reply->Body)) return 0;
        return n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.Headers);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, n);
        return n;
      });
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.CurlError = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.Status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace tarnel::ui::testing
