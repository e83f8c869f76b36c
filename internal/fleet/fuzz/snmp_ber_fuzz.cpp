// libFuzzer target over the decoding of SNMP answers: whatever arrives must
// decode to a message or to ErrMalformed, a decoded message must survive being
// encoded and decoded again unchanged, and every value must convert to valid
// UTF-8 text that JSON can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_ber.hpp"

using namespace tarnel;
using namespace tarnel::fleet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = ber::Decode(in);
  if (!m) {
    if (!Is(m.error(), ber::ErrMalformed)) std::abort();
    return 0;
  }
  auto again = ber::Decode(ber::Encode(*m));
  if (!again) std::abort();
  if (again->version != m->version || again->community != m->community || again->pdu.type != m->pdu.type ||
      again->pdu.request_id != m->pdu.request_id || again->pdu.error_status != m->pdu.error_status ||
      again->pdu.error_index != m->pdu.error_index || again->pdu.varbinds.size() != m->pdu.varbinds.size()) {
    std::abort();
  }
  for (size_t i = 0; i < m->pdu.varbinds.size(); ++i) {
    const auto& a = m->pdu.varbinds[i];
    const auto& b = again->pdu.varbinds[i];
    if (a.name != b.name || a.type != b.type || a.value != b.value) std::abort();
    if (auto v = toValue(a)) {
      if (!strutil::ValidUTF8(v->Text) || !strutil::ValidUTF8(v->OID)) std::abort();
      (void)ToJson(*v).dump();  // throws, and so aborts, on invalid UTF-8
      for (int cs : {0, 3, 106, 2004}) {
        if (!strutil::ValidUTF8(decodeText(v->Raw, cs))) std::abort();
      }
    }
  }
  return 0;
}
