// Random bytes from OpenSSL's generator, seeded by the system.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail(Errorf("crypto: random source failed (%d)", static_cast<uint64_t>(ERR_get_error())));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace tarnel::crypto
