/*
 * Serves HTTP on a small socket server for tests and converts between HTTP bodies and IPP
 * messages. The constructor binds and listens, then starts one thread that takes connections one
 * after another, parses a request, records it under a mutex and sends back what the handler
 * returns. The handler therefore runs on the server's thread, not the test's, and a slow one holds
 * up the next connection. DecodeRequest and IppReply are meant for use inside or after such a
 * handler, to read the recorded body and to build the answer.
 */
#include "internal/ipp/ipp_fixtures_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/strutil.hpp"

extern char** environ;

namespace tarnel::ipp::testpeer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Responder

Responder::Responder(Handler h, const std::string& host, int port) : handler_(std::move(h)) {
  bool v6 = host.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 16) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("listen on {} port {}: {}", host, port, why));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks the port, so the real one is read back from the bound address.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, when the socket listens and port_ is set, since loop() uses the members at once.
  thread_ = std::thread([this] { loop(); });
}

Responder::~Responder() {
  // An idle loop sees the flag within one 50 ms poll; a connection being served is finished first.
  // The socket is closed only after the join, so the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<HttpRequest> Responder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Responder::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before anything is read, so connections that carry no readable request count here
    // but are missing from Requests().
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

namespace {

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // One send may take only part of the data. MSG_NOSIGNAL turns a peer that has gone into a
    // false result instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until buf holds at least `want` bytes; false at the end or on error.
bool fill(int fd, std::string& buf, size_t want) {
  char tmp[65536];
  while (buf.size() < want) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

void Responder::serve(int fd) {
  // Each recv gives up after five seconds, so a silent client cannot block the only thread for
  // good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf;
  size_t head_end;
  for (;;) {
    if ((head_end = buf.find("\r\n\r\n")) != std::string::npos) break;
    // A TLS hello or anything else that is not HTTP: hang up, as a plain
    // HTTP printer would.
    if (!buf.empty() && !std::isalpha(static_cast<unsigned char>(buf[0]))) return;
    // Asking for one byte more than is held means "whatever comes next".
    if (buf.size() > 65536 || !fill(fd, buf, buf.size() + 1)) return;
  }
  HttpRequest req;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.path;
  while (std::getline(head, line)) {
    // The last header line has no '\r', as the cut at head_end removed it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers[strutil::ToLower(line.substr(0, colon))] =
        std::string(strutil::TrimSpace(line.substr(colon + 1)));
  }
  std::string rest = buf.substr(head_end + 4);
  if (strutil::EqualFold(req.headers["expect"], "100-continue")) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    size_t n = std::stoul(it->second);
    if (!fill(fd, rest, n)) return;
    req.body = rest.substr(0, n);
  } else if (strutil::EqualFold(req.headers["transfer-encoding"], "chunked")) {
    // Example: "5\r\nhello\r\n0\r\n\r\n" gives eol 1 and n 5, so the data starts at 3 and pos
    // moves to 10. There n is 0, and the loop ends once all 15 bytes are in.
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
        if (!fill(fd, rest, rest.size() + 1)) return;
      }
      size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (!fill(fd, rest, eol + 2 + n + 2)) return;
      req.body.append(rest, eol + 2, n);
      pos = eol + 2 + n + 2;
      if (n == 0) break;
    }
  }
  {
    // Recorded before the handler runs, so a request answered by hanging up is still listed. The
    // lock is released first, which lets the handler call Requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  HttpReply r = handler_(req);
  if (r.hang_up) return;
  sendAll(fd,
          fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                      r.status, reason(r.status), r.content_type, r.body.size()));
  sendAll(fd, r.body);
  ::shutdown(fd, SHUT_WR);
}

std::pair<ipp::Message, std::string> DecodeRequest(const HttpRequest& r) {
  size_t used = 0;
  auto m = ipp::Decode(r.body, &used);
  if (!m) {
    ADD_FAILURE() << "undecodable request: " << m.error().Text();
    return {};
  }
  // What lies past the decoded message is the document.
  return {std::move(*m), r.body.substr(used)};
}

HttpReply IppReply(const ipp::Message& request, uint16_t status, std::vector<ipp::Group> groups) {
  ipp::Message m;
  m.Ver = request.Ver;
  m.Code = status;
  m.RequestID = request.RequestID;
  auto& op = m.AddGroup(ipp::GroupTag::Operation);
  op.Add("attributes-charset", ipp::Value::Charset("utf-8"));
  op.Add("attributes-natural-language", ipp::Value::Language("en"));
  for (auto& g : groups) m.Groups.push_back(std::move(g));
  auto bytes = ipp::Encode(m);
  if (!bytes) ADD_FAILURE() << bytes.error().Text();
  // The HTTP status stays 200 even when the IPP status reports an error, as IPP carries its own
  // status in the message.
  return HttpReply{200, "application/ipp", bytes ? *bytes : ""};
}

}  // namespace tarnel::ipp::testpeer
