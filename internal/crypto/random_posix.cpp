// Random bytes straight from the kernel's generator: OpenSSL's own generator
// would be set up on the first call (its provider, the DRBG and their
// tables: about 1.8 MiB of its code paged in), and that first call comes
// from the service's status file at every start.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // Without GRND_NONBLOCK it waits for the pool to be seeded at boot; a
    // signal may cut a large read short, and it goes on from there.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("crypto: random source failed (%s)", std::strerror(errno)));
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace tarnel::crypto
