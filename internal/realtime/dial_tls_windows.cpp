// The WebSocket connection over TLS on Windows. The program's one HTTP layer
// (libcurl over Schannel) opens the connection (through the proxy's CONNECT tunnel when there is one) and
// checks the peer's certificate against the system's store, or the one file
// the options name, and its name against the address's host; the WebSocket
// protocol itself (the upgrade and the frames) runs here over libcurl's raw
// sends and receives. (libcurl 7.88's own WebSocket frames mis-encode some
// lengths and lose a frame header split between two reads.) Every call runs
// without blocking; the waits between them watch the caller's context and
// deadline. Reads and writes share the handle, so its calls take turns.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/net/request.hpp"
#include "internal/realtime/dial_endpoint.hpp"

namespace tarnel::realtime::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHandshake = 16384;

// The SHA-1 the upgrade's Sec-WebSocket-Accept is made of, by the system.
std::string sha1(std::string_view data) {
  unsigned char out[20] = {};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return "";
  NTSTATUS st = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                           static_cast<ULONG>(data.size()), out, sizeof out);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (st != 0) return "";
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

class TlsConn final : public Conn {
 public:
  TlsConn() = default;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Error open(const Context& ctx, const Endpoint& target, const DialOptions& opt, const std::string& proxy) {
    auto until = Clock::now() + 20s;
    if (auto d = ctx.Deadline()) until = std::max(*d, Clock::now() + 1ms);
    std::string where = "realtime: dial " + target.hostHeader();
    net::ConnectRequest req{
        .URL = "https://" + target.hostHeader() + "/",
        .Proxy = proxy,
        .CAFile = opt.CAFile,
        .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
    };
    auto c = net::Connect(ctx, req);
    if (ctx.Done()) return Wrap(ctx.Err(), where);
    if (!c) return Errorf("%s: %s", where, c.error().Text());
    conn_ = std::move(*c);
    if (Error e = upgrade(ctx, until, target, opt)) return Wrap(e, where);
    return {};
  }

  void SetReadLimit(size_t bytes) override { limit_ = bytes; }

  Result<std::string> Read(const Context& ctx, Duration timeout) override {
    std::lock_guard lane(readMu_);
    auto until = Clock::now() + timeout;
    std::string msg;
    bool in_message = false;
    for (;;) {
      Frame f;
      if (Error e = readFrame(ctx, until, f)) return Fail(e);
      switch (f.opcode) {
        case kPing:
          if (Error e = writeFrame(ctx, until, kPong, f.payload)) return Fail(e);
          continue;
        case kPong:
          continue;
        case kClose: {
          // The close is answered with its status, then the connection ends.
          if (!closed_.exchange(true)) {
            std::lock_guard w(writeMu_);
            // Safe to drop: a reply that cannot go changes nothing, the
            // connection ends either way.
            (void)sendFrame(Background(), Clock::now() + 2s, kClose, f.payload.substr(0, 2));
          }
          return Fail(Errorf("realtime: read: the server closed the connection%s", closeStatus(f.payload)));
        }
        case kText:
        case kBinary:
          if (in_message) return Fail(protocolError("a new message inside another"));
          in_message = true;
          break;
        case kCont:
          if (!in_message) return Fail(protocolError("a continuation outside a message"));
          break;
        default:
          return Fail(protocolError("an unknown frame"));
      }
      if (msg.size() + f.payload.size() > limit_) {
        fail();
        return Fail(NewError("realtime: read: the message is larger than allowed"));
      }
      msg += f.payload;
      if (f.fin) return msg;
    }
  }

  Error Write(const Context& ctx, std::string_view text, Duration timeout) override {
    return writeFrame(ctx, Clock::now() + timeout, kText, text);
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard lane(writeMu_);
    if (closed_.exchange(true)) return;
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, 123));
    // Safe to drop: closing is best effort, and the socket goes with the
    // handle whatever the peer does.
    (void)sendFrame(Background(), Clock::now() + 2s, kClose, payload);
  }

 private:
  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;
  };

  static std::string closeStatus(const std::string& p) {
    if (p.size() < 2) return "";
    unsigned code = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
    std::string s = " (" + std::to_string(code);
    if (p.size() > 2) s += ": " + p.substr(2);
    return s + ")";
  }

  Error protocolError(const char* what) {
    fail();
    return Errorf("realtime: read: the server broke the WebSocket protocol: %s", what);
  }

  // A connection that failed in the middle of a frame cannot go on.
  void fail() { closed_ = true; }

  Error upgrade(const Context& ctx, Clock::time_point until, const Endpoint& target, const DialOptions& opt) {
    auto nonce = crypto::RandomBytes(16);
    if (!nonce) return nonce.error();
    std::string key = crypto::Base64Encode(*nonce);
    std::string req = "GET " + target.target + " HTTP/1.1\r\nHost: " + target.hostHeader() +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + opt.UserAgent + "\r\n\r\n";
    if (Error e = sendAll(ctx, until, req, "WebSocket handshake")) return e;
    // The answer's head; what follows it is the first frames.
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxHandshake) return NewError("WebSocket handshake: the answer is too long");
      if (Error e = receive(ctx, until, "WebSocket handshake")) return e;
    }
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::string_view status = std::string_view(head).substr(0, head.find("\r\n"));
    if (!status.starts_with("HTTP/1.1 101"))
      return Errorf("WebSocket handshake: the server answered %q", status);
    std::string accept;
    for (std::string_view line : strutil::Split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (strutil::ToLower(strutil::TrimSpace(line.substr(0, colon))) == "sec-websocket-accept")
        accept = std::string(strutil::TrimSpace(line.substr(colon + 1)));
    }
    if (accept != crypto::Base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")))
      return NewError("WebSocket handshake: the server's Sec-WebSocket-Accept does not match");
    return {};
  }

  // More bytes into in_, waiting for them.
  Error receive(const Context& ctx, Clock::time_point until, const char* what) {
    char buf[16384];
    for (;;) {
      size_t n = 0;
      net::Connection::IO io;
      {
        std::lock_guard lock(mu_);
        io = conn_->Recv(buf, sizeof buf, &n);
      }
      if (io == net::Connection::IO::Done && n == 0) {
        fail();
        return Errorf("realtime: %s: the server ended the connection", what);
      }
      if (io == net::Connection::IO::Done) {
        in_.append(buf, n);
        return {};
      }
      if (io == net::Connection::IO::Failed) {
        fail();
        return Errorf("realtime: %s: %s", what, conn_->LastError());
      }
      if (Error e = wait(ctx, until, true, what)) return e;
    }
  }

  Error readFrame(const Context& ctx, Clock::time_point until, Frame& f) {
    auto need = [&](size_t n) -> Error {
      while (in_.size() < n) {
        if (Error e = receive(ctx, until, "read")) return e;
      }
      return {};
    };
    if (closed_) return NewError("realtime: read: the connection is closed");
    if (Error e = need(2)) return e;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(in_[i]); };
    f.fin = (byte(0) & 0x80) != 0;
    f.opcode = byte(0) & 0x0F;
    if ((byte(0) & 0x70) != 0) return protocolError("reserved bits set");
    if ((byte(1) & 0x80) != 0) return protocolError("a masked frame");
    uint64_t len = byte(1) & 0x7F;
    size_t head = 2;
    if (len >= 126) {
      size_t extra = len == 126 ? 2 : 8;
      if (Error e = need(2 + extra)) return e;
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = (len << 8) | byte(2 + i);
      head += extra;
    }
    if ((f.opcode & 0x08) != 0 && (len > 125 || !f.fin))
      return protocolError("a long or split control frame");
    if ((f.opcode & 0x08) == 0 && len > limit_) {
      fail();
      return NewError("realtime: read: the message is larger than allowed");
    }
    if (Error e = need(head + static_cast<size_t>(len))) return e;
    f.payload = in_.substr(head, static_cast<size_t>(len));
    in_.erase(0, head + static_cast<size_t>(len));
    return {};
  }

  Error writeFrame(const Context& ctx, Clock::time_point until, uint8_t opcode, std::string_view payload) {
    std::lock_guard lane(writeMu_);
    if (closed_) return NewError("realtime: write: the connection is closed");
    return sendFrame(ctx, until, opcode, payload);
  }

  // One whole frame, masked as a client's must be. Under writeMu_.
  Error sendFrame(const Context& ctx, Clock::time_point until, uint8_t opcode, std::string_view payload) {
    auto mask = crypto::RandomBytes(4);
    if (!mask) return mask.error();
    std::string out;
    out.reserve(payload.size() + 14);
    out += static_cast<char>(0x80 | opcode);
    size_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xFF);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    out += *mask;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ (*mask)[i % 4]);
    return sendAll(ctx, until, out, "write");
  }

  Error sendAll(const Context& ctx, Clock::time_point until, std::string_view data, const char* what) {
    while (!data.empty()) {
      size_t sent = 0;
      net::Connection::IO io;
      {
        std::lock_guard lock(mu_);
        io = conn_->Send(data.data(), data.size(), &sent);
      }
      data.remove_prefix(sent);
      if (io == net::Connection::IO::Done) continue;
      if (io == net::Connection::IO::Failed) {
        fail();
        return Errorf("realtime: %s: %s", what, conn_->LastError());
      }
      if (Error e = wait(ctx, until, false, what)) {
        // A frame sent in part leaves the stream unusable.
        fail();
        return e;
      }
    }
    return {};
  }

  // A short wait for the socket (TLS may hold data already read, so libcurl
  // is asked again after every slice), or the context's end, or the deadline.
  Error wait(const Context& ctx, Clock::time_point until, bool read, const char* what) {
    if (ctx.Done()) return Errorf("realtime: %s: %w", what, ctx.Err());
    auto now = Clock::now();
    if (now >= until) return Errorf("realtime: %s: timed out", what);
    if (closed_ && read) return Errorf("realtime: %s: the connection is closed", what);
    auto slice = std::min<Duration>(25ms, until - now);
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(conn_->Socket());
    p.events = static_cast<SHORT>(read ? POLLRDNORM : POLLWRNORM);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    if (WSAPoll(&p, 1, ms) < 0)
      return Errorf("realtime: %s: waiting for the socket failed (%d)", what,
                    static_cast<int64_t>(WSAGetLastError()));
    return {};
  }

  std::unique_ptr<net::Connection> conn_;
  std::string in_;  // received, not yet read; the reader's alone
  std::atomic<size_t> limit_ = kMaxMessage;
  std::atomic<bool> closed_ = false;
  std::mutex mu_;       // the handle
  std::mutex readMu_;   // one reader at a time
  std::mutex writeMu_;  // one writer at a time, whole frames
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                      const std::string& proxy) {
  auto conn = std::make_unique<TlsConn>();
  if (Error e = conn->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarnel::realtime::detail
