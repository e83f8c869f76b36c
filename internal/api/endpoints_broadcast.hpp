// The push channel's authorisation: the Tarnel signs this computer's
// subscription to its private channel. The address comes from the published
// configuration, not from the API root, so the token goes there only when it
// is on the Tarnel this computer is paired with.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::api {

// POSTs {"channel_name", "socket_id"} to the authorisation address (after
// onThisTarnel approved it) in one exchange, and returns the reply's "auth".
Result<std::string> BroadcastAuth(const Context& ctx, const Client& c, std::string_view auth_url,
                                  std::string_view socket_id, std::string_view channel);

// The full address of auth_url when it is on c's Tarnel: a relative reference
// is resolved against BaseURL and must stay on its scheme and host; an
// absolute one must name BaseURL's scheme and host (and port, when it names
// one), letter case aside.
Result<std::string> onThisTarnel(const Client& c, std::string_view address);

}  // namespace tarnel::api
