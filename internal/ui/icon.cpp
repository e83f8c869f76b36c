// The drawn icon and its PNG encoding.
#include "internal/ui/icon.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnel::ui {

namespace {

constexpr RGB kCopperLight{200, 128, 74};
constexpr RGB kCopperDark{166, 101, 54};
constexpr RGB kWhite{255, 255, 255};

// Rounding comes first, so 127.5 becomes 128, and the clamp keeps the cast within the range of
// uint8_t.
uint8_t byte(double v) {
  return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

}  // namespace

double clamp01(double v) {
  return std::max(0.0, std::min(1.0, v));
}

// The half side of 32 is a core of 17 plus a corner radius of 15. The hypot term counts outside
// the core, the min term inside it: (32, 0) gives 15 + 0 - 15 = 0, on the outline, and the centre
// gives 0 - 17 - 15 = -32.
double roundedRect(double x, double y) {
  double qx = std::abs(x - 32) - 17;
  double qy = std::abs(y - 32) - 17;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 15;
}

double orbit(double x, double y) {
  double a = std::atan2(y - 32, x - 32) * 180 / std::numbers::pi;
  if (a < 0) a += 360;
  double d;
  // With y downwards, angles grow clockwise from the right, so this arc runs through the bottom
  // and the left to just short of the top.
  if (a >= 1.99 && a <= 268.01) {
    d = std::abs(std::hypot(x - 32, y - 32) - 15) - 3;
  } else {
    // In the gap the nearest part of the ring is one of its two end points, which rounds the ends.
    // They are the 15-unit circle at the limit angles above, so both must change together.
    d = std::min(std::hypot(x - 46.99, y - 32.52), std::hypot(x - 31.48, y - 17.01)) - 3;
  }
  return std::min(d, std::hypot(x - 42.61, y - 21.39) - 6);
}

ShadeFunc drawApp() {
  return [](double x, double y, double p) {
    double t = clamp01((x + y) / 128);
    Shade s;
    s.Background = {std::round(kCopperLight.R + (kCopperDark.R - kCopperLight.R) * t),
                    std::round(kCopperLight.G + (kCopperDark.G - kCopperLight.G) * t),
                    std::round(kCopperLight.B + (kCopperDark.B - kCopperLight.B) * t)};
    s.Mark = kWhite;
    s.BackgroundCoverage = clamp01(0.5 - roundedRect(x, y) / p);
    s.MarkCoverage = clamp01(0.5 - orbit(x, y) / p);
    return s;
  };
}

Image raster(int n, const ShadeFunc& shade, double left, double top, double span) {
  Image img;
  if (n <= 0) return img;
  img.Size = n;
  img.RGBA.assign(static_cast<size_t>(n) * static_cast<size_t>(n) * 4, 0);
  double p = span / n;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      Shade s = shade(left + (j + 0.5) * p, top + (i + 0.5) * p, p);
      double m = s.MarkCoverage, b = s.BackgroundCoverage;
      // The mark lies over the background, and dividing by a keeps the colours non-premultiplied:
      // m = 0.5 over b = 1 gives a = 1 and turns a red of 183 into 219.
      double a = m + b * (1 - m);
      // A clear pixel keeps its zeros, and the divisions below never see a = 0.
      if (a <= 0) continue;
      uint8_t* px = &img.RGBA[(static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)) * 4];
      px[0] = byte((s.Mark.R * m + s.Background.R * b * (1 - m)) / a);
      px[1] = byte((s.Mark.G * m + s.Background.G * b * (1 - m)) / a);
      px[2] = byte((s.Mark.B * m + s.Background.B * b * (1 - m)) / a);
      px[3] = byte(255 * a);
    }
  }
  return img;
}

Result<std::string> encode(const Image& img) {
  // libpng gets a bare pointer without a length, so the buffer must match the dimensions exactly.
  if (img.Size <= 0 || img.RGBA.size() != static_cast<size_t>(img.Size) * static_cast<size_t>(img.Size) * 4) {
    return Fail(NewError("icon: the image has no pixels to encode"));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.Size);
  png.height = static_cast<png_uint_32>(img.Size);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, img.RGBA.data(), 0, nullptr)) {
    Error e = NewError(std::string("icon: PNG encoding failed: ") + png.message);
    png_image_free(&png);
    return Fail(e);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, img.RGBA.data(), 0, nullptr)) {
    Error e = NewError(std::string("icon: PNG encoding failed: ") + png.message);
    png_image_free(&png);
    return Fail(e);
  }
  out.resize(size);
  return out;
}

Result<std::string> AppPNG(int n) {
  if (n <= 0) return Fail(Errorf("icon: a size of %d pixels", n));
  return encode(raster(n, drawApp(), 0, 0, 64));
}

Result<std::string> TrayPNG() {
  // The window runs from -4 to 68, about 1.64 units a pixel, so the margin is about 2.4 pixels
  // wide.
  return encode(raster(44, drawApp(), -4, -4, 72));
}

}  // namespace tarnel::ui
