/*
 * Turns a numeric status code into its display text through a fixed table that is built on the
 * first call.
 */
#include <map>

#include "settings/parameter_io.h"

std::string parameter_io::status_to_string(int code) {
  static const std::map<int, const char*> kTexts = {
      {50, "Unknown status"},
      {100, "Starting"},
      {200, "AI"},
      {300, "Stopped"},
      {400, "Data error"},
      {401, "AI error: Please restart application"},
      {402, "Locations error"},
      {403, "AOI error"},
      {405, "Findings error"},
      {406, "Events error"},
      {407, "3D calibration error"},
      {408, "EULA has not been accepted (if EULA is not shown, press Ctrl+F5)"},
      {500, "Patient not in bed, event active"},
      {501, "Occupancy event active"},
      {502, "Patient out of bed"},
      {503, "Fall detected"},
      {600, "Slow"},
      {700, "No connection error"},
  };
  // A code without an entry gets "Unknown default status", which differs from the "Unknown status"
  // of code 50, so the two can be told apart.
  auto it = kTexts.find(code);
  return it == kTexts.end() ? "Unknown default status" : it->second;
}
