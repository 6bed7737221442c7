#include "shell/desktop/panel_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvanti {
namespace {

// Which pixels a rounded rectangle holds, pixel by pixel: a pixel's centre
// inside the rectangle shrunk by the radius, or within the radius of it.
std::vector<std::string> reference_mask(int width, int height, int radius) {
  std::vector<std::string> rows(static_cast<std::size_t>(height), std::string(width, '.'));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double cx = x + 0.5;
      const double cy = y + 0.5;
      const double dx = std::max({radius - cx, 0.0, cx - (width - radius)});
      const double dy = std::max({radius - cy, 0.0, cy - (height - radius)});
      if (dx * dx + dy * dy <= double(radius) * radius) rows[y][x] = '#';
    }
  }
  return rows;
}

std::vector<std::string> painted(const std::vector<ShapeBand>& bands, int width, int height) {
  std::vector<std::string> rows(static_cast<std::size_t>(height), std::string(width, '.'));
  for (const auto& band : bands) {
    for (int y = band.y; y < band.y + band.height; ++y) {
      for (int x = band.x; x < band.x + band.width; ++x) {
        // Outside the rectangle, or a pixel twice: marked so that it fails.
        if (y < 0 || y >= height || x < 0 || x >= width) return {"outside"};
        if (rows[y][x] == '#') return {"twice"};
        rows[y][x] = '#';
      }
    }
  }
  return rows;
}

TEST(RoundedRectangle, HoldsExactlyThePixelsWhoseCentresLieInside) {
  struct Case {
    int width;
    int height;
    int radius;
    int used_radius;  // after clamping to half the shorter side
  };
  const Case cases[] = {
      {380, 620, 16, 16},  // the panel
      {368, 608, 16, 16}, {40, 30, 8, 8}, {33, 33, 16, 16}, {32, 32, 16, 16}, {7, 100, 16, 3},
      {100, 9, 50, 4},    {50, 50, 0, 0}, {50, 50, -3, 0},  {1, 1, 5, 0},     {2, 5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " r" +
                 std::to_string(c.radius));
    const auto bands = rounded_rectangle(c.width, c.height, c.radius);
    EXPECT_EQ(painted(bands, c.width, c.height), reference_mask(c.width, c.height, c.used_radius));
    // Top to bottom, each band at least one pixel.
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_GT(bands[i].width, 0);
      EXPECT_GT(bands[i].height, 0);
      if (i > 0) {
        EXPECT_EQ(bands[i].y, bands[i - 1].y + bands[i - 1].height);
      }
    }
  }
}

TEST(RoundedRectangle, ThePanelsCornersAreCutAndItsSidesFull) {
  const auto bands = rounded_rectangle(380, 620, 16);
  ASSERT_FALSE(bands.empty());
  // The first row starts 12 pixels in (the circle at 15.5 above its centre).
  EXPECT_EQ(bands.front(), (ShapeBand{12, 0, 356, 1}));
  EXPECT_EQ(bands.back(), (ShapeBand{12, 619, 356, 1}));
  // The straight sides in one band, edge to edge (the corners' innermost
  // rows are full too); equal rows share a band.
  EXPECT_NE(std::find(bands.begin(), bands.end(), ShapeBand{0, 12, 380, 596}), bands.end());
  EXPECT_LT(bands.size(), 2u * 16u);
}

TEST(RoundedRectangle, AnEmptyRectangleHasNoBands) {
  for (const auto& [width, height] :
       {std::pair{0, 10}, std::pair{10, 0}, std::pair{-4, 10}, std::pair{10, -1}}) {
    EXPECT_TRUE(rounded_rectangle(width, height, 4).empty()) << width << "x" << height;
  }
}

}  // namespace
}  // namespace corvanti
