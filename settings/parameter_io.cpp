// The settings exchange with the web page: the settings document, applying a
// full set of settings, the single switches and the status queries.
#include "settings/parameter_io.h"

#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "analysis/areas/area_of_interest.h"
#include "app/state/app_state.h"
#include "settings/parameter_controller.h"
#include "settings/keys/settings_keys.h"
#include "video/camera_resolutions.h"

namespace {

// ---- conversions between the page's fractions and frame pixels ---------------

int frame_size(bool x) { return x ? g_StreamWidth : g_StreamHeight; }

// Entry k of a point array: even entries are x, odd entries y.
//
// The page sends back what the document showed, so each pair of conversions
// must give back the value it started from; otherwise every save would move
// the corners a little further toward the top left. Pixels are stored from
// percentages by truncation, so the document rounds to the nearest percent;
// the document's six decimals of a fraction are rounded to the nearest pixel.
int percent_to_pixel(int percent, int k) { return percent * frame_size(k % 2 == 0) / 100; }
// Rounds to the nearest percent to undo the truncation in percent_to_pixel. With a width of 1280,
// 33 percent is stored as 422 pixels; 42200 / 1280 would truncate to 32, but adding 640 first
// gives 33 again. Truncation loses less than one pixel, which stays below half a percent for sizes
// of 200 and more.
int pixel_to_percent(int pixel, int k) {
  const int size = frame_size(k % 2 == 0);
  // Without a known frame size there is nothing to divide by, and the corner is shown as 0.
  if (size <= 0) return 0;
  // Integer division cuts toward zero, so a negative pixel is rounded as its positive mirror and
  // negated afterwards: -422 gives -33, as 422 gives 33.
  return pixel >= 0 ? (pixel * 100 + size / 2) / size : -((-pixel * 100 + size / 2) / size);
}
// Rounding matters because the fraction arrives with six decimals. With a height of 720, pixel 95
// is shown as 0.131944, which multiplies back to 94.99968; truncation would store 94.
int fraction_to_pixel(float fraction, int k) {
  return static_cast<int>(std::lround(fraction * static_cast<float>(frame_size(k % 2 == 0))));
}
// The inverse of fraction_to_pixel; an unknown frame size gives 0 instead of a division by zero.
float pixel_to_fraction(int pixel, int k) {
  const int size = frame_size(k % 2 == 0);
  return size > 0 ? static_cast<float>(pixel) / static_cast<float>(size) : 0.0f;
}

// The separate declaration carries the format attribute, which GCC does not accept at this place
// on a definition; with it the compiler checks the arguments against the format.
std::string printf_text(const char* format, ...) G_GNUC_PRINTF(1, 2);
std::string printf_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  gchar* text = g_strdup_vprintf(format, ap);
  va_end(ap);
  std::string out = text;
  g_free(text);
  return out;
}

// The first four characters of the value printed with six decimals.
std::string first4(float value) { return printf_text("%f", static_cast<double>(value)).substr(0, 4); }
// Writes the form that get_bool reads back, where "1" is the one text that means true.
std::string flag(bool value) { return value ? "1" : "0"; }

// The value is escaped, so an ampersand or angle bracket in it cannot break the document. The name
// goes in unchanged and has to be a valid tag name already.
void element(std::string& doc, const std::string& name, const std::string& value) {
  gchar* escaped = g_markup_escape_text(value.c_str(), -1);
  doc += "<" + name + ">" + escaped + "</" + name + ">";
  g_free(escaped);
}

// ---- checking a request before anything of it is applied -------------------------

// The first refused or missing key of the request, as the message naming the
// key and its rule; empty when every key of the table is present and good.
std::string first_refusal(GHashTable* params) {
  std::optional<std::vector<std::string>> offered;  // asked of the camera once, when needed
  // The order of the table decides which problem is reported when a request has several. A null
  // request counts as one in which every key is missing.
  for (const SettingsKey& key : settings_keys()) {
    const char* v = params ? static_cast<const char*>(g_hash_table_lookup(params, key.key.c_str())) : nullptr;
    if (!v) return settings_missing_error(key);
    // The list is fetched at the first resolution key that is present and reused for later ones; a
    // request refused before that point never asks for it.
    if (key.kind == SettingsKind::Resolution && !offered)
      offered = split_resolutions(parameter_io::CameraResolutionsAsCsv());
    std::string why = settings_value_error(key, v, offered ? &*offered : nullptr);
    if (!why.empty()) return why;
  }
  return "";
}

// Corner names count from 1 and the array from 0: "_X3" and "_Y3" go to entries 4 and 5. The
// target needs room for twice the number of points, and a missing key throws out of get_int, with
// the earlier corners already written.
void read_corners(GHashTable* params, const std::string& prefix, int points, int* target) {
  for (int p = 1; p <= points; ++p) {
    const int k = 2 * (p - 1);
    target[k] = percent_to_pixel(parameter_io::get_int(params, prefix + "_X" + std::to_string(p)), k);
    target[k + 1] = percent_to_pixel(parameter_io::get_int(params, prefix + "_Y" + std::to_string(p)), k + 1);
  }
}

void read_floor(GHashTable* params, DetectionParams& d) {
  d.i_FloorControlPoints = parameter_io::get_int(params, "FLR_CTRL");
  // All eight corners are read whatever the number of control points is, so i_Floor is replaced
  // completely.
  read_corners(params, "FLR", 8, d.i_Floor);
}

// Unlike the area and floor corners, the calibration points arrive as fractions of the frame, not
// as whole percentages. On a width of 1280 one percent is 12.8 pixels, too coarse to give a point
// back exactly.
void read_calibration(GHashTable* params, DetectionParams& d) {
  // The keys alternate x and y because fraction_to_pixel picks width or height from the parity of
  // k; another order would scale points by the wrong side.
  static const char* const kCalibrationKeys[8] = {"XR", "YR", "XG", "YG", "XB", "YB", "XY", "YY"};
  for (int k = 0; k < 8; ++k)
    d.i_FallCalibration[k] = fraction_to_pixel(parameter_io::get_float(params, kCalibrationKeys[k]), k);
  d.f_WRectM = parameter_io::get_float(params, "XM");
  d.f_HRectM = parameter_io::get_float(params, "YM");
}

// The returned text still belongs to the table, so it is valid only as long as its entry is. A
// missing key and a null table both throw, which spares the get functions a null check.
const char* lookup(GHashTable* params, const std::string& key) {
  const char* v = params ? static_cast<const char*>(g_hash_table_lookup(params, key.c_str())) : nullptr;
  if (!v) throw parameter_error("set_parameters: missing parameter " + key);
  return v;
}

}  // namespace

// ---- request values -------------------------------------------------------------------

std::string parameter_io::get_string(GHashTable* params, const std::string& key) { return lookup(params, key); }

// Text without digits gives 0 and trailing characters are ignored, so the rules for a value have
// to be checked before this conversion.
int parameter_io::get_int(GHashTable* params, const std::string& key) {
  const char* v = lookup(params, key);
  errno = 0;
  const long n = strtol(v, nullptr, 10);
  // Where long is wider than int, a plain cast would change the number; "5000000000" becomes
  // INT_MAX instead. strtol itself stops at the limits of long, so even longer numbers end up here
  // too.
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

float parameter_io::get_float(GHashTable* params, const std::string& key) {
  return static_cast<float>(atof(lookup(params, key)));
}

// Everything except the exact text "1" is false, including "true".
bool parameter_io::get_bool(GHashTable* params, const std::string& key) {
  return strcmp(lookup(params, key), "1") == 0;
}

// ---- reply helpers -----------------------------------------------------------------------

void parameter_io::output_to_front_end(GDataOutputStream* op_stream, const gchar* format, ...) {
  va_list ap;
  va_start(ap, format);
  gchar* text = g_strdup_vprintf(format, ap);
  va_end(ap);
  // The text is formatted completely before it is sent, and the stream gets it without a
  // terminating zero or line end.
  g_data_output_stream_put_string(op_stream, text, nullptr, nullptr);
  g_free(text);
}

std::string parameter_io::CameraResolutionsAsCsv() { return getCamerasResolutionsAsCsv(); }

int parameter_io::get_status_code(GDataOutputStream* op_stream) {
  output_to_front_end(op_stream, "%d", g_StatusCode);
  return 0;
}

// Both status queries read the same g_StatusCode, this one as text and get_status_code as the
// number.
int parameter_io::get_status_string(GDataOutputStream* op_stream) {
  output_to_front_end(op_stream, "%s", status_to_string(g_StatusCode).c_str());
  return 0;
}

int parameter_io::get_execution_time(GDataOutputStream* op_stream) {
  output_to_front_end(op_stream, "%d", g_ExecutionTime);
  return 0;
}

int parameter_io::get_is_portrait(GDataOutputStream* op_stream) {
  output_to_front_end(op_stream, "%d", g_IsPortrait ? 1 : 0);
  return 0;
}

// ---- the settings document -------------------------------------------------------------

int parameter_io::get_parameters(GDataOutputStream* op_stream) {
  // The references point at the records in effect, so the document shows what is applied now,
  // without a read of the parameter service.
  const CalibrationParams& c = g_CalibrationParams;
  const DetectionParams& d = g_DetectionParams;
  std::string doc = "<app>";
  // The text is cut, not rounded: 0.37 prints as 0.370000 and is shown as 0.37, while 12.75 is
  // shown as 12.7. get_precise_parameters supplies the full value.
  element(doc, "Sensitivity", first4(c.f_Sensitivity));
  element(doc, "PatientOutOfBed_Active", flag(d.b_DetectPatientOutOfBed));
  element(doc, "PatientOutOfBed_Secs", std::to_string(d.i_OutOfBedSeconds));
  element(doc, "FallenPersons_Active", flag(d.b_DetectFallenPersons));
  element(doc, "ShowCalibrationMarkers", flag(c.b_ShowCalibrationMarkers));
  element(doc, "Wheelchairs", flag(c.b_Wheelchairs));
  element(doc, "DetectionOverlaysOn", flag(c.b_DetectionOverlaysOn));
  element(doc, "AnonOverlaysOn", flag(c.b_AnonOverlaysOn));
  element(doc, "SelectedDetectionOverlay", c.str_DetectionOverlay);
  element(doc, "SelectedAnonOverlay", c.str_AnonOverlay);
  element(doc, "CamsResAsCsv", CameraResolutionsAsCsv());
  // Elements are numbered by array entry from 0, while the request names corners from 1:
  // Detection1_2 is the value that comes back as AOI1_X2.
  auto area = [&doc](const std::string& name, const int* points, bool active) {
    for (int k = 0; k < 8; ++k) element(doc, name + "_" + std::to_string(k), std::to_string(pixel_to_percent(points[k], k)));
    element(doc, name + "_Active", flag(active));
  };
  area("Detection1", d.i_Detection1, d.b_Detection1Active);
  area("Detection2", d.i_Detection2, d.b_Detection2Active);
  area("Detection3", d.i_Detection3, d.b_Detection3Active);
  area("Exclusion1", d.i_Exclusion1, d.b_Exclusion1Active);
  area("Exclusion2", d.i_Exclusion2, d.b_Exclusion2Active);
  area("Exclusion3", d.i_Exclusion3, d.b_Exclusion3Active);
  element(doc, "FloorControlPoints", std::to_string(d.i_FloorControlPoints));
  // All sixteen entries are written whatever FloorControlPoints says, matching read_floor, which
  // expects all eight corners back.
  for (int k = 0; k < 16; ++k) element(doc, "Floor_" + std::to_string(k), std::to_string(pixel_to_percent(d.i_Floor[k], k)));
  // The six decimals are what fraction_to_pixel counts on when it rounds to the nearest pixel.
  for (int k = 0; k < 8; ++k)
    element(doc, "FallCalibration_" + std::to_string(k),
            printf_text("%f", static_cast<double>(pixel_to_fraction(d.i_FallCalibration[k], k))));
  element(doc, "HRectM", first4(d.f_HRectM));
  element(doc, "WRectM", first4(d.f_WRectM));
  element(doc, "Eula", flag(g_InitialParams.b_EulaAccepted));
  doc += "</app>";
  // The document is passed as plain text and not as a format, so a percent sign in a value stays
  // as it is.
  g_data_output_stream_put_string(op_stream, doc.c_str(), nullptr, nullptr);
  return 0;
}

namespace {

// The shortest text that reads back as value ("12.75", "1.375", "100").
std::string shortest_text(float value) {
  char text[32];
  // to_chars writes no terminating zero, so the string is built from the range up to end.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : first4(value);
}

}  // namespace

// Complements the settings document, which shows these three numbers in four characters only. The
// names are those of the request, so XM carries the width and YM the height.
int parameter_io::get_precise_parameters(GDataOutputStream* op_stream) {
  const std::string json = "{\"SN\":\"" + shortest_text(g_CalibrationParams.f_Sensitivity) + "\",\"XM\":\"" +
                           shortest_text(g_DetectionParams.f_WRectM) + "\",\"YM\":\"" +
                           shortest_text(g_DetectionParams.f_HRectM) + "\"}";
  g_data_output_stream_put_string(op_stream, json.c_str(), nullptr, nullptr);
  return 0;
}

// ---- applying a full set of settings -----------------------------------------------------

std::string parameter_io::check_parameters(GHashTable* ip_Params) { return first_refusal(ip_Params); }

// Turns the records back into a request table and runs it through first_refusal, so a change made
// inside the program meets the same rules as one sent by the page. The result is empty when
// nothing is refused.
std::string parameter_io::check_settings(const SettingsChange& change) {
  const CalibrationParams& c = change.calibration;
  const DetectionParams& d = change.detection;
  // The table owns its keys and values and releases them with g_free, which is why put hands it
  // duplicates of both.
  GHashTable* r = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  auto put = [r](const std::string& key, const std::string& value) {
    g_hash_table_replace(r, g_strdup(key.c_str()), g_strdup(value.c_str()));
  };
  // g_ascii_formatd writes a decimal point in every locale, and nine significant digits are enough
  // to identify any float exactly.
  auto number = [](double v) {
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    return std::string(g_ascii_formatd(buf, sizeof buf, "%.9g", v));
  };
  // The reverse of read_corners, with the same numbering: entries 4 and 5 become "_X3" and "_Y3",
  // in percent.
  auto corners = [&](const std::string& prefix, int points, const int* pixels) {
    for (int p = 1; p <= points; ++p) {
      const int k = 2 * (p - 1);
      put(prefix + "_X" + std::to_string(p), std::to_string(pixel_to_percent(pixels[k], k)));
      put(prefix + "_Y" + std::to_string(p), std::to_string(pixel_to_percent(pixels[k + 1], k + 1)));
    }
  };
  put("SN", number(c.f_Sensitivity));
  put("POB_ON", flag(d.b_DetectPatientOutOfBed));
  put("FP_ON", flag(d.b_DetectFallenPersons));
  put("POB_SECS", std::to_string(d.i_OutOfBedSeconds));
  put("DO", flag(c.b_DetectionOverlaysOn));
  put("AO", flag(c.b_AnonOverlaysOn));
  put("SDO", c.str_DetectionOverlay);
  put("SAO", c.str_AnonOverlay);
  put("SCM", flag(c.b_ShowCalibrationMarkers));
  put("WLC", flag(c.b_Wheelchairs));
  // The three arrays of areas and the flags beside them share one index, so entry 0 supplies both
  // the corners of AOI1 and AOI1_ON.
  const int* beds[3] = {d.i_Detection1, d.i_Detection2, d.i_Detection3};
  const bool watched[3] = {d.b_Detection1Active, d.b_Detection2Active, d.b_Detection3Active};
  const int* exclusions[3] = {d.i_Exclusion1, d.i_Exclusion2, d.i_Exclusion3};
  const bool excluded[3] = {d.b_Exclusion1Active, d.b_Exclusion2Active, d.b_Exclusion3Active};
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    corners("AOI" + n, 4, beds[i]);
    put("AOI" + n + "_ON", flag(watched[i]));
    corners("EX" + n, 4, exclusions[i]);
    put("EX" + n + "_ON", flag(excluded[i]));
  }
  put("FLR_CTRL", std::to_string(d.i_FloorControlPoints));
  corners("FLR", 8, d.i_Floor);
  // The order has to match the list in read_calibration; a difference would check one point's
  // value under another point's key.
  static const char* const kCalibrationKeys[8] = {"XR", "YR", "XG", "YG", "XB", "YB", "XY", "YY"};
  for (int k = 0; k < 8; ++k) put(kCalibrationKeys[k], number(pixel_to_fraction(d.i_FallCalibration[k], k)));
  put("XM", number(d.f_WRectM));
  put("YM", number(d.f_HRectM));
  put("EULA", flag(change.initial.b_EulaAccepted));
  // The result is a string of its own, so it stays valid after the table and its texts are
  // released.
  const std::string why = first_refusal(r);
  g_hash_table_unref(r);
  return why;
}

int parameter_io::get_settings_keys(GDataOutputStream* op_stream) {
  // The resolutions go in with the key table, so the page receives them along with the rules for
  // the keys.
  const std::string json = settings_keys_json(split_resolutions(CameraResolutionsAsCsv()));
  g_data_output_stream_put_string(op_stream, json.c_str(), nullptr, nullptr);
  return 0;
}

namespace {

// The static is built on first use, so a listener can be set even during static initialisation.
// Until then both callbacks are empty, which change_settings tests before each call.
SettingsListener& listener() {
  static SettingsListener l;
  return l;
}

}  // namespace

void parameter_io::set_listener(SettingsListener l) { listener() = std::move(l); }

// Takes a complete request: one missing or refused key rejects all of it with a parameter_error,
// before any record is built.
int parameter_io::set_parameters(GHashTable* ip_Params) {
  // 1. The whole request is checked before anything of it is taken.
  const std::string refusal = check_parameters(ip_Params);
  if (!refusal.empty()) {
    syslog(LOG_ERR, "set_parameters: %s", refusal.c_str());
    throw parameter_error(refusal);
  }

  // 2. The new records, beside the ones in effect.
  CalibrationParams c = g_CalibrationParams;
  // Starting from copies keeps the fields that no request key carries, such as i_MaxDisappeared
  // and the model file names; default records would reset them on each save.
  DetectionParams d = g_DetectionParams;
  InitialParams initial = g_InitialParams;
  c.f_Sensitivity = get_float(ip_Params, "SN");
  d.b_DetectPatientOutOfBed = get_bool(ip_Params, "POB_ON");
  d.b_DetectFallenPersons = get_bool(ip_Params, "FP_ON");
  d.i_OutOfBedSeconds = get_int(ip_Params, "POB_SECS");
  c.b_DetectionOverlaysOn = get_bool(ip_Params, "DO");
  c.b_AnonOverlaysOn = get_bool(ip_Params, "AO");
  c.str_DetectionOverlay = get_string(ip_Params, "SDO");
  c.str_AnonOverlay = get_string(ip_Params, "SAO");
  c.b_ShowCalibrationMarkers = get_bool(ip_Params, "SCM");
  c.b_Wheelchairs = get_bool(ip_Params, "WLC");
  // The corners are replaced even when the area is switched off, so its shape is kept for when it
  // is switched on again.
  read_corners(ip_Params, "AOI1", 4, d.i_Detection1);
  d.b_Detection1Active = get_bool(ip_Params, "AOI1_ON");
  read_corners(ip_Params, "AOI2", 4, d.i_Detection2);
  d.b_Detection2Active = get_bool(ip_Params, "AOI2_ON");
  read_corners(ip_Params, "AOI3", 4, d.i_Detection3);
  d.b_Detection3Active = get_bool(ip_Params, "AOI3_ON");
  read_floor(ip_Params, d);
  read_corners(ip_Params, "EX1", 4, d.i_Exclusion1);
  d.b_Exclusion1Active = get_bool(ip_Params, "EX1_ON");
  read_corners(ip_Params, "EX2", 4, d.i_Exclusion2);
  d.b_Exclusion2Active = get_bool(ip_Params, "EX2_ON");
  read_corners(ip_Params, "EX3", 4, d.i_Exclusion3);
  d.b_Exclusion3Active = get_bool(ip_Params, "EX3_ON");
  read_calibration(ip_Params, d);
  initial.b_EulaAccepted = get_bool(ip_Params, "EULA");

  // 3. Checked, stored and put into effect as every change is.
  change_settings({c, d, initial});
  // Reached only after the change was stored and applied; a refusal or a failed store leaves as an
  // exception.
  return 0;
}

// Returns copies, so a caller can edit the result freely; nothing takes effect until it is passed
// to change_settings.
SettingsChange parameter_io::current_settings() { return {g_CalibrationParams, g_DetectionParams, g_InitialParams}; }

// Full requests and single switches both end here. The order is check, store, apply: a refusal
// throws parameter_error and a failed store parameter_store_error, and in both cases the apply
// step is not reached.
void parameter_io::change_settings(const SettingsChange& change) {
  // 1. The records as the page would send them back, then what the
  // application cannot take (a floor rectangle that cannot be calibrated:
  // the floor model in effect stays).
  std::string refused = check_settings(change);
  if (!refused.empty()) syslog(LOG_ERR, "change_settings: %s", refused.c_str());
  // The listener is asked only about a change that passed the key rules. It answers with a reason
  // or an empty text, and without an accept callback the change counts as accepted.
  if (refused.empty() && listener().accept) refused = listener().accept(change);
  if (!refused.empty()) throw parameter_error(refused);

  // 2. Stored as one: all of it, or nothing (the settings in effect stay).
  std::string why;
  // Storing comes before applying, so settings that could not be stored never take effect only to
  // vanish at the next start.
  if (!g_ParameterController.save_all(change.calibration, change.detection, change.initial, why)) {
    syslog(LOG_ERR, "change_settings: the settings were not stored: %s", why.c_str());
    throw parameter_store_error("The settings were not stored, the previous ones stay in effect: " + why);
  }

  // 3. Put into effect by the application.
  if (listener().apply) {
    // With an apply callback the records in effect are not assigned here. The callback has to
    // update them, since get_parameters and current_settings read those globals.
    listener().apply(change);
  } else {
    g_CalibrationParams = change.calibration;
    g_DetectionParams = change.detection;
    g_InitialParams = change.initial;
  }
}

// Needs only the floor and calibration keys, so a request without the other settings is enough.
// The result is a record for the caller; nothing is stored or put into effect.
DetectionParams parameter_io::floor_of_request(GHashTable* ip_Params) {
  std::vector<std::string> keys = {"XR", "YR", "XG", "YG", "XB", "YB", "XY", "YY", "XM", "YM", "FLR_CTRL"};
  for (int p = 1; p <= 8; ++p) {
    keys.push_back("FLR_X" + std::to_string(p));
    keys.push_back("FLR_Y" + std::to_string(p));
  }
  for (const std::string& name : keys) {
    const SettingsKey* key = find_settings_key(name);
    const char* v = ip_Params ? static_cast<const char*>(g_hash_table_lookup(ip_Params, name.c_str())) : nullptr;
    // A name the table does not list has no rule to check; if the request lacks it as well, the
    // reads below throw.
    if (!key) continue;
    if (!v) throw parameter_error(settings_missing_error(*key));
    const std::string why = settings_value_error(*key, v, nullptr);
    if (!why.empty()) throw parameter_error(why);
  }
  // The areas and switches come from the record in effect; only the floor and calibration fields
  // are replaced.
  DetectionParams d = g_DetectionParams;
  read_floor(ip_Params, d);
  read_calibration(ip_Params, d);
  return d;
}

// ---- the single switches --------------------------------------------------------------

namespace {

// The settings in effect with one switch of the detection record set, as
// a change.
void change_switch(bool DetectionParams::*field, bool value) {
  // The whole set is sent through change_settings and not just the switch, so a refusal can
  // concern a different setting than the one being switched.
  SettingsChange change = parameter_io::current_settings();
  change.detection.*field = value;
  try {
    parameter_io::change_settings(change);
  } catch (const parameter_store_error&) {
    // Replaces the detailed message, which change_settings has already logged. A parameter_error
    // is not caught here and reaches the caller with its own text.
    throw parameter_store_error("The switch was not stored, it stays as it was (see the log)");
  }
}

}  // namespace

void parameter_io::enable_fall_detection(bool b_Enable) {
  change_switch(&DetectionParams::b_DetectFallenPersons, b_Enable);
}

void parameter_io::enable_out_of_bed_detection(bool b_Enable) {
  change_switch(&DetectionParams::b_DetectPatientOutOfBed, b_Enable);
}

void parameter_io::enable_bed(int i_Bed, bool b_Enable) {
  // Pointers to members let one function serve all three beds; bed 1 is entry 0.
  static constexpr bool DetectionParams::*kBeds[3] = {
      &DetectionParams::b_Detection1Active, &DetectionParams::b_Detection2Active, &DetectionParams::b_Detection3Active};
  // A bed number outside 1 to 3 is ignored without an error, before it can index past the table:
  // bed 0 would give entry -1.
  if (i_Bed < 1 || i_Bed > 3) return;
  change_switch(kBeds[i_Bed - 1], b_Enable);
}
