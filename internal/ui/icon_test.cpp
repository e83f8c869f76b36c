/*
 * Checks the icon at two levels: shading and distance functions at exact design points, and
 * finished PNGs read back through libpng and probed pixel by pixel. A pixel is sampled at its
 * centre, so column 32 of a 64-pixel image stands for x = 32.5, and expected values differ
 * slightly between the levels. A failed decode yields an image of size 0, which the size checks
 * catch before a pixel is indexed.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "internal/ui/icon.hpp"

namespace tarnel::ui {
namespace {

// The PNG read back with libpng as RGBA.
Image decode(const std::string& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return {};
  // Set after the header is read, because that call fills in the file's own format; PNG_IMAGE_SIZE
  // below depends on it.
  png.format = PNG_FORMAT_RGBA;
  Image img;
  EXPECT_EQ(png.width, png.height);
  img.Size = static_cast<int>(png.width);
  img.RGBA.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.RGBA.data(), 0, nullptr)) return {};
  return img;
}

struct Pixel {
  // Channels are int so that a failure prints numbers, where uint8_t would print characters.
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

// Nothing is bounds-checked here: col and row must lie below img.Size.
Pixel at(const Image& img, int col, int row) {
  const uint8_t* p = &img.RGBA[(static_cast<size_t>(row) * img.Size + col) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, AppPixelsAtTheSamplePoints) {
  Result<std::string> png = AppPNG(64);
  ASSERT_TRUE(png) << png.error().Text();
  Image img = decode(*png);
  ASSERT_EQ(img.Size, 64);
  EXPECT_EQ(img.RGBA, raster(64, drawApp(), 0, 0, 64).RGBA);  // lossless
  EXPECT_EQ(at(img, 0, 0), (Pixel{0, 0, 0, 0}));
  // Sampled at (32.5, 32.5), t is 65 / 128, so green is 128 - 27 * 0.508 = 114.29 and rounds to
  // 114, not the 115 of the exact centre.
  EXPECT_EQ(at(img, 32, 32), (Pixel{183, 114, 64, 255}));
  // The sample (47.5, 32.5) lies at about 1.85 degrees, just before the arc begins, so the ring's
  // round end covers it.
  Pixel ring = at(img, 47, 32);
  EXPECT_GE(ring.r, 245);
  EXPECT_GE(ring.g, 235);
  EXPECT_GE(ring.b, 230);
  EXPECT_EQ(ring.a, 255);
  // Lighter copper at the top left of the square than at the bottom right.
  Pixel tl = at(img, 8, 8), br = at(img, 55, 55);
  EXPECT_EQ(tl.a, 255);
  EXPECT_EQ(br.a, 255);
  EXPECT_GT(tl.r + tl.g + tl.b, br.r + br.g + br.b);
}

TEST(Icon, ShadingOfTheDesign) {
  ShadeFunc shade = drawApp();
  Shade dot = shade(42.61, 21.39, 1);
  EXPECT_EQ(dot.MarkCoverage, 1);
  Shade centre = shade(32, 32, 1);
  EXPECT_EQ(centre.MarkCoverage, 0);
  EXPECT_EQ(centre.BackgroundCoverage, 1);
  EXPECT_EQ(centre.Background.R, 183);
  EXPECT_EQ(centre.Background.G, 115);  // 114.5, rounded away from zero
  EXPECT_EQ(centre.Background.B, 64);
  Shade origin = shade(0, 0, 1);
  // The colour is computed even where the coverage is 0; only the coverage hides it.
  EXPECT_EQ(origin.Background.R, 200);
  EXPECT_EQ(origin.BackgroundCoverage, 0);
  // The edge fades over one pixel centred on the outline.
  EXPECT_NEAR(shade(32, 0, 1).BackgroundCoverage, 0.5, 1e-9);
  EXPECT_NEAR(shade(32, 0, 2).BackgroundCoverage, 0.5, 1e-9);
  EXPECT_NEAR(shade(32, 0.25, 1).BackgroundCoverage, 0.75, 1e-9);
  // The opening at the upper right: the ring's circle there is not the mark.
  EXPECT_GT(orbit(32 + 15 * std::cos(-0.25), 32 + 15 * std::sin(-0.25)), 0);  // about -14 degrees, in the gap
  EXPECT_LT(orbit(32, 47), 0);                                                // the ring at the bottom
}

TEST(Icon, TrayHasATransparentMargin) {
  Result<std::string> png = TrayPNG();
  ASSERT_TRUE(png) << png.error().Text();
  Image img = decode(*png);
  ASSERT_EQ(img.Size, 44);
  for (int i = 0; i < 44; ++i) {
    // Column 1 is centred at -4 + 1.5 * 72 / 44 = -1.55, almost a whole pixel outside the square,
    // so it is clear; column 2, at 0.09, already touches the edge.
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(at(img, i, k).a, 0) << i << "," << k;
      EXPECT_EQ(at(img, i, 43 - k).a, 0) << i << "," << 43 - k;
      EXPECT_EQ(at(img, k, i).a, 0) << k << "," << i;
      EXPECT_EQ(at(img, 43 - k, i).a, 0) << 43 - k << "," << i;
    }
  }
  EXPECT_EQ(at(img, 22, 22).a, 255);
  // Writes the icons out for viewing when the variable names a folder; no check depends on it.
  if (const char* out = std::getenv("TARNEL_ICON_OUT")) {
    std::ofstream(std::string(out) + "/tray.png", std::ios::binary) << *png;
    std::ofstream(std::string(out) + "/app256.png", std::ios::binary) << *AppPNG(256);
  }
}

TEST(Icon, SizesThatDrawNothingAreRefused) {
  EXPECT_FALSE(AppPNG(0));
  EXPECT_FALSE(AppPNG(-3));
  EXPECT_FALSE(encode(Image{}));
  // The smallest size accepted: one pixel 64 units wide, sampled at the centre.
  Result<std::string> one = AppPNG(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(decode(*one).Size, 1);
}

}  // namespace
}  // namespace tarnel::ui
