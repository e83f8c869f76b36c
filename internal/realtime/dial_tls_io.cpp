// Reading, writing and closing of the WebSocket connection over TLS;
// dialing is in dial_tls.cpp.
#include "internal/realtime/wsconn_io.hpp"

namespace tarnel::realtime::detail {

template class WsConn<TlsWS>;

}  // namespace tarnel::realtime::detail
