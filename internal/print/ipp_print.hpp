// What the print module asks of a network printer over IPP (AskIPP, its
// capabilities) and sends it (PrintIPP, a job with its options and PIN), in
// the records of the module.
#pragma once

#include <istream>
#include <optional>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipp/ipp_client.hpp"
#include "internal/print/caps.hpp"

namespace tarnel::print {

inline const Error ErrNoIPP = NewError("esta impresora no habla IPP desde este equipo");

// The Print-Job request of PrintIPP for target.
ipp::Message printJobRequest(std::string_view target, std::string_view job_name, const Options& o);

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
