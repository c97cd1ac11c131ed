/*
 * Checks the validator's geometry and scoring rules on small hand-made numbers: the square crop,
 * the copying, scaling and turning of pixels, the choice of an upper and a lower body point, and
 * the angle between them. No model is opened and init is never called. The static methods need no
 * object state; the others get theirs from setHQStreamSize or from the global
 * g_CalibrationParams.f_Sensitivity. The table-driven tests attach the case's name to each
 * failure. The last test relies on the uninitialised validator having no frame source, so that an
 * attempted read shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "app/state/app_state.h"
#include "pose/validator.h"

namespace {

// The expected side is one and a half times the longer edge of the box, so 100 gives 150. A square
// that would leave the 1920 x 1080 frame is moved back inside: the bottom case ends at 929 + 150 =
// 1079, one short of the frame height.
TEST(ValidatorCrop, SquareCases) {
  struct Case {
    const char* what;
    int x, y, w, h;
    // Expected top left corner and edge length. In the oversized case cx fits the unreduced side
    // of 1500: 800 - 75 + 150 - 750 = 125, while cy would be negative and becomes 0.
    int cx, cy, side;
  } cases[] = {
      {"wide box", 200, 300, 100, 40, 175, 235, 150},
      // Tall box 40 x 100: side 150, x = 200 - 10 + 20 - 75.
      {"tall box", 200, 300, 40, 100, 135, 275, 150},
      {"square box", 500, 500, 100, 100, 450, 475, 150},
      // 1000 high gives 1500 > 1080: side 1079, placed inside the frame.
      {"larger than the frame", 800, 40, 300, 1000, 125, 0, 1079},
      {"touching the right edge", 1820, 500, 100, 100, 1920 - 150 - 1, 475, 150},
      {"touching the left edge", 0, 500, 100, 100, 0, 475, 150},
      {"touching the bottom edge", 800, 980, 100, 100, 750, 1080 - 150 - 1, 150},
  };
  Validator v;
  // The crop is limited by this size, which init would otherwise choose, so it has to be set
  // before the first call.
  v.setHQStreamSize(1920, 1080);
  for (const auto& c : cases) {
    int cx = -1, cy = -1, cw = -1, ch = -1;
    EXPECT_TRUE(v.findBestCropParameters(c.x, c.y, c.w, c.h, cx, cy, cw, ch)) << c.what;
    EXPECT_EQ(cx, c.cx) << c.what;
    EXPECT_EQ(cy, c.cy) << c.what;
    // Width and height are compared with the same number, which is what makes the crop a square.
    EXPECT_EQ(cw, c.side) << c.what;
    EXPECT_EQ(ch, c.side) << c.what;
  }
}

TEST(ValidatorCrop, EmptyBoxIsInvalid) {
  Validator v;
  v.setHQStreamSize(1920, 1080);
  // Left without values because a false result is the whole check and nothing reads them
  // afterwards.
  int cx, cy, cw, ch;
  EXPECT_FALSE(v.findBestCropParameters(100, 100, 0, 0, cx, cy, cw, ch));
}

TEST(ValidatorCrop, CropAndResize) {
  // A 4 x 3 picture whose pixel (r, c) holds (r, c, 7).
  std::vector<uint8_t> img(4 * 3 * 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      // Row and column are stored in the pixel itself, so a copied pixel tells where it came from.
      img[(r * 4 + c) * 3] = r;
      img[(r * 4 + c) * 3 + 1] = c;
      img[(r * 4 + c) * 3 + 2] = 7;
    }
  // The arguments after the picture are width 4, height 3 and 3 channels, then corner (1, 1) and
  // size 2 x 2. The result holds rows 1 to 2 and columns 1 to 2.
  const std::vector<uint8_t> crop = Validator::cropInterleaved(img.data(), 4, 3, 3, 1, 1, 2, 2);
  EXPECT_EQ(crop, (std::vector<uint8_t>{1, 1, 7, 1, 2, 7, 2, 1, 7, 2, 2, 7}));

  // 2 x 2 up to 4 x 4: each source pixel becomes a 2 x 2 block.
  std::vector<uint8_t> big(4 * 4 * 3);
  // Unlike cropInterleaved, resizeImage takes rows before columns, for the source and then for the
  // destination.
  Validator::resizeImage(crop.data(), big.data(), 2, 2, 4, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // The crop starts at row 1, and integer division repeats each source row twice: r = 0, 1
      // give 1 and r = 2, 3 give 2.
      EXPECT_EQ(big[(r * 4 + c) * 3], 1 + r / 2);
      EXPECT_EQ(big[(r * 4 + c) * 3 + 1], 1 + c / 2);
    }
  // 4 x 4 down to 2 x 2 takes rows and columns 0 and 2.
  std::vector<uint8_t> small(2 * 2 * 3);
  Validator::resizeImage(big.data(), small.data(), 4, 4, 2, 2);
  EXPECT_EQ(small[0], 1);
  // Pixel (1, 1) of the small picture comes from (2, 2) of the big one, which holds picture pixel
  // (2, 2).
  EXPECT_EQ(small[(1 * 2 + 1) * 3], 2);
  EXPECT_EQ(small[(1 * 2 + 1) * 3 + 1], 2);
}

TEST(ValidatorCrop, OnlyRectanglesInsideThePictureAreCopied) {
  // A 5 x 4 picture of 3-byte pixels whose pixel (r, c) starts with 10 r + c.
  const int w = 5, h = 4;
  std::vector<uint8_t> img(w * h * 3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) img[(r * w + c) * 3] = static_cast<uint8_t>(10 * r + c);
  // The last case starts at column 1 with the largest 32-bit int as its width. The sum of the two
  // does not fit an int, so a bounds check that simply added them could not be relied on to refuse
  // it.
  struct Case {
    const char* what;
    int x, y, cw, ch;
    bool copied;
  } cases[] = {
      {"the whole picture", 0, 0, 5, 4, true},
      {"touching the right and bottom edges", 3, 2, 2, 2, true},
      {"one column past the right edge", 4, 0, 2, 2, false},
      {"one row past the bottom edge", 0, 3, 2, 2, false},
      {"left of the picture", -1, 0, 2, 2, false},
      {"above the picture", 0, -1, 2, 2, false},
      {"no width", 1, 1, 0, 2, false},
      {"no height", 1, 1, 2, 0, false},
      {"so wide the end wraps round", 1, 0, 2147483647, 1, false},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> crop = Validator::cropInterleaved(img.data(), w, h, 3, c.x, c.y, c.cw, c.ch);
    if (!c.copied) {
      EXPECT_TRUE(crop.empty()) << c.what;
      continue;
    }
    // A fatal check, because the loops below index the crop by the expected size.
    ASSERT_EQ(crop.size(), static_cast<size_t>(c.cw * c.ch * 3)) << c.what;
    // For the crop at (3, 2) the first bytes run from 10 * 2 + 3 = 23 to 10 * 3 + 4 = 34.
    for (int r = 0; r < c.ch; ++r)
      for (int col = 0; col < c.cw; ++col)
        EXPECT_EQ(crop[(r * c.cw + col) * 3], 10 * (c.y + r) + c.x + col) << c.what;
  }
  // A null picture and a pixel size of zero give an empty result too, even though the rectangle
  // itself would fit.
  EXPECT_TRUE(Validator::cropInterleaved(nullptr, w, h, 3, 0, 0, 1, 1).empty());
  EXPECT_TRUE(Validator::cropInterleaved(img.data(), w, h, 0, 0, 0, 1, 1).empty());
}

TEST(ValidatorTurns, WholePixelsMove) {
  // 3 x 3 picture: pixel (r, c) = (10 r + c, 100, 200).
  const int n = 3;
  std::vector<uint8_t> src(n * n * 3), dst(n * n * 3);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      src[(r * n + c) * 3] = 10 * r + c;
      src[(r * n + c) * 3 + 1] = 100;
      src[(r * n + c) * 3 + 2] = 200;
    }
  // Captures dst by reference, so it reads the result of the latest turn.
  auto at = [&](int r, int c) { return dst[(r * n + c) * 3]; };
  struct Case {
    const char* what;
    void (*turn)(const uint8_t*, uint8_t*, int, int);
    int r, c, value;  // destination pixel and the source pixel it holds
  } cases[] = {
      // Quarter turn clockwise: (r, c) -> (c, n - 1 - r); the left column
      // becomes the top row.
      {"90: top left comes from bottom left", Validator::rotate90, 0, 0, 20},
      {"90: top right comes from top left", Validator::rotate90, 0, 2, 0},
      {"270: top left comes from top right", Validator::rotate270, 0, 0, 2},
      {"270: bottom left comes from top left", Validator::rotate270, 2, 0, 0},
      {"180: top left comes from bottom right", Validator::rotate180, 0, 0, 22},
      {"180: centre stays", Validator::rotate180, 1, 1, 11},
  };
  for (const auto& c : cases) {
    // Clears the previous case's result, which could otherwise hide a pixel that the turn fails to
    // write.
    std::fill(dst.begin(), dst.end(), 0);
    c.turn(src.data(), dst.data(), n, n);
    EXPECT_EQ(at(c.r, c.c), c.value) << c.what;
    // This also catches unwritten pixels where the expected first byte is 0, since a cleared pixel
    // lacks the 100 and 200.
    for (int i = 0; i < n * n; ++i) {
      // The R, G, B order of every pixel is kept.
      EXPECT_EQ(dst[i * 3 + 1], 100) << c.what;
      EXPECT_EQ(dst[i * 3 + 2], 200) << c.what;
    }
  }
}

TEST(ValidatorTurns, WidthAndHeightOfAnOblongPicture) {
  // 3 wide, 2 high: pixel (r, c) = 10 r + c. The quarter turns give a
  // picture 2 wide and 3 high.
  const int w = 3, h = 2;
  // A turn keeps the number of pixels, so one buffer size serves both the 3 x 2 and the 2 x 3
  // results.
  std::vector<uint8_t> src(w * h * 3), dst(w * h * 3);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) src[(r * w + c) * 3] = static_cast<uint8_t>(10 * r + c);
  struct Case {
    const char* what;
    void (*turn)(const uint8_t*, uint8_t*, int, int);
    int outWidth;
    std::vector<int> firstBytes;  // row by row
  } cases[] = {
      {"90", Validator::rotate90, 2, {10, 0, 11, 1, 12, 2}},
      {"270", Validator::rotate270, 2, {2, 12, 1, 11, 0, 10}},
      {"180", Validator::rotate180, 3, {12, 11, 10, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    // Width and height are those of the source, also for quarter turns. For 90 the left column,
    // read from the bottom up, becomes the first output row: 10, 0.
    c.turn(src.data(), dst.data(), w, h);
    std::vector<int> got;
    for (int i = 0; i < w * h; ++i) got.push_back(dst[i * 3]);
    EXPECT_EQ(got, c.firstBytes) << c.what;
  }
}

movenet_keypoint kp(int X, int Y) { return movenet_keypoint{X, Y, 0.9f}; }

// The expected values agree with the angle atan2(sup.Y - inf.Y, sup.X - inf.X). Upright gives pi
// and so 0; head down gives 0 and so 180. The two diagonals fix which side of the upright range
// includes its limit, and coincident points give angle 0, hence 180.
TEST(ValidatorRotation, AngleCases) {
  // X runs down the crop, Y across it.
  struct Case {
    const char* what;
    movenet_keypoint sup, inf;
    int rotation;
  } cases[] = {
      {"upright", kp(10, 100), kp(200, 100), 0},
      {"exactly 3pi/4: confirmed", kp(100, 200), kp(200, 100), 0},
      {"exactly -3pi/4: rejected", kp(100, 100), kp(200, 200), 270},
      {"head down", kp(200, 100), kp(10, 100), 180},
      {"head to larger Y", kp(100, 200), kp(100, 10), 90},
      {"head to smaller Y", kp(100, 10), kp(100, 200), 270},
      {"coincident points", kp(100, 100), kp(100, 100), 180},
  };
  for (const auto& c : cases) EXPECT_EQ(Validator::getSkeletonRotation(c.sup, c.inf), c.rotation) << c.what;
}

// Point i lies at (10 i, 5 i), so a result's X names the body part it came from: 150 is entry 15,
// the left ankle.
t_keypoint_list points(float score) {
  t_keypoint_list p(17);
  for (int i = 0; i < 17; ++i) p[i] = movenet_keypoint{10 * i, 5 * i, score};
  return p;
}

TEST(ValidatorPoints, SuperiorAndInferiorRules) {
  g_CalibrationParams.f_Sensitivity = 0.3f;
  Validator v;
  movenet_keypoint s, i;
  {
    t_keypoint_list p = points(0.0f);
    p[Nose].score = 0.5f;
    p[LeftAnkle].score = 0.5f;
    ASSERT_TRUE(v.getSuperior(p, s));
    ASSERT_TRUE(v.getInferior(p, i));
    EXPECT_EQ(s.X, 0);
    EXPECT_EQ(i.X, 150);
  }
  {
    // A score equal to the threshold does not count.
    t_keypoint_list p = points(0.3f);
    EXPECT_FALSE(v.getSuperior(p, s));
    EXPECT_FALSE(v.getInferior(p, i));
    EXPECT_FALSE(v.confirmPerson(p));
  }
  {
    t_keypoint_list p = points(0.0f);
    p[LeftShoulder] = movenet_keypoint{20, 11, 0.6f};
    p[RightShoulder] = movenet_keypoint{30, 20, 0.8f};
    // The nose scores higher than either shoulder, yet the expected X of 25 shows that the
    // shoulder pair takes precedence.
    p[Nose].score = 0.9f;
    p[LeftHip] = movenet_keypoint{100, 10, 0.5f};
    p[RightHip] = movenet_keypoint{111, 20, 0.5f};
    ASSERT_TRUE(v.getSuperior(p, s));
    EXPECT_EQ(s.X, 25);
    // The mean of 11 and 20 is 15.5, cut to 15 by integer arithmetic; likewise 100 and 111 give
    // 105 for the hips.
    EXPECT_EQ(s.Y, 15);
    EXPECT_FLOAT_EQ(s.score, 0.7f);
    ASSERT_TRUE(v.getInferior(p, i));  // both hips: no ankle counts
    EXPECT_EQ(i.X, 105);
    EXPECT_EQ(i.Y, 15);
    EXPECT_TRUE(v.confirmPerson(p));  // shoulders above the hips
    // Swapping whole points puts the shoulders at mean X 105 and the hips at 25. The nose is then
    // silenced so that no head point remains above the threshold.
    std::swap(p[LeftHip], p[LeftShoulder]);
    std::swap(p[RightHip], p[RightShoulder]);
    p[Nose].score = 0.0f;
    EXPECT_FALSE(v.confirmPerson(p));  // upside down
  }
  {
    t_keypoint_list p = points(0.0f);
    // One ear and one hip are enough when no better points count.
    p[RightEar].score = 0.4f;
    p[RightHip].score = 0.4f;
    ASSERT_TRUE(v.getSuperior(p, s));
    EXPECT_EQ(s.X, 40);
    ASSERT_TRUE(v.getInferior(p, i));
    EXPECT_EQ(i.X, 120);
  }
  // The sensitivity is global to the program, so it is put back for the tests that follow.
  g_CalibrationParams.f_Sensitivity = 0.0f;
}

TEST(ValidatorList, OnlyUprightRunsNeedNoFrame) {
  // Not initialised: any read would fail, so success shows no read happened.
  Validator v;
  Keypoints k;
  for (BodyPart b : BodyParts) k[b] = Keypoint(Point(100 + b, 100 + 20 * b), b, 0.9f);
  Skeletons list = {Skeleton(k, 0, 0.9f), Skeleton(k, 0, 0.8f)};
  EXPECT_TRUE(v.validateAndRemove(list, 1280, 720));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(v.framesRead(), 0);
  EXPECT_EQ(v.modelRuns(), 0);
  // A turned-run skeleton needs a frame: without one the list stays.
  list.push_back(Skeleton(k, 90, 0.7f));
  // One skeleton from a turned run is enough to require a frame. The failed read must leave even
  // that skeleton in the list.
  EXPECT_FALSE(v.validateAndRemove(list, 1280, 720));
  EXPECT_EQ(list.size(), 3u);
}

}  // namespace
