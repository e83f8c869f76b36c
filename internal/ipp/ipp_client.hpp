// The IPP client: where a printer address is reached over IPP, the requests
// that name it, and one call that posts a request (and a document after it)
// over HTTP (ipp://) or TLS (ipps://) and reads the reply. Printer traffic
// never goes through a proxy.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipp/ipp_codec.hpp"

namespace tarnel::ipp {

// A printer's refusal: a reply whose status is neither successful-ok nor
// successful-ok-ignored-or-substituted-attributes.
struct IppStatusError : ErrorPayload {
  uint16_t Status = 0;
};
// "la impresora ha rechazado el trabajo: client-error-not-possible" (or 0x%04x
// for a code without a keyword), typed IppStatusError.
Error ippStatusError(uint16_t status);

// The printer could not be reached: no connection, refused, timed out, TLS
// failed. The driverless probe stops on it.
struct TransportError : ErrorPayload {
  std::string URL;
};

// The IPP target of a printer address ("socket://10.0.0.7:9100" ->
// "ipp://10.0.0.7:631/ipp/print"), or empty when it cannot be reached over IPP.
std::string ippTarget(std::string_view address);
// The HTTP URL a target is posted to: ipps:// -> https://, ipp:// -> http://.
std::string httpFromIPP(std::string_view target);
// The same printer over IPPS: ipps:// as it is, ipp:// turned into ipps://.
std::string ippsForm(std::string_view target);
// "A3" -> "iso_a3_297x420mm" (also A4 and A5, any case, blanks ignored); empty otherwise.
std::string ippMedia(std::string_view paper);
// host:port, with an IPv6 address between brackets.
std::string joinHostPort(std::string_view host, int port);

// A request of that operation and version, request id 1, whose operation
// group names the charset, the language and printer_uri, in that order.
ipp::Message operationRequest(uint16_t operation, std::string_view printer_uri, ipp::Version v);
// Get-Printer-Attributes of the given version for printer_uri, request id 1.
ipp::Message attrsRequestVersion(std::string_view printer_uri, ipp::Version v);

// Posts the request (and the document after it, when given) to the target and
// decodes the reply. Errors: a TransportError, a read error, a decoding error
// (Is ipp::ErrMalformed), or an IppStatusError for a refusing printer.
Result<ipp::Message> ippCall(const Context& ctx, std::string_view target, const ipp::Message& request,
                             std::istream* document = nullptr);

}  // namespace tarnel::ipp
