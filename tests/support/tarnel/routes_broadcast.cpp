// POST /broadcasting/auth: the signature of a push-channel subscription, as a
// Pusher-protocol server checks it: the app key, a colon and the lower-hex
// HMAC-SHA256 of "socket_id:channel" under the app's secret. The app is a
// setting (SetBroadcastApp, or POST /_stub/broadcast {"key", "secret"}), so
// the signature matches the push server the test runs.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/crypto/crypto.hpp"
#include "tests/support/tarnel/fields.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

std::string hmacHex(const std::string& secret, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string SignChannel(const std::string& key, const std::string& secret, const std::string& socket_id,
                        const std::string& channel) {
  return key + ":" + hmacHex(secret, socket_id + ":" + channel);
}

void SetBroadcastApp(Tarnel& t, std::string key, std::string secret) {
  std::lock_guard lock(t.state().mu);
  t.state().broadcast_key = std::move(key);
  t.state().broadcast_secret = std::move(secret);
}

void AddBroadcastRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("POST", "/broadcasting/auth", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    nlohmann::json body = r.Json();
    std::string socket_id = TextField(body, "socket_id");
    std::string channel = TextField(body, "channel_name");
    if (socket_id.empty() || channel.empty()) {
      return Response::Json(422, {{"message", "socket_id and channel_name are required."}});
    }
    std::string key, secret;
    {
      std::lock_guard lock(t.state().mu);
      key = t.state().broadcast_key;
      secret = t.state().broadcast_secret;
    }
    if (secret.empty()) return Response::Json(503, {{"message", "No push app is set on this stand-in."}});
    return Response::Json(200, {{"auth", SignChannel(key, secret, socket_id, channel)}});
  });

  s.Handle("POST", "/_stub/broadcast", [&t](const Request& r) {
    nlohmann::json body = r.Json();
    std::string secret = TextField(body, "secret");
    if (secret.empty()) return Response::Json(422, {{"message", "secret is required."}});
    SetBroadcastApp(t, TextField(body, "key"), secret);
    return Response::Json(200, nlohmann::json::object());
  });
}

}  // namespace tarnel::stub
