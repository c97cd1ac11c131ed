/*
 * Builds the table of settings keys once and answers every question about a key or its value from
 * it. A request value goes from the lookup by key to settings_value_error, which picks the parser
 * for the key's kind, checks the range or the camera's list, and returns an empty text or the
 * refusal. The same entries are written out as JSON, so the limits shown to the page are the ones
 * enforced here. The parsers accept a whole text or nothing and do not depend on the locale.
 */
#include "settings/keys/settings_keys.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

SettingsKey flag(const std::string& key, const std::string& field, const std::string& label) {
  return {key, field, SettingsKind::Flag, 0, 0, "", label};
}

SettingsKey integer(const std::string& key, const std::string& field, double min, double max,
                    const std::string& unit, const std::string& label) {
  return {key, field, SettingsKind::Integer, min, max, unit, label};
}

SettingsKey number(const std::string& key, const std::string& field, double min, double max,
                   const std::string& unit, const std::string& label) {
  return {key, field, SettingsKind::Number, min, max, unit, label};
}

SettingsKey resolution(const std::string& key, const std::string& field, const std::string& label) {
  return {key, field, SettingsKind::Resolution, 0, 0, "", label};
}

// The corner keys PREFIX_X1, PREFIX_Y1 ... of an area: percentages of the
// frame, stored as pixels in entries 2(k - 1) and 2(k - 1) + 1 of field.
void corners(std::vector<SettingsKey>& t, const std::string& prefix, int points, const std::string& field,
             const std::string& what) {
  // Keys count points from 1 while the array starts at 0: FLR_X8 sets entry 2 * 7 = 14 and FLR_Y8
  // entry 15.
  for (int p = 1; p <= points; ++p) {
    const std::string n = std::to_string(p);
    t.push_back(integer(prefix + "_X" + n, field + "[" + std::to_string(2 * (p - 1)) + "]", 0, 100, "%",
                        what + " " + n + " across"));
    t.push_back(integer(prefix + "_Y" + n, field + "[" + std::to_string(2 * (p - 1) + 1) + "]", 0, 100, "%",
                        what + " " + n + " down"));
  }
}

// The order of the pushes is the order of the request and of the JSON, so moving a block moves
// every later key. The blocks add up to 10 + 3 * 9 + 1 + 16 + 3 * 9 + 8 + 2 + 1 = 92 entries.
std::vector<SettingsKey> make_table() {
  std::vector<SettingsKey> t = {
      number("SN", "CalibrationParams::f_Sensitivity", 0, 1, "", "Minimum person score"),
      flag("POB_ON", "DetectionParams::b_DetectPatientOutOfBed", "Out-of-bed detection"),
      flag("FP_ON", "DetectionParams::b_DetectFallenPersons", "Fall detection"),
      integer("POB_SECS", "DetectionParams::i_OutOfBedSeconds", 0, 86400, "s", "Out-of-bed seconds"),
      flag("DO", "CalibrationParams::b_DetectionOverlaysOn", "Findings on stream"),
      flag("AO", "CalibrationParams::b_AnonOverlaysOn", "Anonymized stream on"),
      resolution("SDO", "CalibrationParams::str_DetectionOverlay", "Findings stream"),
      resolution("SAO", "CalibrationParams::str_AnonOverlay", "Anonymized stream"),
      flag("SCM", "CalibrationParams::b_ShowCalibrationMarkers", "Calibration markers"),
      flag("WLC", "CalibrationParams::b_Wheelchairs", "Wheelchair users"),
  };
  for (int bed = 1; bed <= 3; ++bed) {
    const std::string n = std::to_string(bed);
    corners(t, "AOI" + n, 4, "DetectionParams::i_Detection" + n, "Bed " + n + " corner");
    t.push_back(flag("AOI" + n + "_ON", "DetectionParams::b_Detection" + n + "Active", "Watch bed " + n));
  }
  t.push_back(integer("FLR_CTRL", "DetectionParams::i_FloorControlPoints", 0, 8, "", "Floor outline points"));
  corners(t, "FLR", 8, "DetectionParams::i_Floor", "Floor point");
  for (int ex = 1; ex <= 3; ++ex) {
    const std::string n = std::to_string(ex);
    corners(t, "EX" + n, 4, "DetectionParams::i_Exclusion" + n, "Exclusion area " + n + " corner");
    t.push_back(flag("EX" + n + "_ON", "DetectionParams::b_Exclusion" + n + "Active", "Exclusion area " + n));
  }
  // The floor rectangle's corners P0 (red), P1 (green), P2 (blue), P3
  // (yellow), as fractions of the frame.
  const char* const colours[4] = {"red", "green", "blue", "yellow"};
  const char* const letters[4] = {"R", "G", "B", "Y"};
  // Corner p takes entries 2p and 2p + 1, so the yellow corner, p = 3, has XY at 6 and YY at 7.
  for (int p = 0; p < 4; ++p) {
    const std::string what = std::string("Rectangle corner ") + colours[p];
    const std::string field = "DetectionParams::i_FallCalibration[";
    t.push_back(number(std::string("X") + letters[p], field + std::to_string(2 * p) + "]", 0, 1, "", what + " across"));
    t.push_back(number(std::string("Y") + letters[p], field + std::to_string(2 * p + 1) + "]", 0, 1, "", what + " down"));
  }
  t.push_back(number("XM", "DetectionParams::f_WRectM", 0.1, 100, "m", "Rectangle width"));
  t.push_back(number("YM", "DetectionParams::f_HRectM", 0.1, 100, "m", "Rectangle depth"));
  t.push_back(flag("EULA", "InitialParams::b_EulaAccepted", "Licence agreement accepted"));
  return t;
}

bool all_digits(std::string_view s) {
  // Without this test the loop would accept an empty text, and "-" or "800x" would count as
  // numbers for the callers.
  if (s.empty()) return false;
  for (char c : s)
    if (!g_ascii_isdigit(c)) return false;
  return true;
}

// A decimal of 1 to 5 digits without a leading zero.
std::optional<unsigned> resolution_side(std::string_view s) {
  // Five digits give at most 99999, so the sum below cannot overflow an unsigned. Refusing a
  // leading zero also refuses "0" itself, which is why "0x0" is not a resolution.
  if (!all_digits(s) || s.size() > 5 || s[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A number as the messages and the JSON write it: 86400, 0.1, 1.
std::string number_text(double v) {
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  // Ten significant digits hide the binary remainder of 0.1, and %g drops trailing zeros. The GLib
  // call writes a point as the decimal sign in every locale, which JSON requires.
  g_ascii_formatd(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The refused value as the messages quote it: escaped, at most 40 characters.
std::string quoted(std::string_view text) {
  gchar* e = g_strescape(std::string(text).c_str(), nullptr);
  std::string out = e;
  g_free(e);
  // The cut comes after escaping, so it counts escaped characters: a double quote in the value
  // uses up two of the 40. g_strescape leaves plain ASCII, so no multi-byte character can be split
  // here.
  if (out.size() > 40) out = out.substr(0, 40) + "...";
  return "\"" + out + "\"";
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

const char* kind_name(SettingsKind k) {
  switch (k) {
    case SettingsKind::Flag:
      return "flag";
    case SettingsKind::Integer:
      return "integer";
    case SettingsKind::Number:
      return "number";
    case SettingsKind::Resolution:
      return "resolution";
  }
  return "";
}

}  // namespace

// The table is built on the first call and stays unchanged until the program ends, so references
// to it and the pointers from find_settings_key remain valid. The static local also makes a first
// call from several threads build it just once.
const std::vector<SettingsKey>& settings_keys() {
  static const std::vector<SettingsKey> table = make_table();
  return table;
}

// A linear search with an exact, case-sensitive comparison: "sn" does not find "SN".
const SettingsKey* find_settings_key(std::string_view key) {
  for (const SettingsKey& k : settings_keys())
    if (k.key == key) return &k;
  return nullptr;
}

std::optional<StreamResolution> parse_resolution(std::string_view text) {
  // Splitting at the first "x" is enough: in "800x450x2" the second one lands in the right half,
  // "450x2", which then fails as a number.
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = resolution_side(text.substr(0, x));
  const auto h = resolution_side(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return StreamResolution{*w, *h};
}

// These two texts need a test of their own because parse_resolution refuses both, so callers ask
// this first.
bool names_no_stream(std::string_view text) { return text == "0" || text == "0x0"; }

std::vector<std::string> split_resolutions(std::string_view csv) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the loop also ends cleanly after a trailing comma: for
  // "800x450," the start reaches 8, the size, finds an empty entry and drops it. Blanks around an
  // entry are kept.
  while (start <= csv.size()) {
    size_t comma = csv.find(',', start);
    if (comma == std::string_view::npos) comma = csv.size();
    if (comma > start) out.emplace_back(csv.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  // This refuses "", "-", "+5" and "12abc" before the conversion, so what from_chars can still
  // report is a number too large for 64 bits.
  if (!all_digits(digits)) return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal_number(std::string_view text) {
  size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one. The result counts
  // before the point and in the exponent, so ".5" and "1e" are refused.
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && g_ascii_isdigit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digits()) return std::nullopt;
  // "100." is how the settings document prints a value of 100 in its four
  // characters: the digits after the point may be left out.
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!digits()) return std::nullopt;
  }
  // Anything left over makes the text invalid: "0,5" and "0x1p-2" both stop after the first 0.
  if (i != text.size()) return std::nullopt;
  // The copy supplies the terminating null that a string_view need not have. An exponent that is
  // too large, as in "1e999", converts to infinity and is refused below.
  const double v = g_ascii_strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string settings_value_error(const SettingsKey& key, std::string_view text,
                                 const std::vector<std::string>* resolutions) {
  const std::string got = " (got " + quoted(text) + ")";
  const std::string range = " from " + number_text(key.min) + " to " + number_text(key.max);
  switch (key.kind) {
    case SettingsKind::Flag:
      if (text == "0" || text == "1") return "";
      return key.key + ": must be 0 or 1" + got;
    case SettingsKind::Integer: {
      const auto v = parse_whole_number(text);
      // The limits are inclusive, and the comparison is made as double because the table holds
      // them that way: POB_SECS takes 86400 and refuses 86401.
      if (v && static_cast<double>(*v) >= key.min && static_cast<double>(*v) <= key.max) return "";
      return key.key + ": must be a whole number" + range + got;
    }
    case SettingsKind::Number: {
      const auto v = parse_decimal_number(text);
      if (v && *v >= key.min && *v <= key.max) return "";
      return key.key + ": must be a number" + range + got;
    }
    case SettingsKind::Resolution: {
      if (names_no_stream(text)) return "";
      if (!resolutions) {
        if (parse_resolution(text)) return "";
        return key.key + ": must be a resolution WIDTHxHEIGHT, or 0 for none" + got;
      }
      std::string list;
      for (const std::string& r : *resolutions) {
        // Being on the camera's list is not enough, the entry must also be well formed. The
        // choices in the JSON are filtered by the same parser, so the page is offered just what
        // passes here.
        if (r == text && parse_resolution(r)) return "";
        list += (list.empty() ? "" : ", ") + r;
      }
      if (list.empty()) return key.key + ": must be 0 (none): the camera offers no stream resolutions" + got;
      return key.key + ": must be one of the camera's resolutions " + list + ", or 0 for none" + got;
    }
  }
  return "";
}

std::string settings_missing_error(const SettingsKey& key) { return key.key + ": missing from the request"; }

std::string settings_keys_json(const std::vector<std::string>& resolutions) {
  std::string out = "{\"keys\":[\n";
  bool first = true;
  for (const SettingsKey& k : settings_keys()) {
    if (!first) out += ",\n";
    first = false;
    out += "{\"key\":";
    json_string(out, k.key);
    out += ",\"kind\":";
    json_string(out, kind_name(k.kind));
    // The members depend on the kind: numbers carry min, max and unit, resolutions carry choices,
    // and flags neither.
    if (k.kind == SettingsKind::Integer || k.kind == SettingsKind::Number) {
      out += ",\"min\":" + number_text(k.min) + ",\"max\":" + number_text(k.max) + ",\"unit\":";
      json_string(out, k.unit);
    } else if (k.kind == SettingsKind::Resolution) {
      out += ",\"choices\":[";
      bool first_choice = true;
      for (const std::string& r : resolutions) {
        // A separate first_choice flag places the commas, because a skipped entry may be the first
        // of the list.
        if (!parse_resolution(r)) continue;
        if (!first_choice) out += ",";
        first_choice = false;
        json_string(out, r);
      }
      out += "]";
    }
    out += ",\"label\":";
    json_string(out, k.label);
    out += "}";
  }
  out += "\n]}\n";
  return out;
}
