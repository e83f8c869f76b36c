// The WebSocket connection over TLS, checked against the system's trust store
// or the one file the options name.
#include "internal/realtime/wsconn_open.hpp"

namespace tarnel::realtime::detail {

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                      const std::string& proxy) {
  // The TLS context lives as long as the connection that uses it.
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (opt.CAFile.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(opt.CAFile, ec);
  }
  if (ec) return Fail(Errorf("realtime: trust store: %s", ec.message()));
  tls->set_verify_mode(ssl::verify_peer);
  struct TLSConn final : Conn {
    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<WsConn<TlsWS>> inner;
    void SetReadLimit(size_t b) override { inner->SetReadLimit(b); }
    Result<std::string> Read(const Context& c, Duration t) override { return inner->Read(c, t); }
    Error Write(const Context& c, std::string_view s, Duration t) override { return inner->Write(c, s, t); }
    void Close(uint16_t code, std::string_view reason) override { inner->Close(code, reason); }
  };
  auto conn = std::make_unique<TLSConn>();
  conn->tls = tls;
  conn->inner = std::make_unique<WsConn<TlsWS>>(*tls);
  if (Error e = conn->inner->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

// Reading and writing are instantiated in dial_tls_io.cpp.
template class WsConn<TlsWS>;

}  // namespace tarnel::realtime::detail
