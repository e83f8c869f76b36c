// Reading, writing and closing of the WebSocket connection over plain TCP;
// dialing is in dial_plain.cpp.
#include "internal/realtime/wsconn_io.hpp"

namespace tarnel::realtime::detail {

template class WsConn<PlainWS>;

}  // namespace tarnel::realtime::detail
