/*
 * Stores the outlines and switches of the room's areas and answers whether a point lies in them.
 * The private lookups turn an identifier into a pointer to the matching member, or null, and the
 * public setters and getters go through them. The point queries for beds, exclusions and floor all
 * end in one winding-number test; beds and exclusions also depend on their switch, while the floor
 * has none.
 */
#include "analysis/areas/area_of_interest.h"

#include <cstddef>
#include <utility>

area_of_interest g_AreaofInterest;

// Returns a pointer into this object, so set_detection writes through it. The identifiers here
// must match those in detection_active.
t_Polygon* area_of_interest::detection(int id) {
  switch (id) {
    case 1: return &m_Detection1;
    case 2: return &m_Detection2;
    case 3: return &m_Detection3;
    default: return nullptr;
  }
}

bool* area_of_interest::detection_active(int id) {
  switch (id) {
    case 1: return &m_Detection1Active;
    case 2: return &m_Detection2Active;
    case 3: return &m_Detection3Active;
    default: return nullptr;
  }
}

t_Polygon* area_of_interest::exclusion(int id) {
  switch (id) {
    case 1: return &m_Exclusion1;
    case 2: return &m_Exclusion2;
    case 3: return &m_Exclusion3;
    default: return nullptr;
  }
}

bool* area_of_interest::exclusion_active(int id) {
  switch (id) {
    case 1: return &m_Exclusion1Active;
    case 2: return &m_Exclusion2Active;
    case 3: return &m_Exclusion3Active;
    default: return nullptr;
  }
}

bool area_of_interest::set_detection(int i_DetectionID, t_Polygon i_PolygonPoints) {
  t_Polygon* p = detection(i_DetectionID);
  if (!p) return false;
  *p = std::move(i_PolygonPoints);
  return true;
}

bool area_of_interest::set_detection_active(int i_DetectionID, bool b_isActive) {
  bool* a = detection_active(i_DetectionID);
  if (!a) return false;
  *a = b_isActive;
  return true;
}

t_Polygon area_of_interest::get_detection(int i_DetectionID) {
  t_Polygon* p = detection(i_DetectionID);
  // An unknown identifier looks the same as an outline that was never set: both give an empty
  // polygon.
  return p ? *p : t_Polygon();
}

bool area_of_interest::get_detection_active(int i_DetectionID) {
  bool* a = detection_active(i_DetectionID);
  return a ? *a : true;
}

bool area_of_interest::is_detected(int i_DetectionID, t_XYPoint pi_ReferencePoint) {
  bool* a = detection_active(i_DetectionID);
  if (!a || !*a) return false;
  // The outline pointer is used without a null test because a non-null switch pointer already
  // proves the identifier is 1 to 3.
  return is_winding_number_nonzero(pi_ReferencePoint, *detection(i_DetectionID));
}

bool area_of_interest::set_exclusion(int i_ExclusionID, t_Polygon i_PolygonPoints) {
  t_Polygon* p = exclusion(i_ExclusionID);
  if (!p) return false;
  *p = std::move(i_PolygonPoints);
  return true;
}

bool area_of_interest::set_exclusion_active(int i_ExclusionID, bool b_isActive) {
  bool* a = exclusion_active(i_ExclusionID);
  if (!a) return false;
  *a = b_isActive;
  return true;
}

t_Polygon area_of_interest::get_exclusion(int i_ExclusionID) {
  t_Polygon* p = exclusion(i_ExclusionID);
  return p ? *p : t_Polygon();
}

bool area_of_interest::get_exclusion_active(int i_ExclusionID) {
  bool* a = exclusion_active(i_ExclusionID);
  return a ? *a : true;
}

bool area_of_interest::is_excluded(t_XYPoint pi_ReferencePoint) {
  const bool in1 = is_winding_number_nonzero(pi_ReferencePoint, m_Exclusion1);
  const bool in2 = is_winding_number_nonzero(pi_ReferencePoint, m_Exclusion2);
  const bool in3 = is_winding_number_nonzero(pi_ReferencePoint, m_Exclusion3);
  return (in1 && m_Exclusion1Active) || (in2 && m_Exclusion2Active) || (in3 && m_Exclusion3Active);
}

bool area_of_interest::set_floor(t_Polygon i_PolygonPoints) {
  m_Floor = std::move(i_PolygonPoints);
  return true;
}

t_Polygon area_of_interest::get_floor() { return m_Floor; }

bool area_of_interest::is_floored(t_XYPoint pi_ReferencePoint) {
  return is_winding_number_nonzero(pi_ReferencePoint, m_Floor);
}

bool area_of_interest::is_winding_number_nonzero(t_XYPoint pi_ReferencePoint, t_Polygon i_PolygonPoints) {
  const size_t n = i_PolygonPoints.size();
  if (n == 0) return false;
  const t_XYPoint P = pi_ReferencePoint;
  // Starting from the last point makes the first pass test the closing edge.
  t_XYPoint A = i_PolygonPoints[n - 1];
  int32_t wn = 0;
  for (size_t i = 0; i < n; ++i) {
    const t_XYPoint B = i_PolygonPoints[i];
    // Twice the signed area of P, A, B: positive with P left of A->B. Formed
    // wide enough that coordinates from the settings, whatever their size,
    // cannot overflow; for image coordinates it is the 32-bit result.
    const int64_t ax = int64_t{A.x} - P.x, ay = int64_t{A.y} - P.y;
    const int64_t bx = int64_t{B.x} - P.x, by = int64_t{B.y} - P.y;
    const __int128 t = static_cast<__int128>(ax) * by - static_cast<__int128>(ay) * bx;
    // An edge counts when it crosses the height of P, with its lower y end included and its upper
    // one not, so a vertex shared by two edges is not counted twice and horizontal edges drop out.
    // For P = (5, 5) and the square (0, 0), (10, 0), (10, 10), (0, 10), only the edge at x = 10
    // counts: t is 50 and wn becomes 1.
    if (A.y <= P.y) {
      if (B.y > P.y && t > 0) ++wn;
    } else {
      if (B.y <= P.y && t < 0) --wn;
    }
    A = B;
  }
  // The sign gives the drawing direction and is ignored. A region wound twice has wn 2 or -2 and
  // is outside.
  return wn == 1 || wn == -1;
}

void area_of_interest::init() {}
