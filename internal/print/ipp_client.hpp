// The IPP client of the print module: asking a network printer what it can do
// (AskIPP) and sending it a held job with its PIN (PrintIPP), over HTTP
// (ipp://) or TLS (ipps://). Printer traffic never goes through a proxy.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/print/caps.hpp"
#include "internal/print/ipp_codec.hpp"

namespace tarnel::print {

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

inline const Error ErrNoIPP = NewError("esta impresora no habla IPP desde este equipo");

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

// Get-Printer-Attributes of the given version for printer_uri, request id 1.
ipp::Message attrsRequestVersion(std::string_view printer_uri, ipp::Version v);
// The Print-Job request of PrintIPP for target.
ipp::Message printJobRequest(std::string_view target, std::string_view job_name, const Options& o);

// Posts the request (and the document after it, when given) to the target and
// decodes the reply. Errors: a TransportError, a read error, a decoding error
// (Is ipp::ErrMalformed), or an IppStatusError for a refusing printer.
Result<ipp::Message> ippCall(const Context& ctx, std::string_view target, const ipp::Message& request,
                             std::istream* document = nullptr);

// The capabilities a printer's reply announces (Source "ipp").
Caps capsFromIPP(const ipp::Message& reply);
// The driver's record with what the printer said laid over it.
Caps MergeIPP(const Caps& driver, const Caps& printer);

// The printer's capabilities, IPPS first and then plain IPP, within 6 seconds;
// nothing when it did not answer. Never an error.
std::optional<Caps> AskIPP(const Context& ctx, std::string_view address);

// Sends the document as a Print-Job within 120 seconds; a job with a PIN goes
// over IPPS when the printer answers there.
Error PrintIPP(const Context& ctx, std::string_view address, std::string_view job_name, const Options& o,
               std::istream& document);

}  // namespace tarnel::print
