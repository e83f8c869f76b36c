/*
 * Hashing that needs only the public calls of Sha256: the short forms over Update and Final, and a
 * file read in 1 MiB pieces.
 */
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::crypto {

void Sha256::Update(std::string_view data) {
  Update(data.data(), data.size());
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
    // The stream does not say why it failed, so the error is chosen by whether the path exists.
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
    // The last, short read sets both the end and the fail flag, so the end is tested first.
    if (in.eof()) break;
    if (!in) return Fail(fsutil::MakePathError("read", path, EIO));
  }
  FileDigest d;
  // Taken before FinalHex, which sets the count back to 0.
  d.size = h.Size();
  d.hex = h.FinalHex();
  return d;
}

}  // namespace tarnel::crypto
