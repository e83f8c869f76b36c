// A raw TCP client for tests that talk to a loopback server byte by byte, on
// BSD sockets or on Winsock: the same few calls on both, so that one test
// file serves Linux and Windows. A socket is an int here; -1 is none.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnel::testing {

#ifdef _WIN32
namespace detail {
inline bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
}  // namespace detail
#endif

inline void CloseSocket(int fd) {
  if (fd < 0) return;
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// A read that waits longer than d fails instead of hanging the test.
inline void SetReadTimeout(int fd, std::chrono::milliseconds d) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(d.count());
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
#else
  timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// A connection to 127.0.0.1:port, or -1 when it was refused.
inline int DialLoopback(int port) {
#ifdef _WIN32
  if (!detail::winsockReady()) return -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  int fd = static_cast<int>(s);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  if (::connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
#else
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
#endif
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// What send(2) gives: the bytes taken, or -1 (never a SIGPIPE).
inline long SendSome(int fd, const void* data, size_t n) {
#ifdef _WIN32
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(n), 0);
#else
  return ::send(fd, data, n, MSG_NOSIGNAL);
#endif
}

// What recv(2) gives: the bytes read, 0 at the peer's close, -1 on an error
// or the read timeout.
inline long RecvSome(int fd, void* buf, size_t n) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(buf), static_cast<int>(n), 0);
#else
  return ::recv(fd, buf, n, 0);
#endif
}

}  // namespace tarnel::testing
