#include "handtrack/pipeline/image_crop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace handtrack {
namespace {

constexpr float kToUnit = 1.0f / 255.0f;
// Beyond this a coordinate is far outside any image: treat as outside (this
// also keeps float -> int conversions defined for absurd regions).
constexpr float kFar = 1.0e6f;

}  // namespace

void crop_to_tensor(const cv::Mat& rgb, const std::array<float, 6>& m, int out_width,
                    int out_height, Border border, std::span<float> out) {
  const int w = rgb.cols;
  const int h = rgb.rows;
  const std::uint8_t* base = rgb.data;
  const std::size_t step = rgb.step[0];
  float* dst = out.data();
  for (int v = 0; v < out_height; ++v) {
    const auto fv = static_cast<float>(v);
    const float row_x = m[1] * fv + m[2];
    const float row_y = m[4] * fv + m[5];
    for (int u = 0; u < out_width; ++u, dst += 3) {
      const auto fu = static_cast<float>(u);
      const float x = m[0] * fu + row_x;
      const float y = m[3] * fu + row_y;
      if (!(std::abs(x) < kFar && std::abs(y) < kFar)) {  // also catches NaN
        dst[0] = dst[1] = dst[2] = 0.0f;
        continue;
      }
      const float xf = std::floor(x);
      const float yf = std::floor(y);
      const int x0 = static_cast<int>(xf);
      const int y0 = static_cast<int>(yf);
      const float ax = x - xf;
      const float ay = y - yf;
      const float w00 = (1 - ax) * (1 - ay), w01 = ax * (1 - ay);
      const float w10 = (1 - ax) * ay, w11 = ax * ay;
      if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
        const std::uint8_t* p0 = base + static_cast<std::size_t>(y0) * step + 3 * x0;
        const std::uint8_t* p1 = p0 + step;
        for (int c = 0; c < 3; ++c) {
          dst[c] = (w00 * p0[c] + w01 * p0[c + 3] + w10 * p1[c] + w11 * p1[c + 3]) * kToUnit;
        }
        continue;
      }
      // Edge: each of the four taps on its own.
      float acc[3] = {0.0f, 0.0f, 0.0f};
      const int xs[2] = {x0, x0 + 1};
      const int ys[2] = {y0, y0 + 1};
      const float ws[2][2] = {{w00, w01}, {w10, w11}};
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          int xi = xs[i], yi = ys[j];
          if (border == Border::kReplicate) {
            xi = std::clamp(xi, 0, w - 1);
            yi = std::clamp(yi, 0, h - 1);
          } else if (xi < 0 || yi < 0 || xi >= w || yi >= h) {
            continue;
          }
          const std::uint8_t* p = base + static_cast<std::size_t>(yi) * step + 3 * xi;
          for (int c = 0; c < 3; ++c) acc[c] += ws[j][i] * p[c];
        }
      }
      for (int c = 0; c < 3; ++c) dst[c] = acc[c] * kToUnit;
    }
  }
}

}  // namespace handtrack
