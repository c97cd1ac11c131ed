// Fitting, turning and mirroring of stream pictures on synthetic frames.
#include "platform/video/frame_shaper.h"

#include <gtest/gtest.h>

#include <cctype>

#include <vector>

namespace camplatform::video {
namespace {

// A test name from free text: letters and digits kept, the rest '_'.
[[maybe_unused]] std::string caseName(std::string s) {
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

struct FitCase {
  int sw, sh, par_n, par_d, w, h;
  FitRect expected;
};

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, KeepsTheDisplayAspectCentredOnEvenPixels) {
  const FitCase c = GetParam();
  const FitRect r = fit_rect(c.sw, c.sh, c.par_n, c.par_d, c.w, c.h);
  EXPECT_EQ(r.x, c.expected.x);
  EXPECT_EQ(r.y, c.expected.y);
  EXPECT_EQ(r.width, c.expected.width);
  EXPECT_EQ(r.height, c.expected.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitTest,
    ::testing::Values(FitCase{1280, 720, 1, 1, 1280, 720, {0, 0, 1280, 720}},     // same size
                      FitCase{1920, 1080, 1, 1, 800, 450, {0, 0, 800, 450}},      // same aspect
                      FitCase{640, 480, 1, 1, 1280, 720, {160, 0, 960, 720}},     // 4:3 in 16:9: side bands
                      FitCase{1280, 720, 1, 1, 640, 480, {0, 60, 640, 360}},      // 16:9 in 4:3: top and bottom
                      FitCase{1920, 1080, 1, 1, 720, 1280, {0, 436, 720, 406}},   // landscape into portrait
                      FitCase{720, 576, 16, 15, 1024, 576, {128, 0, 768, 576}},  // PAL pixels 16:15 -> 768x576
                      FitCase{720, 576, 16, 15, 768, 576, {0, 0, 768, 576}},
                      FitCase{768, 576, 1, 1, 1024, 576, {128, 0, 768, 576}}),
    [](const auto& info) {
      const FitCase& c = info.param;
      return caseName(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_par" + std::to_string(c.par_n) + "_" +
                      std::to_string(c.par_d) + "_in_" + std::to_string(c.w) + "x" + std::to_string(c.h));
    });

// A 4-quadrant I420 picture: top-left, top-right, bottom-left, bottom-right
// luma 40, 90, 140, 190 and chroma pairs that tell them apart too.
struct Quadrants {
  int w, h;
  std::vector<uint8_t> y, u, v;
  Quadrants(int w_, int h_) : w(w_), h(h_), y(w_ * h_), u(w_ * h_ / 4), v(w_ * h_ / 4) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * w + c] = luma(r * 2 >= h, c * 2 >= w);
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        const int q = (r * 4 >= h ? 2 : 0) + (c * 4 >= w ? 1 : 0);
        u[r * (w / 2) + c] = static_cast<uint8_t>(60 + 30 * q);
        v[r * (w / 2) + c] = static_cast<uint8_t>(200 - 30 * q);
      }
  }
  static uint8_t luma(bool bottom, bool right) { return static_cast<uint8_t>(40 + 50 * ((bottom ? 2 : 0) + (right ? 1 : 0))); }
  I420View view() const {
    I420View v_;
    v_.y = y.data();
    v_.u = u.data();
    v_.v = v.data();
    v_.stride_y = w;
    v_.stride_u = v_.stride_v = w / 2;
    v_.width = w;
    v_.height = h;
    return v_;
  }
};

struct TurnCase {
  int rotation;
  bool mirror;
  // Source quadrant (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right)
  // seen in the output's top-left, top-right, bottom-left, bottom-right.
  int seen[4];
};

class TurnTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnTest, QuadrantsLandWhereAClockwiseTurnPutsThem) {
  const TurnCase c = GetParam();
  Quadrants src(64, 32);
  FrameShaper shaper(64, 32, c.rotation, c.mirror);
  const bool quarter = c.rotation == 90 || c.rotation == 270;
  ASSERT_EQ(shaper.out_width(), quarter ? 32 : 64);
  ASSERT_EQ(shaper.out_height(), quarter ? 64 : 32);
  std::vector<uint8_t> out(shaper.out_size());
  ASSERT_TRUE(shaper.shape(src.view(), out.data()));
  const int ow = shaper.out_width(), oh = shaper.out_height();
  const int probe_r[4] = {oh / 4, oh / 4, oh * 3 / 4, oh * 3 / 4};
  const int probe_c[4] = {ow / 4, ow * 3 / 4, ow / 4, ow * 3 / 4};
  for (int i = 0; i < 4; ++i) {
    const int q = c.seen[i];
    EXPECT_EQ(out[probe_r[i] * ow + probe_c[i]], 40 + 50 * q) << "corner " << i;
    // NV12 chroma: U then V of the 2 x 2 block.
    const uint8_t* uv = out.data() + ow * oh + (probe_r[i] / 2) * ow + (probe_c[i] / 2) * 2;
    EXPECT_EQ(uv[0], 60 + 30 * q) << "corner " << i;
    EXPECT_EQ(uv[1], 200 - 30 * q) << "corner " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnTest,
                         ::testing::Values(TurnCase{0, false, {0, 1, 2, 3}}, TurnCase{90, false, {2, 0, 3, 1}},
                                           TurnCase{180, false, {3, 2, 1, 0}}, TurnCase{270, false, {1, 3, 0, 2}},
                                           TurnCase{0, true, {1, 0, 3, 2}}, TurnCase{90, true, {0, 2, 1, 3}}),
                         [](const auto& info) {
                           return "r" + std::to_string(info.param.rotation) + (info.param.mirror ? "_mirror" : "");
                         });

TEST(FrameShaperTest, BandsAroundAFittedPictureAreBlack) {
  Quadrants src(64, 48);  // 4:3 into 16:9
  FrameShaper shaper(128, 72, 0, false);
  std::vector<uint8_t> out(shaper.out_size());
  ASSERT_TRUE(shaper.shape(src.view(), out.data()));
  // 96 x 72 picture at x = 16: columns 0..15 and 112..127 are black.
  for (int r = 0; r < 72; r += 7) {
    EXPECT_EQ(out[r * 128 + 3], 16);
    EXPECT_EQ(out[r * 128 + 124], 16);
    const uint8_t* uv = out.data() + 128 * 72 + (r / 2) * 128;
    EXPECT_EQ(uv[2], 128);
    EXPECT_EQ(uv[3], 128);
  }
  EXPECT_EQ(out[10 * 128 + 30], 40);   // top-left quadrant, scaled
  EXPECT_EQ(out[60 * 128 + 100], 190);  // bottom-right quadrant
}

}  // namespace
}  // namespace camplatform::video
