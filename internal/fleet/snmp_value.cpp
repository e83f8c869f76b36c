// SNMP variables as plain values.
#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "internal/fleet/snmp.hpp"

namespace tarnel::fleet {

// Gives nullopt for a type without a case here, for numbers with an empty body, for an undecodable
// OID and for an IP address that is not four bytes.
std::optional<Value> toValue(const ber::VarBind& vb) {
  Value v;
  v.OID = ber::OIDText(vb.name);
  switch (vb.type) {
    case ber::TagInteger: {
      int64_t i = 0;
      if (!ber::IntegerValue(vb.value, i)) {
        i = 0;  // wider than 64 bits
        if (vb.value.empty()) return std::nullopt;
      }
      v.Kind = KindInt;
      v.Int = i;
      v.Text = fmt::format("{}", i);
      return v;
    }
    case ber::TagCounter32:
    case ber::TagGauge32:
    case ber::TagTimeTicks:
    case ber::TagCounter64:
    case ber::TagUinteger32: {
      uint64_t u = 0;
      if (!ber::UnsignedValue(vb.value, u)) {
        u = 0;
        if (vb.value.empty()) return std::nullopt;
      }
      v.Kind = KindInt;
      // Int is signed, so a counter above INT64_MAX becomes 0, and Text follows it; 9000000000
      // passes unchanged.
      v.Int = u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
      v.Text = fmt::format("{}", v.Int);
      return v;
    }
    case ber::TagOctetString:
      v.Kind = KindText;
      // Raw keeps the exact bytes next to the decoded text, for binary content such as a MAC
      // address.
      v.Raw = vb.value;
      v.Text = decodeText(vb.value, 0);
      return v;
    case ber::TagObjectIdentifier: {
      ber::OID oid;
      if (!ber::OIDValue(vb.value, oid)) return std::nullopt;
      v.Kind = KindOID;
      v.Text = ber::OIDText(oid);
      return v;
    }
    case ber::TagIpAddress: {
      if (vb.value.size() != 4) return std::nullopt;
      // Without the unsigned char step, byte 0xC0 could be sign-extended and print as 4294967232
      // instead of 192.
      auto b = [&](int k) { return static_cast<unsigned>(static_cast<unsigned char>(vb.value[k])); };
      v.Kind = KindText;
      v.Text = fmt::format("{}.{}.{}.{}", b(0), b(1), b(2), b(3));
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Empty texts and a zero Int are left out, so a reader must take a missing "int" as 0. Raw goes
// out as Base64 because JSON strings cannot hold arbitrary bytes.
nlohmann::ordered_json ToJson(const Value& v) {
  nlohmann::ordered_json j;
  j["oid"] = v.OID;
  j["kind"] = static_cast<int>(v.Kind);
  if (!v.Text.empty()) j["text"] = v.Text;
  if (v.Int != 0) j["int"] = v.Int;
  if (!v.Raw.empty()) j["raw"] = crypto::Base64Encode(v.Raw);
  return j;
}

}  // namespace tarnel::fleet
