// libFuzzer target over the IPP decoder: any input is decoded from a buffer and
// from a stream read in small pieces; both must agree, never crash, and what
// decodes must encode again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/ipp/ipp_codec.hpp"

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto m = ipp::Decode(in, &used);

  size_t pos = 0;
  ipp::ReadFunc read = [&](char* buf, size_t n) -> tarnel::Result<size_t> {
    size_t k = std::min({n, in.size() - pos, size_t{1} + pos % 5});
    std::memcpy(buf, in.data() + pos, k);
    pos += k;
    return k;
  };
  auto streamed = ipp::DecodeFrom(read);
  if (m.has_value() != streamed.has_value()) std::abort();
  if (!m) return 0;
  if (!(*m == *streamed) || pos != used || used > size) std::abort();

  auto bytes = ipp::Encode(*m);
  if (bytes) {
    auto again = ipp::Decode(*bytes);
    if (!again || !(*again == *m)) std::abort();
  }
  for (const auto& g : m->Groups) {
    for (const auto& a : g.Attributes) {
      for (const auto& v : a.Values) {
        (void)v.TextValue();
        (void)v.Int();
      }
    }
  }
  (void)ipp::Gather(*m);
  return 0;
}
