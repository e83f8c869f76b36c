// The WebSocket connection over TLS, checked against the system's trust store
// or the one file the options name, over OpenSSL.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/realtime/wsconn_open.hpp"

namespace tarnel::realtime::detail {

namespace ssl = asio::ssl;
using TLSStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// This specialisation has to stand before the code below that instantiates the class. The expected
// peer is set before the handshake, because OpenSSL checks the certificate during it.
template <>
Error WsConn<TLSStream>::handshakeTLS(const Context& ctx, const Endpoint& target, Duration left) {
  SSL* ssl_handle = ws_.next_layer().native_handle();
  // An address is matched against the certificate's IP entries. It is not sent as a server name,
  // since SNI carries only DNS names.
  if (isIPAddress(target.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str());
  } else {
    // The first call tells the server which certificate to present; the second makes verification
    // compare the name. Without the second, a valid certificate for another host would pass.
    SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
    SSL_set1_host(ssl_handle, target.host.c_str());
  }
  auto& tls = ws_.next_layer();
  return await(ctx, left, "TLS handshake", [&tls](auto done) {
    tls.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
  });
}

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                      const std::string& proxy) {
  // The TLS context lives as long as the connection that uses it.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // With an error code passed in, Asio reports a bad store here instead of throwing.
  beast::error_code ec;
  // A named file is used instead of the system's store, not in addition to it.
  if (opt.CAFile.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(opt.CAFile, ec);
  }
  if (ec) return Fail(Errorf("realtime: trust store: %s", ec.message()));
  // Must be set before the stream is made from this context, as an OpenSSL client otherwise goes
  // on after a failed check.
  tls->set_verify_mode(ssl::verify_peer);
  // Ties the context to the connection and forwards each call. Members are destroyed in reverse
  // order, so inner goes before the context it was built from.
  struct TLSConn final : Conn {
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<WsConn<TLSStream>> inner;
    void SetReadLimit(size_t b) override { inner->SetReadLimit(b); }
    Result<std::string> Read(const Context& c, Duration t) override { return inner->Read(c, t); }
    Error Write(const Context& c, std::string_view s, Duration t) override { return inner->Write(c, s, t); }
    void Close(uint16_t code, std::string_view reason) override { inner->Close(code, reason); }
  };
  auto conn = std::make_unique<TLSConn>();
  conn->tls = tls;
  conn->inner = std::make_unique<WsConn<TLSStream>>(*tls);
  if (Error e = conn->inner->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

// Reading and writing are instantiated in dial_tls_io_posix.cpp.
template class WsConn<TLSStream>;

}  // namespace tarnel::realtime::detail
