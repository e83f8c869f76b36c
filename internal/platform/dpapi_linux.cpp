#include <fcntl.h>
#include <openssl/evp.h>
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

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<std::string> Protect(const Binding& b, std::string_view data, std::string_view entropy) {
  Result<std::string> key = keyFor(b, true);
  if (!key) return Fail(key.error());
  Result<std::string> nonce = crypto::RandomBytes(kNonceBytes);
  if (!nonce) return Fail(nonce.error());
  CipherCtx ctx;
  std::string ct(data.size() + 16, '\0');
  int n = 0, m = 0;
  std::string tag(kTagBytes, '\0');
  if (!ctx.c || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &n, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(ct.data()), &n, bytes(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(ct.data()) + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    return Fail(NewError("the cipher failed"));
  }
  ct.resize(static_cast<size_t>(n + m));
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
  std::string tag(blob.substr(blob.size() - kTagBytes));
  CipherCtx ctx;
  std::string out(ct.size() + 16, '\0');
  int n = 0, m = 0;
  if (!ctx.c || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.c, nullptr, &n, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &n, bytes(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    return Fail(NewError("the blob does not open with this key"));
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace tarnel::platform::dpapi
