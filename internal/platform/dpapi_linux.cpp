#include <fcntl.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/fd.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/dpapi.hpp"

namespace tarnel::platform::dpapi {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr unsigned char kFormat = 1;  // first byte of every blob
static_assert(kKeyBytes == AES256_KEY_SIZE && kTagBytes == GCM_DIGEST_SIZE);

std::string pathText(const std::filesystem::path& p) {
  return p.string();
}

// The key of an open key file, after checking that only the scope's owner can
// reach it.
Result<std::string> readKey(const Binding& b, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fsutil::MakePathError("stat", b.KeyFile, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("key file %s is not a regular file", pathText(b.KeyFile)));
  uid_t owner = b.scope == Scope::Machine ? 0 : ::geteuid();
  if (st.st_uid != owner) {
    return Fail(b.scope == Scope::Machine
                    ? Errorf("key file %s is not owned by root", pathText(b.KeyFile))
                    : Errorf("key file %s belongs to another account", pathText(b.KeyFile)));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(Errorf("key file %s can be read by other accounts", pathText(b.KeyFile)));
  }
  std::string key(kKeyBytes + 1, '\0');
  ssize_t n = ::pread(fd, key.data(), key.size(), 0);
  if (n < 0) return Fail(fsutil::MakePathError("read", b.KeyFile, errno));
  if (static_cast<size_t>(n) != kKeyBytes) return Fail(Errorf("key file %s is damaged", pathText(b.KeyFile)));
  key.resize(kKeyBytes);
  return key;
}

Result<std::string> openKey(const Binding& b) {
  Fd f(::open(b.KeyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return Fail(fsutil::MakePathError("open", b.KeyFile, errno));
  return readKey(b, f.get());
}

// Makes the key file when it is missing. Two processes may race: the key is
// written to a file of its own and linked into place, so the first link wins
// and the other process reads that key.
Error makeKey(const Binding& b) {
  if (b.scope == Scope::Machine && ::geteuid() != 0) {
    return NewError("the machine scope needs the root account");
  }
  if (Error e = fsutil::MkdirAll(b.KeyFile.parent_path(), 0700)) return e;
  Result<std::string> key = crypto::RandomBytes(kKeyBytes);
  if (!key) return key.error();
  Result<fsutil::NewFile> made =
      fsutil::CreateUnique(b.KeyFile.parent_path(), fsutil::ToUtf8(b.KeyFile.filename()) + ".", ".tmp", 0600);
  if (!made) return made.error();
  Fd f = std::move(made->fd);
  const std::filesystem::path tmp = made->path;
  Error err;
  if (::write(f.get(), key->data(), key->size()) != static_cast<ssize_t>(key->size())) {
    err = fsutil::MakePathError("write", tmp, errno);
  } else if (::fsync(f.get()) != 0) {
    err = fsutil::MakePathError("sync", tmp, errno);
  } else if (::link(tmp.c_str(), b.KeyFile.c_str()) != 0 && errno != EEXIST) {
    err = fsutil::MakePathError("link", b.KeyFile, errno);
  }
  ::unlink(tmp.c_str());
  return err;
}

Result<std::string> keyFor(const Binding& b, bool create) {
  Result<std::string> key = openKey(b);
  if (key || !create || !Is(key.error(), fsutil::ErrNotExist)) return key;
  if (Error e = makeKey(b)) return Fail(e);
  return openKey(b);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-256-GCM through Nettle: a context on the stack and no library set-up
// (OpenSSL's cipher would page in its provider's tables on the token's first
// read at every start).
struct Gcm {
  gcm_aes256_ctx c{};
  Gcm(std::string_view key, std::string_view nonce, std::string_view entropy) {
    gcm_aes256_set_key(&c, bytes(key));
    gcm_aes256_set_iv(&c, nonce.size(), bytes(nonce));
    if (!entropy.empty()) gcm_aes256_update(&c, entropy.size(), bytes(entropy));
  }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  // The key schedule does not outlive its use.
  ~Gcm() { std::memset(static_cast<void*>(&c), 0, sizeof c); }
  std::string tag() {
    std::string t(kTagBytes, '\0');
    gcm_aes256_digest(&c, t.size(), reinterpret_cast<uint8_t*>(t.data()));
    return t;
  }
};

}  // namespace

Result<std::string> Protect(const Binding& b, std::string_view data, std::string_view entropy) {
  Result<std::string> key = keyFor(b, true);
  if (!key) return Fail(key.error());
  Result<std::string> nonce = crypto::RandomBytes(kNonceBytes);
  if (!nonce) return Fail(nonce.error());
  Gcm gcm(*key, *nonce, entropy);
  std::string ct(data.size(), '\0');
  gcm_aes256_encrypt(&gcm.c, data.size(), reinterpret_cast<uint8_t*>(ct.data()), bytes(data));
  std::string tag = gcm.tag();
  std::string blob;
  blob.reserve(1 + kNonceBytes + ct.size() + kTagBytes);
  blob += static_cast<char>(kFormat);
  blob += *nonce;
  blob += ct;
  blob += tag;
  return blob;
}

Result<std::string> Unprotect(const Binding& b, std::string_view blob, std::string_view entropy) {
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != kFormat) {
    return Fail(NewError("the data is not a protected blob"));
  }
  Result<std::string> key = keyFor(b, false);
  if (!key) return Fail(key.error());
  std::string_view nonce = blob.substr(1, kNonceBytes);
  std::string_view ct = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
  std::string_view tag = blob.substr(blob.size() - kTagBytes);
  Gcm gcm(*key, nonce, entropy);
  std::string out(ct.size(), '\0');
  gcm_aes256_decrypt(&gcm.c, ct.size(), reinterpret_cast<uint8_t*>(out.data()), bytes(ct));
  // Nothing of the text leaves before its tag is found right, in time that
  // does not depend on where it differs.
  if (!memeql_sec(gcm.tag().data(), tag.data(), kTagBytes)) {
    std::memset(out.data(), 0, out.size());
    return Fail(NewError("the blob does not open with this key"));
  }
  return out;
}

}  // namespace tarnel::platform::dpapi
