#include <openssl/evp.h>

#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool started = false;
  Impl() : ctx(EVP_MD_CTX_new()) {}
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void start() {
    if (!started) {
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      started = true;
    }
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) {
  impl_->start();
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
  size_ += n;
}

void Sha256::Update(std::string_view data) {
  Update(data.data(), data.size());
}

std::string Sha256::Final() {
  impl_->start();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  impl_->started = false;
  size_ = 0;
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::FinalHex() {
  return HexEncode(Final());
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinalHex();
}

Result<FileDigest> Sha256File(const Context& ctx, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    return Fail(fsutil::MakePathError("open", path, exists ? EACCES : ENOENT));
  }
  Sha256 h;
  std::string buf(1 << 20, '\0');
  while (true) {
    if (Error e = ctx.Err()) return Fail(e);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) h.Update(buf.data(), static_cast<size_t>(n));
    if (in.eof()) break;
    if (!in) return Fail(fsutil::MakePathError("read", path, EIO));
  }
  FileDigest d;
  d.size = h.Size();
  d.hex = h.FinalHex();
  return d;
}

}  // namespace tarnel::crypto
