// Writes the program's icon file, for its resources: the drawn icon at the
// sizes Explorer and the task bar ask for, the small ones as 32-bit bitmaps
// and the large one as PNG (as Windows' own icons hold them).
//
//   tarnel-make-icon     (writes tarnel-local.ico in the current folder)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/ui/icon.hpp"

namespace {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// A 32-bit bitmap entry: the header (twice the height, for the mask), the
// colours bottom row first in BGRA, then an empty mask (alpha decides).
std::string bitmapEntry(const tarnel::ui::Image& img) {
  const auto n = static_cast<uint32_t>(img.Size);
  const uint32_t mask_row = ((n + 31) / 32) * 4;
  std::string out;
  put32(out, 40);
  put32(out, n);
  put32(out, n * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, n * n * 4 + mask_row * n);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (uint32_t row = n; row-- > 0;) {
    for (uint32_t x = 0; x < n; ++x) {
      const uint8_t* p = &img.RGBA[(row * n + x) * 4];
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      out += static_cast<char>(p[3]);
    }
  }
  out.append(static_cast<size_t>(mask_row) * n, '\0');
  return out;
}

}  // namespace

int main() {
  std::vector<std::pair<int, std::string>> entries;
  for (int n : {16, 20, 24, 32, 40, 48, 64})
    entries.emplace_back(n, bitmapEntry(tarnel::ui::raster(n, tarnel::ui::drawApp(), 0, 0, 64)));
  auto big = tarnel::ui::AppPNG(256);
  if (!big) {
    std::fprintf(stderr, "tarnel-make-icon: %s\n", big.error().Text().c_str());
    return 1;
  }
  entries.emplace_back(256, *big);

  std::string ico;
  put16(ico, 0);
  put16(ico, 1);  // an icon
  put16(ico, static_cast<uint16_t>(entries.size()));
  auto offset = static_cast<uint32_t>(6 + 16 * entries.size());
  for (const auto& [n, data] : entries) {
    ico += static_cast<char>(n >= 256 ? 0 : n);
    ico += static_cast<char>(n >= 256 ? 0 : n);
    ico += '\0';  // no palette
    ico += '\0';
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<uint32_t>(data.size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(data.size());
  }
  for (const auto& e : entries) ico += e.second;

  std::ofstream out(std::filesystem::path(L"tarnel-local.ico"), std::ios::binary | std::ios::trunc);
  out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "tarnel-make-icon: tarnel-local.ico could not be written\n");
    return 1;
  }
  return 0;
}
