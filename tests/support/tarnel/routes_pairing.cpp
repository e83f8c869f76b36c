// auth/connect, auth/connect-code, auth/device.
#include "internal/base/strutil.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {

void AddPairingRoutes(Tarnel& t) {
  Server& s = t.Http();
  s.Handle("POST", "auth/connect", [&t](const Request& r) {
    nlohmann::json body = r.Json();
    // Stays empty when the body is no object or the code is missing or no text, and then goes
    // through the same comparison as a wrong code.
    std::string code;
    if (body.is_object() && body.contains("code") && body["code"].is_string())
      code = body["code"].get<std::string>();
    code = std::string(strutil::TrimSpace(code));
    State& st = t.state();
    std::lock_guard lock(st.mu);
    bool known = false;
    // Blanks around the code are already gone and letter case is ignored, so " ab-1 " matches
    // "AB-1". A match doesn't use the code up.
    for (const auto& c : st.seed.Codes) known = known || strutil::EqualFold(c, code);
    if (!known) {
      return Response::Json(422, {{"message", "El código no es válido o ha caducado."},
                                  {"errors", {{"code", {"El código no es válido o ha caducado."}}}}});
    }
    if (body.is_object() && body.contains("device") && body["device"].is_object()) {
      const auto& dev = body["device"];
      // An empty or missing name keeps the seeded one. A new name is written to the seed, so the
      // reply below already shows it.
      if (dev.contains("name") && dev["name"].is_string() && !dev["name"].get<std::string>().empty()) {
        st.seed.Device["name"] = dev["name"];
      }
    }
    st.paired = true;
    // Pairing again also lifts an earlier revocation.
    st.revoked = false;
    return Response::Json(
        200,
        {{"token", st.seed.Token},
         {"tenant", {{"uuid", st.seed.Tenant.value("uuid", "")}, {"name", st.seed.Tenant.value("name", "")}}},
         {"user", st.seed.User},
         {"device",
          {{"uuid", st.seed.Device.value("uuid", "")}, {"name", st.seed.Device.value("name", "")}}}});
  });

  s.Handle("POST", "auth/connect-code", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    // The code is fixed and isn't added to the seed's codes here.
    return Response::Json(200, {{"code", "SRVC-0001"}, {"expires_at", Tarnel::now()}});
  });

  s.Handle("DELETE", "auth/device", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    // Clears just the paired flag; the token and the device record stay for the next connect.
    t.state().paired = false;
    return Response::Json(200, nlohmann::json::object());
  });
}

}  // namespace tarnel::stub
