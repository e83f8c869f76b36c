// libFuzzer target of the DNS message parser: any bytes, as an mDNS answer
// from the network, must parse or fail without reading outside the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/fleet/dns_message.hpp"
#include "internal/fleet/names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string msg(reinterpret_cast<const char*>(data), size);
  tarnel::fleet::dns::Parser p(msg);
  if (auto h = p.ReadHeader()) {
    if (!p.SkipQuestions()) {
      int total = int(h->Answers) + h->Authorities + h->Additionals;
      for (int i = 0; i < total && i < 512; ++i)
        if (!p.ReadRecord()) break;
    }
  }
  auto names = tarnel::fleet::MDNSNames("192.168.1.20", {msg});
  return names.size() > 1000 ? 1 : 0;
}
