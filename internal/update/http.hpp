// A plain HTTP GET for the release files, bound to a Context. Internal to
// the update module.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/update/update.hpp"

namespace tarnel::update::detail {

// Returned by a sink that has read enough: the transfer ends as a success.
inline const Error ErrEnough = NewError("update: enough of the body was read");

using BodySink = std::function<Error(std::string_view)>;

// GETs url. The body of a 200 reply goes to sink piece by piece; other
// replies' bodies are not read. Gives the final status (after redirects), or
// the transport's error, the sink's error, or the context's.
Result<int> get(const Context& ctx, const HTTPClient& client, const std::string& url, const BodySink& sink);

}  // namespace tarnel::update::detail
