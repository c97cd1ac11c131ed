// The settings side of the HTTP endpoint: the settings document, applying a
// full set of settings, the single switches and the status queries.
#pragma once

#include <string>

class parameter_io {
 public:
  // Text of a status code; "Unknown default status" for unknown codes.
  static std::string status_to_string(int code);

  // Rebuild the polygons of g_AreaofInterest from g_DetectionParams: the
  // three beds with their flags and the floor outline; the three exclusion
  // areas with their flags.
  static void store_points_into_AOI();
  static void store_points_into_exclusions();
};
