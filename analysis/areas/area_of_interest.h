// The areas drawn on the room image: three beds, three exclusion areas and
// the floor outline, and the point-in-area tests that place a person.
#pragma once

#include <cstdint>
#include <vector>

typedef struct _t_XYPoint {
  int32_t x = 0;
  int32_t y = 0;
} t_XYPoint;

// Points in drawing order; the last point joins back to the first.
typedef std::vector<t_XYPoint> t_Polygon;

class area_of_interest {
 public:
  area_of_interest() = default;

  // Beds 1 to 3. Other identifiers are refused (false, nothing changed).
  bool set_detection(int i_DetectionID, t_Polygon i_PolygonPoints);
  bool set_detection_active(int i_DetectionID, bool b_isActive);
  t_Polygon get_detection(int i_DetectionID);
  // True for an identifier outside 1 to 3.
  bool get_detection_active(int i_DetectionID);
  // The point lies inside bed n's outline and bed n is watched.
  bool is_detected(int i_DetectionID, t_XYPoint pi_ReferencePoint);

  // Exclusion areas 1 to 3, the same way.
  bool set_exclusion(int i_ExclusionID, t_Polygon i_PolygonPoints);
  bool set_exclusion_active(int i_ExclusionID, bool b_isActive);
  t_Polygon get_exclusion(int i_ExclusionID);
  bool get_exclusion_active(int i_ExclusionID);
  // The point lies inside at least one active exclusion area.
  bool is_excluded(t_XYPoint pi_ReferencePoint);

  bool set_floor(t_Polygon i_PolygonPoints);
  t_Polygon get_floor();
  // An empty floor outline contains nothing.
  bool is_floored(t_XYPoint pi_ReferencePoint);

  // Winding-number point-in-polygon test: inside when the outline winds
  // exactly once around the point, in either direction.
  bool is_winding_number_nonzero(t_XYPoint pi_ReferencePoint, t_Polygon i_PolygonPoints);

  void init();

 private:
  t_Polygon* detection(int id);
  bool* detection_active(int id);
  t_Polygon* exclusion(int id);
  bool* exclusion_active(int id);

  t_Polygon m_Detection1, m_Detection2, m_Detection3;
  bool m_Detection1Active = true;
  bool m_Detection2Active = false;
  bool m_Detection3Active = false;
  t_Polygon m_Exclusion1, m_Exclusion2, m_Exclusion3;
  bool m_Exclusion1Active = false;
  bool m_Exclusion2Active = false;
  bool m_Exclusion3Active = false;
  t_Polygon m_Floor;
};

extern area_of_interest g_AreaofInterest;
