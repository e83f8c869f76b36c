// libFuzzer target over the virtual printer's handling of one request: the
// first input byte picks the path and headers, the rest is the body (the IPP
// message and any document), read in small pieces. Whatever comes, the
// handler answers; an IPP answer must decode again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "internal/printer/server_impl.hpp"

using namespace tarnel;
using namespace tarnel::printer;

namespace {

class MemoryBody : public web::BodyReader {
 public:
  explicit MemoryBody(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, data_.size() - pos_, size_t{1} + pos_ % 7});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::filesystem::path spoolDir() {
  static std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/tarnel-fuzz-spool-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

Server::Impl& server() {
  static Server::Impl* s = [] {
    auto* impl = new Server::Impl();
    impl->logf = [](const std::string&) {};
    impl->token = "tok";
    impl->formats = DefaultFormats();
    impl->spool_dir = spoolDir().string();
    impl->addr = "127.0.0.1:63100";
    impl->queues = {"general", "sales"};
    impl->started = Now();
    return impl;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* paths[] = {"/ipp/print/general/tok", "/ipp/print/sales/tok/job/3", "/ipp/print/tok",
                                "/ipp/print", "/ipp/print//general//tok//"};
  static const char* hosts[] = {"127.0.0.1:63100", "", "[::1]", "printer.example"};
  const uint8_t pick = data[0];
  web::Request r;
  r.Method = (pick & 0x80) ? "GET" : "POST";
  r.Path = paths[pick % 5];
  r.Target = r.Path;
  r.Headers = {{"Host", hosts[(pick >> 3) % 4]},
               {"Content-Type", (pick & 0x40) ? "text/plain" : "application/ipp"}};
  r.RemoteAddr = "127.0.0.1:40000";
  r.RemoteHost = "127.0.0.1";
  MemoryBody body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  r.Body = &body;

  web::Response resp = server().handle(r);
  if (resp.Status == 200) {
    auto m = ipp::Decode(resp.Body);
    if (!m || m->Groups.empty()) std::abort();
  }
  // Spool files pile up otherwise.
  static int runs = 0;
  if (++runs % 512 == 0) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spoolDir(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  return 0;
}
