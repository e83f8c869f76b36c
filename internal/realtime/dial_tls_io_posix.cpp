// Reading, writing and closing of the WebSocket connection over TLS (OpenSSL);
// dialing is in dial_tls_posix.cpp.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/realtime/wsconn_io.hpp"

namespace tarnel::realtime::detail {

template class WsConn<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace tarnel::realtime::detail
