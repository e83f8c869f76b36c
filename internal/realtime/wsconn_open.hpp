// WsConn's dialing: the proxy tunnel and the TCP, TLS and WebSocket
// handshakes; see wsconn.hpp.
#pragma once

#include "internal/realtime/wsconn.hpp"

namespace tarnel::realtime::detail {

// Expects the socket to be connected to the proxy already. The request and the reply are two
// awaits on the lowest layer, below any TLS; after a 200 the same socket carries the bytes to and
// from the target, so the later handshakes are with the target itself.
template <typename WS>
Error WsConn<WS>::tunnel(const Context& ctx, const Endpoint& target, const std::string& proxy,
                         Duration left) {
  // CONNECT host:port through the proxy, with its credentials when it names any.
  std::string_view p = proxy;
  size_t sep = p.find("://");
  std::string_view authority = sep == std::string_view::npos ? p : p.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string credentials;
  // The last '@' ends the userinfo, so a bare '@' in a password stays part of it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    credentials = percentDecode(userinfo.substr(0, colon)) + ":" +
                  (colon == std::string_view::npos ? "" : percentDecode(userinfo.substr(colon + 1)));
  }
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::connect, target.hostHeader(), 11);
  // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" and "443" give
  // "[::1]:443". The port is written even when it is the scheme's default.
  std::string hp = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  hp += ":" + target.port;
  req->target(hp);
  req->set(http::field::host, hp);
  if (!credentials.empty())
    req->set(http::field::proxy_authorization, "Basic " + crypto::Base64Encode(credentials));
  auto& sock = beast::get_lowest_layer(ws_);
  if (Error e = await(ctx, left, "proxy CONNECT", [&sock, req](auto done) {
        http::async_write(sock, *req, [req, done](beast::error_code ec, size_t) { done(ec); });
      }))
    return e;
  auto parser = std::make_shared<http::response_parser<http::empty_body>>();
  parser->skip(true);  // a CONNECT reply has no body
  auto buf = std::make_shared<beast::flat_buffer>();
  if (Error e = await(ctx, left, "proxy CONNECT", [&sock, parser, buf](auto done) {
        http::async_read(sock, *buf, *parser,
                         [parser, buf, done](beast::error_code ec, size_t) { done(ec); });
      }))
    return e;
  unsigned status = parser->get().result_int();
  if (status != 200)
    return Errorf("realtime: proxy CONNECT: the proxy answered %d", static_cast<int64_t>(status));
  return {};
}

// Each step needs the one before it: resolve, connect, tunnel when there is a proxy, TLS for a TLS
// stream, then the WebSocket handshake. The first error ends the dial. left is worked out once and
// handed whole to each await, so it limits a step and not the dial.
template <typename WS>
Error WsConn<WS>::open(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                       const std::string& proxy) {
  Duration left = 20s;
  // A context deadline replaces the 20 s, even with a longer time. One that has already passed
  // would give a negative duration; it becomes 1 ms.
  if (auto d = ctx.Deadline()) left = std::max<Duration>(*d - std::chrono::steady_clock::now(), 1ms);

  // hop is where the TCP connection goes, target is whom the handshakes name. With a proxy only
  // the proxy's name is resolved here, and the target's name is passed on in the CONNECT request.
  Endpoint hop = target;
  if (!proxy.empty()) {
    Result<Endpoint> p = parseAddress(proxy, "http", "https");
    if (!p) return Errorf("realtime: proxy: %w", p.error());
    hop = *p;
  }
  auto results = std::make_shared<tcp::resolver::results_type>();
  if (Error e = await(ctx, left, "resolve", [this, &hop, results](auto done) {
        resolver_.async_resolve(hop.host, hop.port,
                                [results, done](beast::error_code ec, tcp::resolver::results_type r) {
                                  *results = std::move(r);
                                  done(ec);
                                });
      }))
    return Wrap(e, "dial " + target.hostHeader());
  auto& sock = beast::get_lowest_layer(ws_);
  if (Error e = await(ctx, left, "connect", [&sock, results](auto done) {
        sock.async_connect(*results, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
      }))
    return Wrap(e, "dial " + hop.hostHeader());
  sock.socket().set_option(tcp::no_delay(true));
  if (!proxy.empty()) {
    if (Error e = tunnel(ctx, target, proxy, left)) return e;
  }

  // if constexpr drops the call for the plain stream at compile time, so that kind never refers to
  // handshakeTLS.
  if constexpr (!std::is_same_v<WS, websocket::stream<beast::tcp_stream>>) {
    if (Error e = handshakeTLS(ctx, target, left)) return e;
  }

  // Has to be set before the handshake, since the decorator edits the upgrade request as it is
  // built.
  ws_.set_option(websocket::stream_base::decorator(
      [ua = opt.UserAgent](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
  // Makes every later Write send text messages, not binary ones.
  ws_.text(true);
  const std::string host = target.hostHeader();
  const std::string path = target.target;
  if (Error e = await(ctx, left, "WebSocket handshake",
                      [this, host, path](auto done) { ws_.async_handshake(host, path, done); }))
    return e;
  return {};
}

}  // namespace tarnel::realtime::detail
