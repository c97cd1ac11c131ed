// Area polygons from the stored corner numbers.
#include "analysis/areas/area_of_interest.h"
#include "app/state/app_state.h"
#include "settings/parameter_io.h"

namespace {

// Points k = first .. first + count - 1 of a flat x0, y0, x1, y1, ... array.
void append_points(t_Polygon& polygon, const int* coords, int first, int count) {
  for (int k = first; k < first + count; ++k) polygon.push_back(t_XYPoint{coords[2 * k], coords[2 * k + 1]});
}

t_Polygon four_points(const int* coords) {
  t_Polygon polygon;
  append_points(polygon, coords, 0, 4);
  return polygon;
}

}  // namespace

// An area's corners and its on/off flag are handed over separately, so a bed that is switched off
// still carries its polygon. Each call builds new polygons from the current record instead of
// adding to earlier ones.
void parameter_io::store_points_into_AOI() {
  const DetectionParams& d = g_DetectionParams;
  g_AreaofInterest.set_detection(1, four_points(d.i_Detection1));
  g_AreaofInterest.set_detection_active(1, d.b_Detection1Active);
  g_AreaofInterest.set_detection(2, four_points(d.i_Detection2));
  g_AreaofInterest.set_detection_active(2, d.b_Detection2Active);
  g_AreaofInterest.set_detection(3, four_points(d.i_Detection3));
  g_AreaofInterest.set_detection_active(3, d.b_Detection3Active);

  t_Polygon floor = four_points(d.i_Floor);
  // Beyond four corners the outline grows in pairs: a count of 5, 6 or 7 gives six points and 8
  // gives eight. A count of 4 or less, negative ones included, gives four. The second test asks
  // for exactly 8, so 9 passes only this one and gives six.
  if (d.i_FloorControlPoints > 4) append_points(floor, d.i_Floor, 4, 2);
  if (d.i_FloorControlPoints == 8) append_points(floor, d.i_Floor, 6, 2);
  g_AreaofInterest.set_floor(floor);
}

void parameter_io::store_points_into_exclusions() {
  const DetectionParams& d = g_DetectionParams;
  g_AreaofInterest.set_exclusion_active(1, d.b_Exclusion1Active);
  g_AreaofInterest.set_exclusion(1, four_points(d.i_Exclusion1));
  g_AreaofInterest.set_exclusion_active(2, d.b_Exclusion2Active);
  g_AreaofInterest.set_exclusion(2, four_points(d.i_Exclusion2));
  g_AreaofInterest.set_exclusion_active(3, d.b_Exclusion3Active);
  g_AreaofInterest.set_exclusion(3, four_points(d.i_Exclusion3));
}
