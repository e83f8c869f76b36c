// Random bytes from the system's preferred generator (BCrypt).
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) return Fail(Errorf("crypto: random source failed (0x%x)", static_cast<uint32_t>(st)));
    done += chunk;
  }
  return out;
}

}  // namespace tarnel::crypto
