// A real HTTP client for the bridge's tests, with the headers a test sets by
// hand (Host, Origin, Cookie): the program's own request layer over libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/net/request.hpp"

namespace tarnel::ui::testing {

struct Reply {
  long Status = 0;
  std::string Body{};
  std::string Headers;  // header lines, "Name: value\r\n" each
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
  net::Request req;
  req.Method = c.Method;
  req.URL = c.URL;
  for (const auto& line : c.Headers) {
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.Headers.emplace_back(line.substr(0, colon), value);
  }
  if (c.Method == "POST") req.Data = c.Body;
  req.Proxy = "";
  req.Limits.SharedCache = false;
  req.Limits.Deadline = std::chrono::milliseconds(c.TimeoutMs);
  req.Limits.StallTime = std::chrono::seconds(0);
  Reply r;
  net::Reply out = net::Do(Background(), req, [&](long, std::string_view piece) {
    r.Body.append(piece);
    return !c.OnData || c.OnData(r.Body);
  });
  if (out.Code != 0) r.CurlError = out.Reason;
  r.Status = out.Status;
  for (const auto& [k, v] : out.Headers) r.Headers += k + ": " + v + "\r\n";
  return r;
}

}  // namespace tarnel::ui::testing
