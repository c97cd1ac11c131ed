// The picture inside the black bands of a frame, from its NV12 bytes.
#include "video/picture_area.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A width x height NV12 frame, black (16, 128, 128) outside the picture
// rectangle, mid grey inside; `dark` columns at the left of the picture
// are black too (a dark wall), and `tint` gives the black of the bands a
// chroma that is not neutral.
std::vector<uint8_t> frame(int width, int height, PictureArea picture, int dark = 0, bool tint = false) {
  std::vector<uint8_t> f(static_cast<size_t>(width) * height * 3 / 2, 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool in = picture.contains(x, y) && x >= picture.left + dark;
      f[static_cast<size_t>(y) * width + x] = in ? 120 : 16;
    }
  if (tint)
    for (size_t i = static_cast<size_t>(width) * height; i < f.size(); i += 2) f[i] = 130;
  return f;
}

struct Case {
  const char* name;
  int width, height;
  PictureArea picture;  // drawn
  int dark;
  bool tint;
  PictureArea found;
};

class PictureAreaTable : public ::testing::TestWithParam<Case> {};

TEST_P(PictureAreaTable, FindsTheBandsOfAFittedPicture) {
  const Case& c = GetParam();
  const std::vector<uint8_t> f = frame(c.width, c.height, c.picture, c.dark, c.tint);
  const PictureArea a = findPictureArea(f.data(), c.width, c.height);
  EXPECT_EQ(a.left, c.found.left);
  EXPECT_EQ(a.top, c.found.top);
  EXPECT_EQ(a.right, c.found.right);
  EXPECT_EQ(a.bottom, c.found.bottom);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureAreaTable,
    ::testing::Values(
        Case{"NoBands", 128, 72, {0, 0, 128, 72}, 0, false, {0, 0, 128, 72}},
        // 4:3 in 16:9 (640 x 480 in 1280 x 720 at a tenth): side bands.
        Case{"SideBands", 128, 72, {16, 0, 112, 72}, 0, false, {16, 0, 112, 72}},
        // 21:9 in 16:9: bands above and below.
        Case{"TopAndBottomBands", 128, 72, {0, 10, 128, 62}, 0, false, {0, 10, 128, 62}},
        // The service rounds to even sizes: a pair 2 px apart still is one.
        Case{"BandsTwoApart", 128, 72, {16, 0, 110, 72}, 0, false, {16, 0, 110, 72}},
        // A dark wall at one side only, or bands that are no pair: no bands.
        Case{"DarkSideOnly", 128, 72, {0, 0, 128, 72}, 9, false, {0, 0, 128, 72}},
        Case{"UnequalBands", 128, 72, {16, 0, 112, 72}, 6, false, {0, 0, 128, 72}},
        // Black of another chroma is a picture, not the service's bands.
        Case{"TintedBlack", 128, 72, {16, 0, 112, 72}, 0, true, {0, 0, 128, 72}},
        // Nothing but black: the whole frame.
        Case{"AllBlack", 128, 72, {0, 0, 0, 0}, 0, false, {0, 0, 128, 72}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
