/*
 * Checks what the overlay paints by reading single pixels. Most tests call the adjustment and
 * render callbacks directly on an in-memory cairo surface, without an overlay service; the fixture
 * therefore sets the overlay ID by hand and resets the globals that the drawing reads. A test puts
 * people, circles or stakes into those globals, names the stream size to be recognised, renders
 * and looks at the canvas. With a 1280 x 720 stream analysis and overlay pixels coincide, so
 * coordinates can be compared as they stand. The last two tests create a real OverlayManager on
 * the platform's service.
 */
#include "output/overlay_manager.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/time.h>
#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/FindingsHistory.h"
#include "analysis/detection_processing.h"
#include "app/state/app_state.h"
#include "geometry/Calibrator.h"
#include "platform/clock/cam_clock.h"
#include "platform/log/cam_log.h"
#include "platform/overlay/overlay_frames.h"
#include "tests/support/test_support.h"

namespace {

// Opaque ARGB32 values as cairo stores them in a 32-bit word, alpha in the top byte. The palette's
// gray (0x96) and the gray of the checkered tiles (0x80) differ, so a test can tell which one was
// used.
constexpr uint32_t kBlack = 0xFF000000u, kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu,
                   kYellow = 0xFFFFFF00u, kWhite = 0xFFFFFFFFu, kOrange = 0xFFFF9900u, kCornflower = 0xFF4677CFu,
                   kGray = 0xFF969696u, kTileGray = 0xFF808080u;

// An ARGB32 surface with its cairo context.
struct Canvas {
  // Declared before the context because members are initialised in this order and the context is
  // created from the surface.
  cairo_surface_t* surface;
  cairo_t* cr;
  Canvas(int w, int h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(surface)) {}
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  int width() const { return cairo_image_surface_get_width(surface); }
  int height() const { return cairo_image_surface_get_height(surface); }
  // x and y must lie inside the surface; nothing is checked here. The flush comes first because
  // cairo may hold back drawing that the raw data does not show yet. Rows are stride bytes apart,
  // which need not be width times 4.
  uint32_t at(int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* d = cairo_image_surface_get_data(surface);
    return *reinterpret_cast<const uint32_t*>(d + static_cast<size_t>(y) * cairo_image_surface_get_stride(surface) +
                                              static_cast<size_t>(x) * 4);
  }
  unsigned alpha(int x, int y) { return at(x, y) >> 24; }
};

// Width and height are those of the unturned stream whatever the rotation; fields not set here
// stay zero.
camoverlay_stream_data streamOf(int w, int h, int rotation = 0, int mirrored = 0) {
  camoverlay_stream_data s{};
  s.id = 1;
  s.camera = 1;
  s.width = w;
  s.height = h;
  s.rotation = rotation;
  s.is_mirrored = mirrored;
  return s;
}

// Paints the overlay of one stream as the overlay service would.
std::unique_ptr<Canvas> render(camoverlay_stream_data s) {
  int w = 0, h = 0;
  camoverlay_position_type pos = CAMOVERLAY_TOP_LEFT;
  float x = 0, y = 0;
  // The adjustment runs first because it decides the canvas size: a 1280 x 720 stream turned by 90
  // degrees needs a canvas of 720 x 1280.
  OverlayManager::adjustmentCallback(OverlayManager::m_OverlayID, &s, &pos, &x, &y, &w, &h, &g_OverlayInfo);
  auto canvas = std::make_unique<Canvas>(w, h);
  OverlayManager::renderCallback(canvas->cr, OverlayManager::m_OverlayID, &s, pos, x, y, w, h, &g_OverlayInfo);
  return canvas;
}

// A person standing upright, feet at y = 600, about 60 pixels wide.
Skeleton standing(int dx = 0, int rotation = 0) {
  // The wrists at x = 355 and 445 stick out of the shoulders' range 370 to 430; the anonymized box
  // has to be wide enough to hide them as well.
  const std::pair<BodyPart, Point> parts[] = {
      {Nose, {400, 200}},          {LeftEye, {392, 192}},      {RightEye, {408, 192}},    {LeftEar, {385, 198}},
      {RightEar, {415, 198}},      {LeftShoulder, {370, 260}}, {RightShoulder, {430, 260}}, {LeftElbow, {360, 330}},
      {RightElbow, {440, 330}},    {LeftWrist, {355, 400}},    {RightWrist, {445, 400}},  {LeftHip, {380, 420}},
      {RightHip, {420, 420}},      {LeftKnee, {378, 510}},     {RightKnee, {422, 510}},   {LeftAnkle, {376, 600}},
      {RightAnkle, {424, 600}}};
  Keypoints k;
  // dx moves the whole figure sideways; the heights stay as in the table.
  for (const auto& [part, p] : parts) k[part] = Keypoint(Point(p.x + dx, p.y), part, 0.9f);
  return Skeleton(k, rotation, 0.9f);
}

// The activity is set after construction since the constructor takes none. The finding goes into
// the shared history, where the render callback picks up the latest one of each ID.
void addPerson(int id, const Skeleton& s, Footings footing, Activity activity) {
  one_find f(id, t_one_centroid{s.superior.x, s.superior.y}, s, footing);
  f.activity = activity;
  g_findingsHistory.add(f);
}

// Alpha-weighted centre of the drawn pixels inside a window.
bool centroid(Canvas& c, int x0, int y0, int x1, int y1, double& cx, double& cy) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = std::max(0, y0); y < std::min(c.height(), y1); ++y)
    for (int x = std::max(0, x0); x < std::min(c.width(), x1); ++x) {
      // Weighting by alpha lets antialiased edge pixels count in part, which gives a centre finer
      // than a pixel. The half pixel turns an index into cairo's coordinates: a lone pixel in
      // column 639 has its centre at 639.5.
      const double a = c.alpha(x, y);
      sum += a;
      sx += a * (x + 0.5);
      sy += a * (y + 0.5);
    }
  // With nothing drawn in the window there is no centre, and cx and cy are left untouched, so
  // callers assert the result before reading them.
  if (sum == 0) return false;
  cx = sx / sum;
  cy = sy / sum;
  return true;
}

// Gives each test the same start: empty history, no circles, stakes hidden, three empty beds,
// developer mode off and no configured stream sizes beyond the defaults.
class OverlayDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_StreamWidth = 1280;
    g_StreamHeight = 720;
    g_IsDevMode = false;
    g_OverlayInfo = OverlayInfo();
    // No service hands out an ID here; the render callback compares its argument with this value
    // and returns when they differ.
    OverlayManager::m_OverlayID = 7;
    for (int id : g_findingsHistory.getIDs()) g_findingsHistory.remove(id);
    OverlayManager::clearUserOverlays();
    g_calibrator = Calibrator();
    g_DetectionParams = DetectionParams();
    DetectionProcessing::m_SomeoneHasLeftBed = false;
    DetectionProcessing::m_BedOccupants = {{1, 0}, {2, 0}, {3, 0}};
    g_StatusCode = 200;
    g_ExecutionTime = 0;
  }
  // Some tests simulate the clock, which is shared by the whole process.
  void TearDown() override { cam_clock_use_real(); }
};

TEST_F(OverlayDrawingTest, PaletteColours) {
  const uint32_t expected[] = {kBlack, kRed, kGreen, kBlue, kYellow, kWhite, kOrange, kCornflower, kGray};
  for (int i = 0; i < 9; ++i) {
    Canvas c(1, 1);
    OverlayManager::usePaletteColor(c.cr, i, 1.0);
    cairo_paint(c.cr);
    EXPECT_EQ(c.at(0, 0), expected[i]) << "index " << i;
  }
  // 9 and -1 are the first values beyond either end of the palette 0 to 8; both fall back to black
  // with an error in the log.
  for (int bad : {9, -1}) {
    Canvas c(1, 1);
    camplatform::log_capture_start();
    OverlayManager::usePaletteColor(c.cr, bad, 1.0);
    cairo_paint(c.cr);
    EXPECT_TRUE(camplatform::log_contains(
        LOG_ERR, "Unknown color index passed to OverlayManager::usePaletteColor. Using Black."));
    camplatform::log_capture_stop();
    EXPECT_EQ(c.at(0, 0), kBlack);
  }
}

TEST_F(OverlayDrawingTest, CheckeredTilesRepeatFourPixelSquares) {
  const std::pair<int, uint32_t> cases[] = {{Red, kRed},         {Green, kGreen},     {Yellow, kYellow},
                                            {Orange, kOrange},   {Black, kTileGray},  {Blue, kTileGray},
                                            {Gray, kTileGray},   {42, kTileGray}};
  for (const auto& [index, colour] : cases) {
    Canvas c(16, 16);
    cairo_pattern_t* p = getCheckeredPattern(index);
    cairo_set_source(c.cr, p);
    cairo_paint(c.cr);
    // The caller owns the pattern it gets; cairo holds a reference of its own while the pattern is
    // the source.
    cairo_pattern_destroy(p);
    // Pixel (5, 2) lies in square (1, 0), an odd sum, so it is white; (5, 6) lies in (1, 1), an
    // even sum, so it has the colour. Sixteen pixels cover the eight-pixel period twice each way.
    // Indices without a tile of their own get the gray one, even those outside the palette such as
    // 42.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(c.at(x, y), (x / 4 + y / 4) % 2 == 0 ? colour : kWhite) << index << " at " << x << "," << y;
  }
}

// Half the width is added on each side, in whole pixels: 10 to 15 is 5 wide, half is 2, which
// gives 8 to 17. The height stays, and an empty width stays empty. The left edge may become
// negative.
TEST_F(OverlayDrawingTest, AnonymizedBoxIsTwiceAsWide) {
  struct Case {
    BoundingBox in, out;
  } cases[] = {
      {{{10, 20}, {15, 40}}, {{8, 20}, {17, 40}}},
      {{{0, 0}, {100, 50}}, {{-50, 0}, {150, 50}}},
      {{{7, 7}, {7, 9}}, {{7, 7}, {7, 9}}},
  };
  for (const auto& c : cases) {
    const BoundingBox b = getAnonymizedBoundingBox(c.in);
    EXPECT_EQ(b.topLeft, c.out.topLeft);
    EXPECT_EQ(b.bottomRight, c.out.bottomRight);
  }
}

TEST_F(OverlayDrawingTest, StreamClassificationAndResolutionTexts) {
  struct Case {
    const char* overlay;
    const char* anonymized;
    unsigned w, h;
    StreamType type;
  } cases[] = {
      {"800x450", "1920x1080", 800, 450, ApplicationStream},
      {"1920x1080", "1920x1080", 1920, 1080, OverlayStream},
      {"1920x1080", "1280x720", 1280, 720, AnonymizedStream},
      {"0x0", "0x0", 0, 0, OtherStream},
      {"0x0", "1280x720", 1920, 1080, OtherStream},
      {"0", "0", 640, 480, OtherStream},
      {" 640x480", "", 640, 480, OverlayStream},
      {"640x480x2", "", 640, 480, OverlayStream},
      {"abc", "x480", 640, 480, OtherStream},
      {"-640x480", "640x", 640, 480, OtherStream},
  };
  // The rows also fix the precedence: 800x450 is the application stream, and a size configured for
  // both others counts as overlay. Sizes carry over from row to row, so "abc" must clear the
  // 640x480 set by the row before, or that stream would still be recognised. A zero size never
  // matches, not even a stream of 0 by 0. A leading blank and text after the height are accepted,
  // a minus sign is not.
  for (const auto& c : cases) {
    SetOverlayStreamResolutionFromString(c.overlay);
    SetAnonymizedStreamResolutionFromString(c.anonymized);
    EXPECT_EQ(g_OverlayInfo.getStreamType(c.w, c.h), c.type) << c.overlay << " / " << c.anonymized;
  }
  SetOverlayStreamResolutionFromString("1920x1080");
  EXPECT_EQ(g_OverlayInfo.overlayStreamWidth, 1920u);
  EXPECT_EQ(g_OverlayInfo.overlayStreamHeight, 1080u);
  // Text that cannot be read gives zero for both sides, which means no such stream.
  SetAnonymizedStreamResolutionFromString("nonsense");
  EXPECT_EQ(g_OverlayInfo.anonymizedStreamWidth, 0u);
  EXPECT_EQ(g_OverlayInfo.anonymizedStreamHeight, 0u);
}

TEST_F(OverlayDrawingTest, UserCirclesAreLimited) {
  camplatform::log_capture_start();
  // Filling the table to its last slot must not log; the refusal starts with the next circle.
  for (int i = 0; i < MAX_USER_CIRCLES; ++i) OverlayManager::addUserCircle(i, i, 10, Orange, 3);
  EXPECT_FALSE(camplatform::log_contains(LOG_ERR, "OverlayManager::addUserCircle too many user circles"));
  OverlayManager::addUserCircle(1, 1, 10, Orange, 3);
  EXPECT_TRUE(camplatform::log_contains(LOG_ERR, "OverlayManager::addUserCircle too many user circles"));
  camplatform::log_capture_stop();
  // The refused circle changes neither the count nor a stored entry: slot 255 still holds the
  // circle added for i = 255.
  EXPECT_EQ(g_nUserCircles, MAX_USER_CIRCLES);
  EXPECT_EQ(g_UserCircles[255].cx, 255);
  OverlayManager::clearUserOverlays();
  // Clearing sets the count back, so the next circle goes into slot 0 again.
  OverlayManager::addUserCircle(5, 6, 7, Red, 2);
  EXPECT_EQ(g_nUserCircles, 1);
  EXPECT_EQ(g_UserCircles[0].cy, 6);
}

TEST_F(OverlayDrawingTest, AdjustmentTurnsTheOverlayWithTheStream) {
  for (auto [rotation, w, h] : {std::tuple{0, 1920, 1080}, std::tuple{90, 1080, 1920}, std::tuple{180, 1920, 1080},
                                std::tuple{270, 1080, 1920}}) {
    // The size stays 1920 x 1080 and the rotation alone varies, so swapped results at 90 and 270
    // come from the callback. Position type and offsets hold unusual values to show that they are
    // left alone.
    camoverlay_stream_data s = streamOf(1920, 1080, rotation);
    int ow = 0, oh = 0;
    camoverlay_position_type pos = CAMOVERLAY_BOTTOM_RIGHT;
    float x = 0.5f, y = 0.25f;
    OverlayManager::adjustmentCallback(1, &s, &pos, &x, &y, &ow, &oh, nullptr);
    EXPECT_EQ(ow, w) << rotation;
    EXPECT_EQ(oh, h) << rotation;
    EXPECT_EQ(pos, CAMOVERLAY_BOTTOM_RIGHT);
    EXPECT_EQ(x, 0.5f);
  }
  // A size nobody configured is selected too; the choice of streams to paint is made later, in the
  // render callback.
  EXPECT_TRUE(OverlayManager::selectStreamCallback(1, 123, 45, 0, FALSE, CAMOVERLAY_STREAM_VIDEO));
}

// A circle at analysis point (640, 360) lands where the mapping puts it.
TEST_F(OverlayDrawingTest, MappingOffsetAndMirroring) {
  struct Case {
    int w, h, mirrored;
    double x, y;  // expected overlay centre
  } cases[] = {
      {640, 480, 0, 319, 239},  // central 4:3 part: about 160 analysis columns cut off
      {640, 480, 1, 320, 239},  // mirrored around the last column, 639
      {800, 450, 0, 399, 224},  // same aspect: scale 449/719, no offset
      {1280, 720, 0, 640, 360},
  };
  for (const auto& c : cases) {
    // 800 x 450 is recognised without being configured, so the overlay size is cleared for it. The
    // other sizes must be configured, or the callback would return without painting.
    SetOverlayStreamResolution(c.w == 800 ? 0 : c.w, c.w == 800 ? 0 : c.h);
    OverlayManager::clearUserOverlays();
    OverlayManager::addUserCircle(640, 360, 30, Orange, 3);
    auto canvas = render(streamOf(c.w, c.h, 0, c.mirrored));
    double cx, cy;
    // The window of 40 pixels each way holds the circle of radius 30 with its line and keeps the
    // status line at the bottom out of the centre.
    ASSERT_TRUE(centroid(*canvas, int(c.x) - 40, int(c.y) - 40, int(c.x) + 40, int(c.y) + 40, cx, cy)) << c.w;
    EXPECT_NEAR(cx, c.x, 0.5) << c.w << "x" << c.h << " mirrored " << c.mirrored;
    EXPECT_NEAR(cy, c.y, 0.5) << c.w << "x" << c.h;
  }
  // x = epsilon maps onto the last column under mirroring, y unchanged.
  Canvas c(640, 480);
  const RenderingContext ctx = OverlayManager::makeRenderingContext(c.cr, streamOf(640, 480, 0, 1));
  // At scale 479/719 the 639 overlay steps cover about 959.17 of the 1279 analysis steps; half of
  // the remaining 319.83 is 159.92 cut off on each side.
  EXPECT_NEAR(ctx.epsilon, 159.92f, 0.01f);
  EXPECT_EQ(ctx.mirrorWidth, 639);
  OverlayManager::drawLine(ctx, static_cast<int>(std::ceil(ctx.epsilon)), 300, static_cast<int>(std::ceil(ctx.epsilon)),
                           310, White, 2);
  double cx, cy;
  ASSERT_TRUE(centroid(c, 600, 150, 640, 250, cx, cy));
  EXPECT_NEAR(cx, 639, 0.01);
  EXPECT_NEAR(cy, 202, 1.0);  // 300 and 310 scaled by 479/719
}

TEST_F(OverlayDrawingTest, SkeletonColourFollowsFootingAndPosture) {
  // A bed decides alone: even a fallen person there is green. On the floor the activity decides,
  // and an unknown or excluded footing gives gray whatever the activity.
  struct Case {
    Footings footing;
    Activity activity;
    uint32_t colour;
  } cases[] = {
      {Footings::floor, Activity::fallen, kRed},         {Footings::bed1, Activity::fallen, kGreen},
      {Footings::bed3, Activity::standing, kGreen},      {Footings::floor, Activity::lying_down, kOrange},
      {Footings::floor, Activity::sitting, kWhite},      {Footings::floor, Activity::standing, kYellow},
      {Footings::floor, Activity::unknownActivity, kYellow}, {Footings::unknown, Activity::fallen, kGray},
      {Footings::exclusion, Activity::standing, kGray},
  };
  for (const auto& c : cases) {
    for (int id : g_findingsHistory.getIDs()) g_findingsHistory.remove(id);
    addPerson(1, standing(), c.footing, c.activity);
    auto canvas = render(streamOf(800, 450));
    // Every fully drawn pixel of the person (above the status line) has the
    // person's colour.
    int drawn = 0, other = 0;
    // The feet at y = 600 map to about 374 here, so 400 rows hold the whole figure.
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 800; ++x) {
        const uint32_t p = canvas->at(x, y);
        // Partly covered edge pixels carry premultiplied, weaker colour values and would not equal
        // the pure colour.
        if ((p >> 24) != 255) continue;
        ++drawn;
        other += p != c.colour;
      }
    // Without this count an empty canvas would pass the colour check.
    EXPECT_GT(drawn, 300) << int(c.footing) << "/" << int(c.activity);
    EXPECT_EQ(other, 0) << int(c.footing) << "/" << int(c.activity);
  }
}

TEST_F(OverlayDrawingTest, DeveloperModeColoursRejectedSkeletons) {
  g_IsDevMode = true;
  SetOverlayStreamResolutionFromString("1280x720");
  Skeleton s = standing();
  // A fallen person on the floor would be red; in developer mode this flag takes precedence and
  // turns the figure blue.
  s.isEastEmbryo = true;
  addPerson(1, s, Footings::floor, Activity::fallen);
  auto canvas = render(streamOf(1280, 720));
  // The hip-to-knee line, mapped one to one on this stream.
  EXPECT_EQ(canvas->at(379, 465), kBlue);
}

// On a mirrored stream the label sits above the box's left edge as seen.
TEST_F(OverlayDrawingTest, DeveloperLabelFollowsTheMirroredBox) {
  g_IsDevMode = true;
  SetOverlayStreamResolutionFromString("1280x720");
  // In a bed: a green figure; no averages, so the torso-to-legs ratio is 0
  // and the label red.
  addPerson(1, standing(), Footings::bed1, Activity::standing);
  // Looks at rows 100 to 188, just above the box whose top is 192. The loose limits accept
  // antialiased red text, while the green figure fails on its red and green parts.
  auto countRed = [](Canvas& c, int x0, int x1) {
    int n = 0;
    for (int y = 100; y < 189; ++y)
      for (int x = x0; x < x1; ++x) {
        const uint32_t p = c.at(x, y);
        n += (p >> 24) > 128 && ((p >> 16) & 0xFF) > 150 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80;
      }
    return n;
  };
  auto plain = render(streamOf(1280, 720, 0, 0));
  EXPECT_GT(countRed(*plain, 372, 640), 30) << "label from x = 372";
  EXPECT_EQ(countRed(*plain, 0, 360), 0);
  auto mirrored = render(streamOf(1280, 720, 0, 1));
  // The box 370..430 is seen at 849..909; the label starts at 851.
  EXPECT_GT(countRed(*mirrored, 851, 1120), 30);
  // The place of the unmirrored label must stay empty, so mirroring moves the label rather than
  // adding a second one.
  EXPECT_EQ(countRed(*mirrored, 0, 845), 0);
}

TEST_F(OverlayDrawingTest, AnonymizedStreamHidesEveryPixelOfThePerson) {
  addPerson(1, standing(), Footings::floor, Activity::fallen);
  // The person's box: x 370..430, y 192..600; doubled: x 340..460. On a
  // 1280 x 720 stream the mapping is one to one.
  const int L = 340, R = 460, T = 192, B = 600;

  SetOverlayStreamResolutionFromString("1280x720");
  // First the plain picture: it proves that the figure leaves pixels in this area which the box
  // has to cover.
  auto plain = render(streamOf(1280, 720));
  int red = 0;
  for (int y = T; y < B; ++y)
    for (int x = L; x < R; ++x) red += plain->at(x, y) == kRed;
  ASSERT_GT(red, 300) << "the person is drawn where the box will be";

  // The overlay size must be cleared, since a stream matching both sizes is classed as overlay and
  // would show the person openly.
  SetOverlayStreamResolutionFromString("0x0");
  SetAnonymizedStreamResolutionFromString("1280x720");
  auto anon = render(streamOf(1280, 720));
  // The squares are aligned to the canvas, not to the box: the first pixel (340, 192) lies in
  // square (85, 48), an odd sum, and is white. Comparing each pixel with the pattern means that no
  // trace of the figure can show through.
  for (int y = T; y < B; ++y)
    for (int x = L; x < R; ++x)
      ASSERT_EQ(anon->at(x, y), (x / 4 + y / 4) % 2 == 0 ? kTileGray : kWhite) << x << "," << y;
  // The outline just outside the box is black.
  for (int y = T; y < B; ++y) {
    // L and T are the first pixels inside, R and B the first ones outside, so the outline is
    // expected at L - 1 and R, and likewise at T - 1 and B.
    ASSERT_EQ(anon->at(L - 1, y), kBlack) << y;
    ASSERT_EQ(anon->at(R, y), kBlack) << y;
  }
  for (int x = L; x < R; ++x) {
    ASSERT_EQ(anon->at(x, T - 1), kBlack) << x;
    ASSERT_EQ(anon->at(x, B), kBlack) << x;
  }
}

TEST_F(OverlayDrawingTest, OnlyTheOwnOverlayOnAKnownStreamIsPainted) {
  // Person, circle and stakes are all present, so a blank canvas can only mean that the callback
  // declined to paint.
  addPerson(1, standing(), Footings::floor, Activity::standing);
  OverlayManager::addUserCircle(640, 360, 30, Orange, 3);
  g_calibrator.setRender(true);
  auto checkBlank = [](Canvas& c, const char* what) {
    for (int y = 0; y < c.height(); ++y)
      for (int x = 0; x < c.width(); ++x) ASSERT_EQ(c.at(x, y), 0u) << what << " " << x << "," << y;
  };
  auto other = render(streamOf(1024, 768));
  checkBlank(*other, "unknown stream size");
  camoverlay_stream_data s = streamOf(800, 450);
  Canvas c(800, 450);
  // The size is one that is painted, which leaves the foreign overlay ID as the sole reason to
  // refuse.
  OverlayManager::renderCallback(c.cr, OverlayManager::m_OverlayID + 1, &s, CAMOVERLAY_TOP_LEFT, 0, 0, 800, 450,
                                 &g_OverlayInfo);
  checkBlank(c, "another overlay");
}

TEST_F(OverlayDrawingTest, CentreCrossWhenStakesAreShown) {
  g_calibrator.setRender(true);
  SetOverlayStreamResolutionFromString("1280x720");
  auto canvas = render(streamOf(1280, 720));
  // The cross is centred on (640, 360) with radius 10; both points lie 7 pixels out, one on the
  // upper arm and one on the left arm.
  EXPECT_EQ(canvas->at(640, 353), kWhite);
  EXPECT_EQ(canvas->at(633, 360), kWhite);
  g_calibrator.setRender(false);
  auto none = render(streamOf(1280, 720));
  EXPECT_EQ(none->alpha(640, 353), 0u);
}

TEST_F(OverlayDrawingTest, StatusLineTexts) {
  // A standing clock keeps the elapsed time exact, so the limits at 59, 60 and 119 seconds do not
  // depend on the speed of the test.
  cam_clock_simulate(1'700'000'000'000'000);
  // Places the moment of leaving the bed secs before the simulated now, split into the whole
  // seconds and microseconds of a timeval.
  auto leftAgo = [](int secs) {
    const gint64 t = cam_clock_realtime_us() - static_cast<gint64>(secs) * 1'000'000;
    DetectionProcessing::m_SomeoneHasLeftBed = true;
    DetectionProcessing::m_hasTimeWhenSomeoneHasLeftBed = true;
    DetectionProcessing::m_TimeWhenSomeoneHasLeftBed = timeval{static_cast<time_t>(t / 1'000'000),
                                                               static_cast<suseconds_t>(t % 1'000'000)};
  };
  struct Case {
    int secs;
    bool beds;
    const char* text;
  } cases[] = {
      {0, false, "Out of bed 0 seconds."},
      {59, false, "Out of bed 59 seconds."},
      {60, false, "Out of bed 1 minute/s."},
      {119, false, "Out of bed 1 minute/s."},
      {125, true, "Out of bed 2 minute/s. Beds at 0, 1, 0."},
  };
  // Minutes are cut, not rounded: 119 seconds is 1 minute and 125 is 2. Below 60 the seconds are
  // shown.
  DetectionProcessing::m_BedOccupants = {{1, 0}, {2, 1}};  // bed 3 missing: counts 0
  for (const auto& c : cases) {
    leftAgo(c.secs);
    g_DetectionParams.b_DetectPatientOutOfBed = c.beds;
    // Starts at a value outside the palette, so the check for white also shows that the function
    // sets the colour.
    int colour = -1;
    EXPECT_EQ(composeStatusLine(colour), c.text);
    EXPECT_EQ(colour, White) << "no event manager: the event is not started";
  }
  DetectionProcessing::m_SomeoneHasLeftBed = false;
  g_StatusCode = 200;
  g_ExecutionTime = 42;
  g_DetectionParams.b_DetectPatientOutOfBed = false;
  int colour = -1;
  EXPECT_EQ(composeStatusLine(colour), "AI : 42 ms. ");
  g_DetectionParams.b_DetectPatientOutOfBed = true;
  // Two blanks in a row are expected: the execution time ends with one and the bed text begins
  // with one.
  EXPECT_EQ(composeStatusLine(colour), "AI : 42 ms.  Beds at 0, 1, 0.");
}

TEST_F(OverlayDrawingTest, StatusLineSitsAtTheBottomOfTheTurnedImage) {
  for (int rotation : {0, 90}) {
    SetOverlayStreamResolutionFromString("1280x720");
    auto canvas = render(streamOf(1280, 720, rotation));
    // Turned by 90 degrees the canvas is 1280 high, and the line has to follow that height; placed
    // by the stream's 720 it would land in the middle and count as top.
    const int H = rotation == 90 ? 1280 : 720;
    ASSERT_EQ(canvas->height(), H);
    int top = 0, bottom = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < canvas->width(); ++x)
        if (canvas->alpha(x, y) > 0) (y >= H - 40 ? bottom : top)++;
    EXPECT_EQ(top, 0) << rotation;
    EXPECT_GT(bottom, 50) << rotation;
  }
}

// The status line and labels use the "cursive" face: it must be a script
// face of its own, not the default sans-serif face that fontconfig falls
// back to when no cursive font is installed.
TEST_F(OverlayDrawingTest, CursiveFaceIsAFontOfItsOwn) {
  auto family = [](const char* name) {
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(name));
    // Both substitutions have to be applied before matching: the first brings in the configured
    // aliases for "cursive", the second fills in what the pattern leaves open.
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, p, &result);
    std::string out;
    FcChar8* f = nullptr;
    // The string belongs to the matched pattern, so it is copied before that pattern is destroyed.
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &f) == FcResultMatch) out = reinterpret_cast<char*>(f);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(p);
    return out;
  };
  const std::string cursive = family("cursive");
  ASSERT_FALSE(cursive.empty());
  // Matching returns the nearest font even when none fits, so finding one proves nothing; a family
  // different from the sans-serif one does.
  EXPECT_NE(cursive, family("sans-serif")) << "no cursive font is installed (deps/apt/overlay.txt)";

  Canvas c(10, 10);
  cairo_select_font_face(c.cr, "cursive", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(c.cr, 32);
  cairo_text_extents_t e;
  cairo_text_extents(c.cr, "Out of bed", &e);
  EXPECT_EQ(cairo_status(c.cr), CAIRO_STATUS_SUCCESS);
  EXPECT_GT(e.width, 50);
}

// The composited pictures of a real recording through the overlay service,
// saved under the build tree for looking at.
TEST(OverlaySnapshots, EveryStreamOverARoomRecording) {
  ostrel_test::TempDir dir("snap");
  auto profile = ostrel_test::use_test_profile(dir.path());
  profile.video.kind = "file";
  profile.video.location = ostrel_test::testdata("rooms/S1_ADL_10.mp4");
  // The sizes cover each kind of stream: 1920x1080 becomes the overlay stream, 640x480 the
  // anonymized one, 800x450 is the application's, and 1280x720 matches none and keeps the plain
  // video.
  profile.streams = {{1920, 1080, 0, false}, {1280, 720, 0, false}, {800, 450, 0, false}, {640, 480, 0, false}};
  camplatform::set_device_profile(profile);
  cam_clock_simulate(1'700'000'000'000'000);

  // This test does not use the drawing fixture, so it resets the shared globals itself, before the
  // service can call the render callback.
  g_StreamWidth = 1280;
  g_StreamHeight = 720;
  g_IsDevMode = false;
  for (int id : g_findingsHistory.getIDs()) g_findingsHistory.remove(id);
  OverlayManager::clearUserOverlays();
  g_calibrator = Calibrator();
  g_DetectionParams = DetectionParams();
  g_DetectionParams.b_DetectPatientOutOfBed = true;
  DetectionProcessing::m_SomeoneHasLeftBed = false;
  g_StatusCode = 200;
  g_ExecutionTime = 87;

  g_overlayManager = std::make_unique<OverlayManager>();
  // createOverlay returns 0 on failure, so a positive ID shows that the service took the overlay.
  ASSERT_GT(OverlayManager::m_OverlayID, 0);
  SetOverlayStreamResolutionFromString("1920x1080");
  SetAnonymizedStreamResolutionFromString("640x480");

  // The man walking past the door, one second into the clip.
  const std::pair<BodyPart, Point> parts[] = {
      {Nose, {832, 95}},       {LeftEye, {828, 82}},      {RightEye, {835, 83}},       {LeftEar, {808, 85}},
      {RightEar, {812, 86}},   {LeftShoulder, {765, 145}}, {RightShoulder, {785, 140}}, {LeftElbow, {765, 235}},
      {RightElbow, {790, 240}}, {LeftWrist, {830, 240}},  {RightWrist, {850, 238}},    {LeftHip, {755, 335}},
      {RightHip, {770, 335}},  {LeftKnee, {760, 450}},    {RightKnee, {775, 455}},     {LeftAnkle, {750, 575}},
      {RightAnkle, {775, 590}}};
  Keypoints k;
  for (const auto& [part, p] : parts) k[part] = Keypoint(p, part, 0.9f);
  addPerson(3, Skeleton(k, 0, 0.9f), Footings::floor, Activity::standing);

  // The streams open in the background; the frame one second into the clip.
  auto allVideo = [] {
    // True once each stream has a picture that contains video; a list without streams would count
    // as ready too, which the later check for four streams rules out.
    for (const auto& info : camplatform::overlay_frames::streams()) {
      camplatform::overlay_frames::Picture pic;
      if (!camplatform::overlay_frames::latest_jpeg(info.index, pic) || !pic.has_video) return false;
    }
    return true;
  };
  // Waits at most about 5 seconds and requests a redraw each round. Running out of rounds is no
  // failure here; the checks of has_video below report it for the stream concerned.
  for (int attempt = 0; attempt < 500 && !allVideo(); ++attempt) {
    g_usleep(10000);
    ASSERT_TRUE(g_overlayManager->renderFindings());
  }
  // The clock moves first and the redraw follows, so the pictures show the recording at the moment
  // the keypoints were taken from.
  cam_clock_advance_us(1'000'000);
  ASSERT_TRUE(g_overlayManager->renderFindings());

  const std::string out = std::string(OSTREL_BINARY_DIR) + "/overlay-snapshots";
  std::filesystem::create_directories(out);
  const auto streams = camplatform::overlay_frames::streams();
  ASSERT_EQ(streams.size(), 4u);
  for (const auto& info : streams) {
    camplatform::overlay_frames::Picture pic;
    ASSERT_TRUE(camplatform::overlay_frames::latest_jpeg(info.index, pic)) << info.resolution;
    EXPECT_TRUE(pic.has_video) << info.resolution;
    ASSERT_GT(pic.jpeg->size(), 1000u);
    // FF D8 is the marker every JPEG file begins with.
    EXPECT_EQ((*pic.jpeg)[0], 0xFF);
    EXPECT_EQ((*pic.jpeg)[1], 0xD8);
    std::ofstream f(out + "/" + info.resolution + ".jpg", std::ios::binary);
    f.write(reinterpret_cast<const char*>(pic.jpeg->data()), static_cast<std::streamsize>(pic.jpeg->size()));
    ASSERT_TRUE(f.good());
    // The same picture as PNG, for image viewers without a JPEG decoder.
    const cv::Mat decoded = cv::imdecode(*pic.jpeg, cv::IMREAD_COLOR);
    // Decoding checks more than the marker: the data must give a picture of the size the service
    // announces.
    ASSERT_EQ(decoded.cols, info.picture_width);
    ASSERT_EQ(decoded.rows, info.picture_height);
    ASSERT_TRUE(cv::imwrite(out + "/" + info.resolution + ".png", decoded));
  }
  // Released while the temporary directory still exists; the destructor must also take the
  // service's streams away.
  g_overlayManager.reset();
  EXPECT_TRUE(camplatform::overlay_frames::streams().empty());
  cam_clock_use_real();
}

}  // namespace

namespace {

// The streams left to the exiting process are not released; the leak
// checker of sanitized builds is told so for the child of this test.
bool g_leavesStreamsToExit = false;

// Start-up that fails after the overlays were created leaves the manager to
// the process's exit; releasing it then must not crash.
TEST(OverlayManagerExit, AManagerLeftToTheExitingProcessIsReleasedCleanly) {
  // This style starts the test program anew for the child instead of continuing in a fork, which
  // matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child alone. std::exit destroys globals, g_overlayManager among
  // them, but no locals; a crash during that release would replace the expected exit code 3.
  EXPECT_EXIT(
      {
        g_leavesStreamsToExit = true;
        ostrel_test::TempDir dir("exit");
        auto profile = ostrel_test::use_test_profile(dir.path());
        camplatform::set_device_profile(profile);
        camplatform::log_set_stderr(false);
        g_overlayManager = std::make_unique<OverlayManager>();
        for (int i = 0; i < 100; ++i) {
          // Redraws for up to about a second until the first stream shows video, so that the exit
          // meets a stream in operation rather than one still opening.
          g_overlayManager->renderFindings();
          camplatform::overlay_frames::Picture pic;
          if (camplatform::overlay_frames::latest_jpeg(0, pic) && pic.has_video) break;
          g_usleep(10000);
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer looks this function up by its C name and skips its check when the result is not
// zero. The flag is set inside the child's statement, so leaks in the parent process are still
// reported.
extern "C" int __lsan_is_turned_off() { return g_leavesStreamsToExit ? 1 : 0; }
#endif
