/*
 * Runs a real Server on loopback for the tests and talks to it over a plain socket. A test may
 * change the server's fields between SetUp and Start; Call then encodes a message, Post wraps it
 * in HTTP, SendRaw carries the bytes and Ipp decodes the reply. Jobs and log lines arrive through
 * callbacks from the server and are kept under one mutex, which WaitJobs and LogLines take as
 * well.
 */
#include "internal/printer/server_fixture_test.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "tests/support/windows/sockets.hpp"

namespace tarnel::printer::printertest {

namespace fs = std::filesystem;

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& line : strutil::Split(head, "\r\n")) {
    // The status line, such as "HTTP/1.1 200 OK", has no colon, so it can never pass for a header.
    auto cut = strutil::Cut(line, ":");
    if (cut && strutil::EqualFold(cut->first, name)) return std::string(strutil::TrimSpace(cut->second));
  }
  return {};
}

HttpReply SendRaw(int port, const std::string& raw) {
  HttpReply r;
  int fd = testing::DialLoopback(port);
  if (fd < 0) {
    ADD_FAILURE() << "connect to port " << port << " failed";
    return r;
  }
  testing::SetReadTimeout(fd, std::chrono::seconds(10));
  std::string_view rest = raw;
  while (!rest.empty()) {
    long n = testing::SendSome(fd, rest.data(), rest.size());
    if (n <= 0) break;  // the server may answer before it has read everything
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string in;
  char buf[65536];
  for (;;) {
    // One complete reply is enough (keep-alive connections stay open).
    size_t end = in.find("\r\n\r\n");
    // Interim 100 replies are dropped, so the final one is what gets parsed. The status code
    // starts at 9, the length of "HTTP/1.1 ".
    while (end != std::string::npos && in.compare(9, 3, "100") == 0) {
      in.erase(0, end + 4);
      end = in.find("\r\n\r\n");
    }
    if (end != std::string::npos) {
      HttpReply probe;
      probe.head = in.substr(0, end);
      std::string cl = probe.Header("Content-Length");
      // The 4 is the blank line's "\r\n\r\n". Without a Content-Length, reading goes on until the
      // server closes or the ten-second timeout strikes.
      if (!cl.empty() && in.size() >= end + 4 + std::stoul(cl)) break;
    }
    long n = testing::RecvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  testing::CloseSocket(fd);
  size_t end = in.find("\r\n\r\n");
  // No complete header block arrived: status stays 0, which no real reply has.
  if (end == std::string::npos) return r;
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  if (std::string cl = r.Header("Content-Length"); !cl.empty())
    r.body.resize(std::min<size_t>(r.body.size(), std::stoul(cl)));
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

ipp::Message Request(uint16_t op, std::vector<ipp::Attribute> extra, std::string printer_uri, uint32_t id) {
  ipp::Message m;
  m.Ver = {2, 0};
  m.Code = op;
  m.RequestID = id;
  // IPP wants the charset first and the natural language second, so extra attributes are appended
  // after them.
  auto& g = m.AddGroup(ipp::GroupTag::Operation);
  g.Add("attributes-charset", ipp::Value::Charset("utf-8"));
  g.Add("attributes-natural-language", ipp::Value::Language("en"));
  if (!printer_uri.empty()) g.Add("printer-uri", ipp::Value::Uri(printer_uri));
  for (auto& a : extra) g.Attributes.push_back(std::move(a));
  return m;
}

HttpReply Post(int port, const std::string& path, const std::string& body,
               const std::vector<std::string>& headers) {
  // The given headers replace the default list entirely, so a test passing its own must include
  // the Content-Type if it wants one. Connection: close lets SendRaw end with the connection.
  std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return SendRaw(port, raw);
}

ipp::Message Ipp(const HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
  auto m = ipp::Decode(r.body);
  if (!m) {
    ADD_FAILURE() << "reply is not IPP: " << m.error().Text();
    return {};
  }
  return *m;
}

void ServerFixture::SetUp() {
  server = std::make_unique<Server>();
  // Port 0 lets the system pick a free one; Start reads it back from ListenAddr.
  server->Addr = "127.0.0.1:0";
  server->SpoolDir = (dir.path / "spool").string();
  server->Logf = [this](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  server->OnJob = [this](Job j) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(j));
    cv.notify_all();
  };
}

void ServerFixture::Start() {
  ctx = WithCancel(Background());
  ASSERT_FALSE(server->Start(ctx.ctx));
  auto hp = server->ListenAddr();
  port = std::atoi(hp.substr(hp.rfind(':') + 1).c_str());
  ASSERT_GT(port, 0);
}

void ServerFixture::TearDown() {
  // The server must go before the mutex, jobs and lines its callbacks use. Those are declared
  // after it and would otherwise be destroyed first.
  ctx.cancel();
  server.reset();
}

ipp::Message ServerFixture::Call(const std::string& path, const ipp::Message& m,
                                 const std::string& document) {
  auto bytes = ipp::Encode(m);
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return Ipp(Post(port, path, bytes.value_or("") + document));
}

std::vector<Job> ServerFixture::WaitJobs(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // When the limit passes, the jobs that have come so far are returned, so the caller has to check
  // the size.
  cv.wait_for(lock, limit, [&] { return jobs.size() >= n; });
  return jobs;
}

std::vector<std::string> ServerFixture::LogLines() const {
  std::lock_guard lock(mu);
  return lines;
}

bool ServerFixture::Logged(std::string_view part) const {
  for (const auto& l : LogLines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

const ipp::Attribute* FindIn(const ipp::Message& m, ipp::GroupTag tag, std::string_view name, size_t nth) {
  for (const auto& g : m.Groups) {
    if (g.Tag != tag) continue;
    // nth counts down over groups of the wanted tag only: 0 takes the first, 1 skips one and takes
    // the second.
    if (nth-- > 0) continue;
    return g.Find(name);
  }
  return nullptr;
}

std::vector<std::vector<std::string>> NamesOf(const ipp::Message& m, ipp::GroupTag tag) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : m.Groups) {
    if (g.Tag != tag) continue;
    out.emplace_back();
    for (const auto& a : g.Attributes) out.back().push_back(a.Name);
  }
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string ReadAll(const std::string& utf8) {
  return ReadAll(fsutil::FromUtf8(utf8));
}

}  // namespace tarnel::printer::printertest
