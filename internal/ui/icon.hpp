// The program's icon, drawn at run time: a copper rounded square with a white
// ring open at the upper right and a white dot in the opening, designed in a
// 64 x 64 unit space (origin top left, y downwards) and rasterised with a
// one-pixel coverage ramp at every edge.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::ui {

struct RGB {
  double R = 0, G = 0, B = 0;
};

// What the design shows at one point.
struct Shade {
  RGB Background{};
  RGB Mark{};
  double BackgroundCoverage = 0;  // 0..1
  double MarkCoverage = 0;        // 0..1
};

// The shading of a point (x, y) for a pixel size p, in design units.
using ShadeFunc = std::function<Shade(double x, double y, double p)>;

// N x N pixels, 8 bits per channel, non-premultiplied RGBA, row by row.
struct Image {
  int Size = 0;
  std::vector<uint8_t> RGBA{};
};

// The PNG of the whole design at N x N pixels.
Result<std::string> AppPNG(int n);
// The 44 x 44 tray icon: the design with a transparent margin of 4 units.
Result<std::string> TrayPNG();

// Shades every pixel at its centre for the view window from (left, top)
// spanning span units.
Image raster(int n, const ShadeFunc& shade, double left, double top, double span);
Result<std::string> encode(const Image& img);
ShadeFunc drawApp();

// Signed distances (negative inside) of the background square and the mark.
double roundedRect(double x, double y);
double orbit(double x, double y);
double clamp01(double v);

}  // namespace tarnel::ui
