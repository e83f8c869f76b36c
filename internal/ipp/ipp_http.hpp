// The HTTP side of the IPP client: one POST of application/ipp through libcurl,
// bounded by a context, never through a proxy.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::ipp {

// The most bytes of a reply body that are read.
inline constexpr size_t kMaxReplyBytes = 4 << 20;

// Posts head followed by the rest of document (when given) to url and returns
// up to kMaxReplyBytes of the reply body; the HTTP status is not examined.
// `insecure` turns off the check of the server's certificate (printers'
// certificates are their own). A failure before any reply came is a
// TransportError (see ipp_client.hpp).
Result<std::string> postIPP(const Context& ctx, const std::string& url, bool insecure, std::string head,
                            std::istream* document);

}  // namespace tarnel::ipp
