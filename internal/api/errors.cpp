/*
 * Builds the API's typed errors and lets callers ask what kind they hold. Each builder makes a
 * readable text and wraps it with a struct that As can recover later, while Error::Is ties an HTTP
 * status to the general sentinels.
 */
#include <fmt/format.h>

#include "internal/api/api.hpp"

namespace tarnel::api {

// Lets Is(err, ErrNotFound) work on an HTTP error without looking at its status. Other statuses,
// such as 500, match no sentinel and must be told apart by Status.
bool Error::Is(const ::tarnel::Error& target) const {
  switch (Status) {
    case 401:
      return target == ErrDisconnected;
    case 403:
      return target == ErrRefused;
    case 404:
      return target == ErrNotFound;
    case 422:
      return target == ErrRejected;
    default:
      return false;
  }
}

::tarnel::Error errorFrom(int status, std::string_view body, Duration retry_after) {
  Error e;
  e.Status = status;
  e.RetryAfter = retry_after;
  e.Body = std::string(body);
  // Only a JSON object with these keys says more; anything else (an HTML page,
  // nothing) leaves the status and the raw bytes to tell what happened.
  if (auto v = json::Parse(body); v && v->is_object()) {
    // Read into locals first: if either key fails to decode, neither is kept.
    std::string message;
    std::map<std::string, std::vector<std::string>> fields;
    if (!json::Get(*v, "message", message) && !json::Get(*v, "errors", fields)) {
      e.Message = std::move(message);
      e.Fields = std::move(fields);
    }
  }
  // With status 404 and no message the text is "tarnel: HTTP 404"; with the message "gone" it is
  // "tarnel: 404 gone".
  std::string text = e.Message.empty() ? fmt::format("tarnel: HTTP {}", status)
                                       : fmt::format("tarnel: {} {}", status, e.Message);
  return TypedError(std::move(text), std::move(e));
}

::tarnel::Error NewServiceCodeError(std::string tenant, std::string message) {
  // Made before message is moved into the struct below.
  std::string text = message.empty() ? std::string("tarnel: this code installs the agent as a service")
                                     : fmt::format("tarnel: {}", message);
  ServiceCodeError e;
  e.Tenant = std::move(tenant);
  e.Message = std::move(message);
  return TypedError(std::move(text), std::move(e));
}

::tarnel::Error NewMissingChunksError(std::vector<int64_t> missing) {
  // The text gives just the count, taken before the list is moved; the numbers themselves travel
  // in Missing.
  std::string text = fmt::format("tarnel: {} pieces still missing", missing.size());
  MissingChunksError e;
  e.Missing = std::move(missing);
  return TypedError(std::move(text), std::move(e));
}

bool isConnError(const ::tarnel::Error& err) {
  return As<TransportError>(err) != nullptr;
}

}  // namespace tarnel::api
