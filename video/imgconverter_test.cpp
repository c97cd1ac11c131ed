/*
 * Runs the conversions on small synthetic frames and compares the results with tables or with the
 * formula worked out again. The crop rectangle and the libyuv colours are table driven, with
 * uniformNV12 supplying single-colour frames. The last tests take the cropping path from end to
 * end, using a striped frame to show which columns survive, and then with input it must refuse.
 */
#include "video/imgconverter.h"

#include <gtest/gtest.h>

#include <cctype>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A test name from free text: letters and digits kept, the rest '_'.
[[maybe_unused]] std::string caseName(std::string s) {
  // GoogleTest accepts only letters, digits and underscores in these names. The cast matters
  // because isalnum is undefined for negative char values.
  for (char& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

struct CropCase {
  unsigned sw, sh, dw, dh;
  CropRegion expected;
};

class CropTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropTest, CentresTheLargestRegionOfTheTargetAspect) {
  const CropCase c = GetParam();
  const CropRegion r = centreCropRegion(c.sw, c.sh, c.dw, c.dh);
  EXPECT_EQ(r.x, c.expected.x);
  EXPECT_EQ(r.y, c.expected.y);
  EXPECT_EQ(r.width, c.expected.width);
  EXPECT_EQ(r.height, c.expected.height);
}

// The first and third rows are limited by the source height, the second already has the target
// aspect, and the last is limited by the width: 640 wide at 16:9 is 360 high, leaving (480 - 360)
// / 2 = 60 above.
INSTANTIATE_TEST_SUITE_P(Cases, CropTest,
                         ::testing::Values(CropCase{1280, 720, 720, 1280, {437, 0, 405, 720}},
                                           CropCase{1920, 1080, 640, 360, {0, 0, 1920, 1080}},
                                           CropCase{1280, 720, 512, 512, {280, 0, 720, 720}},
                                           CropCase{640, 480, 1280, 720, {0, 60, 640, 360}}),
                         [](const auto& info) {
                           const CropCase& c = info.param;
                           return std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_to_" + std::to_string(c.dw) +
                                  "x" + std::to_string(c.dh);
                         });

// An NV12 picture of one colour.
std::vector<uint8_t> uniformNV12(unsigned w, unsigned h, uint8_t y, uint8_t u, uint8_t v) {
  // A 4x4 frame takes 24 bytes, 16 of luma and 8 of chroma. All are set to y first, then the tail
  // is overwritten with U, V pairs; w and h must be even for the pairs to come out right.
  std::vector<uint8_t> f(w * h * 3 / 2, y);
  for (size_t i = w * h; i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

struct ColourCase {
  const char* name;
  uint8_t y, u, v;
  int r, g, b;  // expected, within 3
};

class LibyuvColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(LibyuvColourTest, GivesRGBInRGBOrder) {
  const ColourCase c = GetParam();
  auto nv12 = uniformNV12(4, 4, c.y, c.u, c.v);
  // The fill value 7 lies more than 3 away from both 0 and 255, so a byte the converter never
  // wrote fails the check.
  std::vector<uint8_t> rgb(4 * 4 * 3, 7);
  convertU8yuvToRGBlibYuv(4, 4, nv12.data(), rgb.data());
  for (size_t i = 0; i < rgb.size(); i += 3) {
    EXPECT_NEAR(rgb[i + 0], c.r, 3) << c.name;
    EXPECT_NEAR(rgb[i + 1], c.g, 3) << c.name;
    EXPECT_NEAR(rgb[i + 2], c.b, 3) << c.name;
  }
}

// BT.601 limited-range values of black, white and the primaries.
INSTANTIATE_TEST_SUITE_P(Cases, LibyuvColourTest,
                         ::testing::Values(ColourCase{"black", 16, 128, 128, 0, 0, 0},
                                           ColourCase{"white", 235, 128, 128, 255, 255, 255},
                                           ColourCase{"red", 81, 90, 240, 255, 0, 0},
                                           ColourCase{"green", 145, 54, 34, 0, 255, 0},
                                           ColourCase{"blue", 41, 240, 110, 0, 0, 255}),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(ImgConverterTest, TwoByTwoFrameSharesOneChromaPair) {
  // Luma 0, 85, 170, 255 and one U, V pair for all four pixels.
  const uint8_t nv12[6] = {0, 85, 170, 255, 100, 180};
  uint8_t rgb[12];
  convertU8yuvToRGBnaive(2, 2, nv12, rgb);
  const float u = 100 / 255.0f - 0.5f, v = 180 / 255.0f - 0.5f;
  for (int p = 0; p < 4; ++p) {
    const float y = nv12[p] / 255.0f;
    const float r = y + 1.13983f * v, g = y - 0.39465f * u - 0.5806f * v, b = y + 2.03211f * u;
    // Cuts off the fraction as the converter does, which is why the bytes can be compared exactly.
    auto byte = [](float x) { return static_cast<int>(std::fmin(std::fmax(x * 255.0f, 0.0f), 255.0f)); };
    EXPECT_EQ(rgb[p * 3 + 0], byte(r)) << p;
    EXPECT_EQ(rgb[p * 3 + 1], byte(g)) << p;
    EXPECT_EQ(rgb[p * 3 + 2], byte(b)) << p;
  }
  // The chroma difference between pixels is zero: r - g is the same for all.
  for (int p = 1; p < 3; ++p) EXPECT_NEAR(rgb[p * 3] - rgb[p * 3 + 1], rgb[3] - rgb[4], 1);

  // The same picture through libyuv: one chroma pair, luma order kept.
  uint8_t fast[12];
  convertU8yuvToRGBlibYuv(2, 2, nv12, fast);
  // Bytes 1, 4, 7 and 10 are the green values of the four pixels, so they must rise along with the
  // luma.
  EXPECT_LT(fast[1], fast[4]);
  EXPECT_LT(fast[4], fast[7]);
  EXPECT_LT(fast[7], fast[10]);
}

TEST(ImgConverterTest, FloatOutputMapsOntoTheRequestedRange) {
  const uint8_t nv12[6] = {0, 255, 128, 128, 128, 128};
  float out[12];
  convertU8yuvToFloat32RGB(2, 2, nv12, out, 2.0f, 0.0f);  // -1 .. 1
  // Chroma 128 is not quite neutral: red comes out at about 0.002, which maps to -0.996 instead of
  // -1, hence the tolerance.
  EXPECT_NEAR(out[0], -1.0f, 0.01f);   // black pixel
  EXPECT_NEAR(out[3], 1.0f, 0.01f);    // white pixel (clamped at the top)
  EXPECT_NEAR(out[6], 0.0f, 0.02f);    // mid grey
  for (float f : out) {
    EXPECT_GE(f, -1.0f);
    EXPECT_LE(f, 1.0f);
  }
  convertU8yuvToFloat32RGB(2, 2, nv12, out, 255.0f, 127.5f);  // 0 .. 255
  EXPECT_NEAR(out[0], 0.0f, 1.0f);
  // Element 5 is the blue of the white pixel, which lands slightly above 1 and is clamped to the
  // upper limit.
  EXPECT_NEAR(out[5], 255.0f, 1.0f);
}

TEST(ImgConverterTest, ARGBtoRAWTakesBytesTwoOneZero) {
  // Bytes 4 and 8 are the alpha values and must not show up in the output.
  const uint8_t argb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t rgb[6];
  ARGBtoRAW(argb, rgb, 2, 1);
  const uint8_t expected[6] = {3, 2, 1, 7, 6, 5};
  EXPECT_EQ(std::memcmp(rgb, expected, 6), 0);
}

TEST(ImgConverterTest, CropScaleTakesTheCentreOfTheFrame) {
  // 1280 x 720: left third black, middle white, right third black.
  const unsigned w = 1280, h = 720;
  auto nv12 = uniformNV12(w, h, 16, 128, 128);
  // White covers columns 427 to 852, at least 10 more on each side than the portrait crop uses, so
  // bilinear filtering cannot blend in any black.
  for (unsigned r = 0; r < h; ++r)
    for (unsigned c = 427; c < 853; ++c) nv12[r * w + c] = 235;
  // A portrait target takes the middle 405 columns (437..841): all white.
  std::vector<uint8_t> rgb(72 * 128 * 3);
  ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), w, h, rgb.data(), 72, 128));
  // ASSERT stops at the first wrong byte instead of reporting up to 27648 of them.
  for (size_t i = 0; i < rgb.size(); ++i) ASSERT_GT(rgb[i], 245) << i;
  // A landscape target of the same aspect sees the black thirds at its edges.
  std::vector<uint8_t> wide(128 * 72 * 3);
  ASSERT_TRUE(convertCropScaleU8yuvToRGB(nv12.data(), w, h, wide.data(), 128, 72));
  // The target is a tenth of the frame in each direction, so columns 5, 64 and 122 of the middle
  // row come from around source columns 50, 640 and 1220.
  EXPECT_LT(wide[(36 * 128 + 5) * 3], 10);
  EXPECT_GT(wide[(36 * 128 + 64) * 3], 245);
  EXPECT_LT(wide[(36 * 128 + 122) * 3], 10);
}

TEST(ImgConverterTest, CropScaleRefusesAnEmptyPicture) {
  uint8_t rgb[12];
  const uint8_t nv12[6] = {};
  // Zero sizes and a null frame are checked separately, the second with valid sizes so that only
  // the pointer can cause the refusal.
  EXPECT_FALSE(convertCropScaleU8yuvToRGB(nv12, 0, 0, rgb, 2, 2));
  EXPECT_FALSE(convertCropScaleU8yuvToRGB(nullptr, 2, 2, rgb, 2, 2));
}

}  // namespace
