/*
 * Tests a floor rectangle before it is saved and writes the result as JSON. The drawn corners are
 * first judged as a plain shape, then a local floor model is calibrated from them, and the camera
 * height, corner error and lying length are read back from it. Those readings need a calibrated
 * model, so a failed calibration ends the check with only the warnings gathered so far. Numbers,
 * facts and warnings collect in one CalibrationCheck, which the JSON function turns into a single
 * object.
 */
#include "app/calibration_check.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <opencv2/calib3d.hpp>

#include "geometry/distance_controller.h"

namespace {

// A 1.7 m person lying flat: the fall rule measures from the shoulders to
// the ankles, about 0.78 of the body's height.
constexpr float kPersonHeightM = 1.7f;
constexpr float kShouldersToAnkles = 0.78f;
// A rectangle whose smallest corner angle is below this, or that covers
// less than this share of the picture, is a sliver.
constexpr double kSliverAngleDeg = 15.0;
constexpr double kSliverAreaShare = 0.005;
// The camera model may place a corner this share of the picture's diagonal
// away from where it is drawn before the measured sides are implausible.
constexpr double kCornerErrorShare = 0.03;

// The separate declaration carries the printf attribute, which lets the compiler check the
// arguments against the format; GCC does not accept it in this place on a definition. Pass C
// strings and numbers, not std::string.
std::string text(const char* format, ...) G_GNUC_PRINTF(1, 2);
std::string text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  gchar* t = g_strdup_vprintf(format, ap);
  va_end(ap);
  std::string out = t;
  g_free(t);
  return out;
}

// Twice the signed area of the triangle o, a, b. The sign tells on which side of the line o-a the
// point b lies, and zero means the three are in line.
double cross(cv::Point2d o, cv::Point2d a, cv::Point2d b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Two segments cross when the ends of each lie strictly on opposite sides of the other. With a
// (0,0), b (10,10), c (10,0), d (0,10) the products are 100, -100, -100 and 100, so they cross.
// Segments that only touch or lie on one line give a zero and do not count.
bool segments_cross(cv::Point2d a, cv::Point2d b, cv::Point2d c, cv::Point2d d) {
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Shoelace sum over the closed outline; fabs makes the direction in which the corners run
// irrelevant. The lobes of an outline that crosses itself cancel out, so the caller tests for
// crossing first.
double area(const std::vector<cv::Point2d>& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i) a += p[i].cross(p[(i + 1) % p.size()]);
  return std::fabs(a) / 2;
}

double smallest_angle_deg(const std::vector<cv::Point2d>& p) {
  double smallest = 180;
  for (size_t i = 0; i < p.size(); ++i) {
    const cv::Point2d a = p[(i + p.size() - 1) % p.size()] - p[i], b = p[(i + 1) % p.size()] - p[i];
    const double la = std::hypot(a.x, a.y), lb = std::hypot(b.x, b.y);
    // Two corners on the same spot leave no angle to measure. Returning 0 avoids a division by
    // zero and makes the caller treat the shape as a sliver.
    if (la < 1e-9 || lb < 1e-9) return 0;
    // Rounding can push the cosine slightly past 1 or -1, where acos gives NaN, hence the clamp.
    smallest = std::min(smallest, std::acos(std::clamp(a.dot(b) / (la * lb), -1.0, 1.0)) * 180 / std::numbers::pi);
  }
  return smallest;
}

// The middle of the floor outline in pixels, or of the rectangle when no
// outline is drawn.
cv::Point2d floor_middle(const DetectionParams& d, const std::vector<cv::Point2d>& rect) {
  // The point count is brought to 4, 6 or 8: up to 4 gives 4, 5 to 7 gives 6, and 8 or more gives
  // 8.
  const int n = std::clamp(d.i_FloorControlPoints >= 8 ? 8 : d.i_FloorControlPoints > 4 ? 6 : 4, 4, 8);
  cv::Point2d sum(0, 0);
  bool drawn = false;
  for (int i = 0; i < n; ++i) {
    sum += cv::Point2d(d.i_Floor[2 * i], d.i_Floor[2 * i + 1]);
    // One coordinate other than zero is enough to count the outline as drawn; with all of them
    // zero the rectangle's corners are averaged instead.
    drawn = drawn || d.i_Floor[2 * i] != 0 || d.i_Floor[2 * i + 1] != 0;
  }
  if (drawn) return sum / n;
  cv::Point2d r(0, 0);
  for (const cv::Point2d& p : rect) r += p;
  return r / 4.0;
}

}  // namespace

CalibrationCheck check_calibration(const DetectionParams& d, const std::string& product, int width, int height,
                                   std::optional<float> measured_height_m) {
  CalibrationCheck out;
  const int* c = d.i_FallCalibration;
  // Corners 1 to 4 (red, green, blue, yellow): 1 to 2 is the width, 1 to 4 the depth.
  const std::vector<cv::Point2d> rect = {{double(c[0]), double(c[1])}, {double(c[2]), double(c[3])},
                                         {double(c[4]), double(c[5])}, {double(c[6]), double(c[7])}};
  const double picture = static_cast<double>(width) * height;
  // Only opposite sides are tested, since neighbouring sides share a corner. A warning here does
  // not stop the check: the calibration below is still tried.
  if (segments_cross(rect[0], rect[1], rect[2], rect[3]) || segments_cross(rect[1], rect[2], rect[3], rect[0])) {
    out.warnings.push_back(
        "The calibration rectangle crosses itself: its corners are out of order. Place corners 1 to 4 in turn around "
        "the rectangle on the floor.");
  } else if (picture > 0 && (area(rect) < kSliverAreaShare * picture || smallest_angle_deg(rect) < kSliverAngleDeg)) {
    // On a 1280 x 720 picture the area limit is 0.005 * 921600 = 4608 square pixels, so a 200 x 20
    // rectangle (4000) is reported even though its corners are square.
    out.warnings.push_back(text(
        "The calibration rectangle is a sliver (%.1f %% of the picture, its sharpest corner %.0f degrees). Draw it "
        "over a rectangle marked on the floor, as large as the floor allows.",
        picture > 0 ? 100 * area(rect) / picture : 0.0, smallest_angle_deg(rect)));
  }

  // The same calibration a save performs, on a copy of the floor model in effect.
  Distance_Controller trial = g_DistanceController;
  out.calibrated = trial.calibrate(product, floor_quad(d), d.f_WRectM, d.f_HRectM);
  if (!out.calibrated) {
    out.warnings.push_back(
        "The floor cannot be calibrated from this rectangle: falls will not be detected. Place its corners on the "
        "floor in order around it and give its measured width and depth.");
    // The measurements stay unset on this path and appear as null in the JSON.
    return out;
  }

  // The camera's place: its centre is -R^T t; the floor is z = 0, above it z < 0.
  cv::Mat R;
  cv::Rodrigues(trial.m_rotationVec, R);
  cv::Mat centre = -R.t() * trial.m_translationVec;
  // Up is negative z in this model, so a centre at z = -2.61 means a camera 2.61 m high. The
  // at<double> read requires the pose to be held in double precision.
  const float camera_height = static_cast<float>(-centre.at<double>(2));
  out.camera_height_m = camera_height;
  out.facts.push_back(text("The camera hangs %.2f m above the floor.", camera_height));
  // At most one height message is given: an impossible height is reported before any comparison
  // with the measured one. The limits themselves, 0.5 and 5.0 m, still pass.
  if (camera_height < kCameraHeightMin || camera_height > kCameraHeightMax) {
    out.warnings.push_back(text(
        "A camera %.2f m above the floor is not what a room has: the measured width %.2f m or depth %.2f m does not "
        "belong to the rectangle drawn. Measure the rectangle's sides again, or move its corners onto the marks on "
        "the floor.",
        camera_height, d.f_WRectM, d.f_HRectM));
  } else if (measured_height_m && *measured_height_m > 0 &&
             std::fabs(camera_height - *measured_height_m) > kCameraHeightTolerance * *measured_height_m) {
    // For a measured 2.5 m the tolerance is 0.5 m, so heights from 2 to 3 m pass. A model height
    // of 4 m is warned about with a size factor of 4 / 2.5 = 1.6.
    out.warnings.push_back(text(
        "The camera hangs %.2f m above the floor, but this rectangle puts it %.2f m high: people would measure %.1f "
        "times their size and falls would be missed. Measure the rectangle's width (corner 1 to 2) and depth "
        "(corner 1 to 4) again.",
        *measured_height_m, camera_height, camera_height / *measured_height_m));
  } else if (!measured_height_m) {
    out.facts.push_back("If the camera hangs higher or lower than that, the rectangle's measured sides are wrong.");
  }

  // The drawn corners against where the camera model puts them.
  const std::vector<cv::Point3f> world = {
      {0, 0, 0}, {d.f_WRectM, 0, 0}, {d.f_WRectM, d.f_HRectM, 0}, {0, d.f_HRectM, 0}};
  float worst = 0;
  // The world corners stand in the same order as the drawn ones, so equal indices belong together;
  // changing one order without the other would report large errors for a good rectangle.
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f s = trial.world_to_screen_point(world[i]);
    worst = std::max(worst, static_cast<float>(std::hypot(s.x - rect[i].x, s.y - rect[i].y)));
  }
  out.corner_error_px = worst;
  const double diagonal = std::hypot(width, height);
  // For 1280 x 720 the diagonal is about 1469 px, which allows a corner to be about 44 px off.
  if (worst > kCornerErrorShare * diagonal)
    out.warnings.push_back(text(
        "The sides %.2f m x %.2f m do not fit the rectangle drawn: the camera would see such a rectangle with its "
        "corners up to %.0f px away from where they are drawn. Check which side is the width (corner 1 to 2) and "
        "which the depth (corner 1 to 4), and measure them again.",
        d.f_WRectM, d.f_HRectM, worst));

  // A person lying across the middle of the floor, in both directions, as
  // the fall rule measures them: from the picture back onto the floor.
  const cv::Point2d mid = floor_middle(d, rect);
  const cv::Point3f m = trial.screen_point_to_world_floor(cv::Point2f(float(mid.x), float(mid.y)));
  // Half of 1.7 * 0.78 = 1.326 m, so the ends lie 0.663 m to each side of the middle.
  const float half = kPersonHeightM * kShouldersToAnkles / 2;
  float far_m = 0, shown_m = 0, shown_px = 0;
  for (const cv::Point2f u : {cv::Point2f(1, 0), cv::Point2f(0, 1)}) {
    const cv::Point2f a = trial.world_to_screen_point({m.x - half * u.x, m.y - half * u.y, 0});
    const cv::Point2f b = trial.world_to_screen_point({m.x + half * u.x, m.y + half * u.y, 0});
    const cv::Point3f fa = trial.screen_point_to_world_floor(a), fb = trial.screen_point_to_world_floor(b);
    const float length = std::hypot(fa.x - fb.x, fa.y - fb.y);
    const float off = std::fabs(length - 2 * half);
    // Keeps the direction whose length is further from 1.326 m: of 1.30 and 1.40 it reports 1.40.
    // The >= lets the first direction count even when it is exact, as far_m starts at 0.
    if (off >= far_m) {
      far_m = off;
      shown_m = length;
      shown_px = std::hypot(a.x - b.x, a.y - b.y);
    }
  }
  out.lying_length_m = shown_m;
  out.lying_length_px = shown_px;
  out.facts.push_back(text(
      "A 1.7 m person lying in the middle of the floor measures %.2f m from shoulders to ankles, %.0f px in the "
      "picture.",
      shown_m, shown_px));
  // The limits are exclusive. If neither direction gave a usable number, shown_m is still 0, which
  // falls outside the range and is warned about too.
  if (!(shown_m > kLyingLengthMin && shown_m < kLyingLengthMax))
    out.warnings.push_back(text(
        "A 1.7 m person lying in the middle of the floor would measure %.2f m, outside the %.1f to %.1f m the fall "
        "rule takes: falls would not be detected. Check the rectangle's measured width and depth.",
        shown_m, kLyingLengthMin, kLyingLengthMax));
  return out;
}

namespace {

// JSON has no NaN or infinity, so such a value is written as null, just like an unset one. The
// member is present either way.
void add_number(JsonBuilder* b, const char* name, const std::optional<float>& v) {
  json_builder_set_member_name(b, name);
  if (v && std::isfinite(*v))
    json_builder_add_double_value(b, *v);
  else
    json_builder_add_null_value(b);
}

// An empty list is still written, as [], so a reader can loop over it without testing for the
// member.
void add_list(JsonBuilder* b, const char* name, const std::vector<std::string>& list) {
  json_builder_set_member_name(b, name);
  json_builder_begin_array(b);
  for (const std::string& t : list) json_builder_add_string_value(b, t.c_str());
  json_builder_end_array(b);
}

}  // namespace

std::string calibration_check_json(const CalibrationCheck& c) {
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "calibrated");
  json_builder_add_boolean_value(b, c.calibrated);
  add_number(b, "camera_height_m", c.camera_height_m);
  add_number(b, "lying_length_m", c.lying_length_m);
  add_number(b, "lying_length_px", c.lying_length_px);
  add_number(b, "corner_error_px", c.corner_error_px);
  add_list(b, "facts", c.facts);
  add_list(b, "warnings", c.warnings);
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  g_autofree gchar* text = json_to_string(root, FALSE);
  // The return value copies the characters into a std::string before g_autofree releases the
  // buffer.
  return text;
}
