/*
 * Moves the calibration, detection and initial records to and from the camera's parameter service,
 * where each field is a named text. init_controller opens the service and creates parameters, so
 * it has to run before anything is loaded or saved. Loading reads each text through read_text,
 * decodes it and notes the first malformed one in m_storedValueError. Saving encodes the fields
 * and writes them between a begin and a commit; m_inGroup lets the single savers share one group
 * under save_all. Names and array positions of area points come from one helper, so loading and
 * saving agree.
 */
#include "settings/parameter_controller.h"

#include <syslog.h>

#include <cmath>
#include <cstdlib>

#include "app/state/app_state.h"
#include "settings/keys/settings_keys.h"

// Constructed before main runs, and the constructor does not contact the service: the handle stays
// null until init_controller opens it.
parameter_controller g_ParameterController;

namespace {

// "Detection21y", "Exclusion32x", "FallCalibration2y", "Floor5x": area
// number (when there is one), point number, then x or y.
std::string point_name(const char* base, int area, int point, char axis) {
  std::string s = base;
  if (area > 0) s += std::to_string(area);
  s += std::to_string(point);
  s += axis;
  return s;
}

// Calls f twice per point, with the stored name and the matching index in a flat x, y array. For
// area 3 of "Exclusion", point 2 gives "Exclusion32x" with 4 and "Exclusion32y" with 5.
template <typename F>
void for_points(const char* base, int area, int points, F f) {
  for (int p = 0; p < points; ++p) {
    f(point_name(base, area, p, 'x'), 2 * p);
    f(point_name(base, area, p, 'y'), 2 * p + 1);
  }
}

}  // namespace

parameter_controller::parameter_controller() : m_Parameter(nullptr), m_rotation(0) {}

// Runs sets between begin and commit and reports whether both succeeded. If begin fails, sets does
// not run and nothing is written. A single set that fails inside is logged by its setter and does
// not change the result returned here.
template <typename Sets>
bool parameter_controller::grouped(const char* caller, Sets sets, std::string* error) {
  // Reached when save_all calls a single saver: the group is already open, so a second begin or an
  // early commit would break up the joint save.
  if (m_inGroup) {
    sets();
    return true;  // the open group's commit decides
  }
  GError* e = nullptr;
  if (!cam_param_begin(m_Parameter, &e)) {
    syslog(LOG_EMERG, "%s: Failed to save: %s", caller, e ? e->message : "");
    // The message is copied before g_clear_error frees it. The error may be null, and then a fixed
    // text stands in so that the caller still gets a reason.
    if (error) *error = e ? e->message : "no parameter service";
    g_clear_error(&e);
    return false;
  }
  m_inGroup = true;
  sets();
  // Cleared before the commit, so that after a failed commit the next save opens its own group
  // instead of joining one that has ended.
  m_inGroup = false;
  if (!cam_param_commit(m_Parameter, &e)) {
    syslog(LOG_EMERG, "%s: Failed to save: %s", caller, e ? e->message : "");
    if (error) *error = e ? e->message : "not stored";
    g_clear_error(&e);
    return false;
  }
  return true;
}

// The three savers find the group open, so their writes go into one commit and their own results,
// TRUE in that case, can be ignored. error is written only on failure.
bool parameter_controller::save_all(const CalibrationParams& calibration, const DetectionParams& detection,
                                    const InitialParams& initial, std::string& error) {
  return grouped(
      "save_all",
      [&] {
        save_calibration(calibration);
        save_detection(detection);
        save_initial_params(initial);
      },
      &error);
}

parameter_controller::~parameter_controller() { cam_param_free(m_Parameter); }

std::string parameter_controller::encode_uint(guint value) { return std::to_string(value); }

// %f keeps six decimals, so 1.37f is stored as "1.370000" and anything below half a millionth as
// zero. The largest float has 39 digits before the point, which fits the buffer.
std::string parameter_controller::encode_float(gfloat value) {
  char buf[64];
  snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
  return buf;
}

std::string parameter_controller::encode_bool(bool value) { return value ? "true" : "false"; }

// Takes the leading digits and ignores the rest: "12abc" gives 12 and "abc" gives 0. The getter
// notes such texts; this function does not report them.
gint parameter_controller::decode_int(const char* text) {
  return static_cast<gint>(strtol(text, nullptr, 10));
}

gfloat parameter_controller::decode_float(const char* text) { return static_cast<gfloat>(atof(text)); }

// Only the exact text "true" counts. "0", "1" and "TRUE" all give false.
bool parameter_controller::decode_bool(const char* text) { return g_strcmp0(text, "true") == 0; }

void parameter_controller::init_controller(std::string s_AppName) {
  GError* error = nullptr;
  // The note belongs to the values of the previous opening, and note_malformed would keep it and
  // ignore later ones if it stayed.
  m_storedValueError.clear();
  cam_param_free(m_Parameter);  // a second start-up in one process opens anew
  m_Parameter = cam_param_new(s_AppName.c_str(), &error);
  if (!m_Parameter) {
    syslog(LOG_EMERG, "%s: Error Initializng Parameter of %s", "init_controller", s_AppName.c_str());
    if (error) {
      syslog(LOG_EMERG, "%s: %s", "init_controller", error->message);
      g_clear_error(&error);
    }
  }
  add_parameter("Sensitivity");
  add_parameter("MaxDisappeared");
  // Needs the handle opened above, since the rotation is read through it. It is read once here and
  // kept in m_rotation.
  m_rotation = find_rotation_parameter(s_AppName);
  for (const char* name : {"DetectPatientOutOfBed", "DetectFallenPersons", "OutOfBedSeconds", "Exclusion1Active",
                           "Exclusion2Active", "Exclusion3Active"})
    add_parameter(name);
  // Creates "Exclusion10x" to "Exclusion33y", eight names per area and 24 in all. The index that
  // for_points passes along is not needed for creating.
  for (int area = 1; area <= 3; ++area)
    for_points("Exclusion", area, 4, [&](const std::string& n, int) { add_parameter(n); });
  for_points("FallCalibration", 0, 4, [&](const std::string& n, int) { add_parameter(n); });
  for (const char* name : {"HRectM", "WRectM", "DetectionOverlaysOn", "AnonOverlaysOn", "SelectedDetectionOverlay",
                           "SelectedAnonOverlay", "ShowCalibrationMarkers", "Wheelchairs", "EulaAccepted",
                           "FloorControlPoints"})
    add_parameter(name);
  // All eight floor points are created, whatever number of control points is in use.
  for_points("Floor", 0, 8, [&](const std::string& n, int) { add_parameter(n); });
}

void parameter_controller::add_parameter(std::string name) {
  GError* error = nullptr;
  // A new parameter starts as the text "0", which reads as 0, 0.0 or false and which the getters
  // do not note as malformed.
  if (cam_param_add(m_Parameter, name.c_str(), "0", nullptr, &error)) return;
  // A parameter that has been added already is expected and passes silently; other errors are
  // logged.
  if (error && !(error->domain == CAM_PARAM_ERROR && error->code == CAM_PARAM_ADDED_ERROR))
    syslog(LOG_ERR, "%s: Failed to add parameter %s. Error: %s", "add_parameter", name.c_str(), error->message);
  g_clear_error(&error);
}

// A failure is logged and not returned, so callers cannot see it. The same holds for the other
// setters.
void parameter_controller::set_guint_parameter(std::string name, guint value) {
  GError* error = nullptr;
  if (!cam_param_set(m_Parameter, name.c_str(), encode_uint(value).c_str(), TRUE, &error))
    syslog(LOG_EMERG, "%s: Failed to save %s", "set_guint_parameter", name.c_str());
  g_clear_error(&error);
}

void parameter_controller::set_gfloat_parameter(std::string name, gfloat value) {
  GError* error = nullptr;
  // Kept in a variable so that the log line shows the text as it was stored, rounded to six
  // decimals, and not the float.
  std::string text = encode_float(value);
  if (!cam_param_set(m_Parameter, name.c_str(), text.c_str(), TRUE, &error))
    syslog(LOG_EMERG, "%s: Failed to save %s", "set_gfloat_parameter", name.c_str());
  else if (g_IsDevMode)
    syslog(LOG_INFO, "%s: %s saved with %s", "set_gfloat_parameter", name.c_str(), text.c_str());
  g_clear_error(&error);
}

void parameter_controller::set_boolean_parameter(std::string name, bool value) {
  GError* error = nullptr;
  std::string text = encode_bool(value);
  if (!cam_param_set(m_Parameter, name.c_str(), text.c_str(), TRUE, &error))
    syslog(LOG_EMERG, "%s Failed to save %s", "set_boolean_parameter", name.c_str());
  else if (g_IsDevMode)
    syslog(LOG_INFO, "%s: %s saved with %s", "set_boolean_parameter", name.c_str(), text.c_str());
  g_clear_error(&error);
}

void parameter_controller::set_string_parameter(std::string name, std::string value) {
  GError* error = nullptr;
  if (!cam_param_set(m_Parameter, name.c_str(), value.c_str(), TRUE, &error))
    syslog(LOG_EMERG, "%s: Failed to save %s", "set_string_parameter", name.c_str());
  g_clear_error(&error);
}

// The one place where stored parameters of the application are read as text. On failure it returns
// false and leaves out as it was; a null text from a successful read becomes empty. The service
// hands over an allocated string, which is freed on both ways out.
bool parameter_controller::read_text(const char* caller, const std::string& name, std::string& out,
                                     bool detailed_message) {
  GError* error = nullptr;
  gchar* text = nullptr;
  if (!cam_param_get(m_Parameter, name.c_str(), &text, &error)) {
    if (detailed_message)
      syslog(LOG_EMERG, "%s: failed to load %s -> %s", caller, name.c_str(), error ? error->message : "");
    else
      syslog(LOG_EMERG, "%s: Failed to get %s", caller, name.c_str());
    g_clear_error(&error);
    g_free(text);
    return false;
  }
  if (g_IsDevMode) syslog(LOG_INFO, "Retrieving %s: %s.", name.c_str(), text);
  out = text ? text : "";
  g_free(text);
  return true;
}

void parameter_controller::note_malformed(const std::string& name, const std::string& text, const char* rule) {
  // The first malformed value wins and is kept until init_controller clears it, so one message
  // points at one parameter even if many are wrong.
  if (!m_storedValueError.empty()) return;
  // The text is cut to 40 bytes before it is escaped, so the quoted part can come out longer than
  // 40. The "..." depends on the original length.
  gchar* escaped = g_strescape(text.substr(0, 40).c_str(), nullptr);
  m_storedValueError = name + ": must be " + rule + " (got \"" + escaped + (text.size() > 40 ? "..." : "") + "\")";
  g_free(escaped);
}

// A value that cannot be read yields 0, 0.0, false or the empty text; one
// that is not of its kind what the decoding gives, and it is noted.
gint parameter_controller::get_gint_parameter(std::string name) {
  std::string text;
  if (!read_text("get_gint_parameter", name, text, true)) return 0;
  // Integers are written through the unsigned form: 0 to 2147483647 survive.
  const auto n = parse_whole_number(text);
  // Noting does not replace the value: "-5" is noted and still returned as -5. A negative field
  // saved through the unsigned form also ends up here, since -1 is stored as "4294967295".
  if (!n || *n < 0 || *n > G_MAXINT32) note_malformed(name, text, "a whole number from 0 to 2147483647");
  return decode_int(text.c_str());
}

gfloat parameter_controller::get_gfloat_parameter(std::string name) {
  std::string text;
  if (!read_text("get_gfloat_parameter", name, text, false)) return 0.0f;
  const auto x = parse_decimal_number(text);
  // The second test is on the float: "1e39" is finite as a double but beyond the range of a float,
  // whose largest value is about 3.4e38.
  if (!x || !std::isfinite(static_cast<float>(*x))) note_malformed(name, text, "a finite decimal number");
  return decode_float(text.c_str());
}

bool parameter_controller::get_boolean_parameter(std::string name) {
  std::string text;
  if (!read_text("get_boolean_parameter", name, text, false)) return false;
  // "0" is what a created parameter holds until it is first written.
  if (text != "true" && text != "false" && text != "0") note_malformed(name, text, "\"true\" or \"false\"");
  return decode_bool(text.c_str());
}

// Nothing is checked or noted here because any text is valid. A parameter that was created but not
// yet written reads "0", which names_no_stream takes as no stream.
std::string parameter_controller::get_string_parameter(std::string name) {
  std::string text;
  return read_text("get_string_parameter", name, text, false) ? text : std::string();
}

CalibrationParams parameter_controller::load_calibration() {
  CalibrationParams p;
  p.f_Sensitivity = get_gfloat_parameter("Sensitivity");
  p.i_MaxDisappeared = get_gint_parameter("MaxDisappeared");
  p.b_DetectionOverlaysOn = get_boolean_parameter("DetectionOverlaysOn");
  p.b_AnonOverlaysOn = get_boolean_parameter("AnonOverlaysOn");
  p.b_ShowCalibrationMarkers = get_boolean_parameter("ShowCalibrationMarkers");
  p.b_Wheelchairs = get_boolean_parameter("Wheelchairs");
  p.str_DetectionOverlay = get_string_parameter("SelectedDetectionOverlay");
  p.str_AnonOverlay = get_string_parameter("SelectedAnonOverlay");
  return p;
}

gboolean parameter_controller::save_calibration(CalibrationParams p) {
  // The lambda runs before grouped returns, so capturing p by reference is enough. Called alone,
  // this opens and commits its own group; within save_all it joins the open one.
  return grouped("save_calibration", [&] {
    set_gfloat_parameter("Sensitivity", p.f_Sensitivity);
    set_guint_parameter("MaxDisappeared", static_cast<guint>(p.i_MaxDisappeared));
    set_boolean_parameter("DetectionOverlaysOn", p.b_DetectionOverlaysOn);
    set_boolean_parameter("AnonOverlaysOn", p.b_AnonOverlaysOn);
    set_boolean_parameter("ShowCalibrationMarkers", p.b_ShowCalibrationMarkers);
    set_boolean_parameter("Wheelchairs", p.b_Wheelchairs);
    set_string_parameter("SelectedDetectionOverlay", p.str_DetectionOverlay);
    set_string_parameter("SelectedAnonOverlay", p.str_AnonOverlay);
  }) ? TRUE : FALSE;
}

InitialParams parameter_controller::load_initial_params() {
  InitialParams p;
  p.b_EulaAccepted = get_boolean_parameter("EulaAccepted");
  // The two chip types are fixed here and not read from the service; save_initial_params does not
  // store them either.
  p.l_InferChipType = INFER_CHIP_TFLITE_NPU;
  p.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
  return p;
}

gboolean parameter_controller::save_initial_params(InitialParams p) {
  return grouped("save_initial_params", [&] { set_boolean_parameter("EulaAccepted", p.b_EulaAccepted); }) ? TRUE : FALSE;
}

DetectionParams parameter_controller::load_detection_params() {
  DetectionParams p;
  // One pointer per area lets a single loop fill three separate arrays: "Detection21y" goes to
  // beds[1][3], which is i_Detection2[3].
  int* beds[] = {p.i_Detection1, p.i_Detection2, p.i_Detection3};
  for (int area = 1; area <= 3; ++area)
    for_points("Detection", area, 4, [&](const std::string& n, int i) { beds[area - 1][i] = get_gint_parameter(n); });
  p.b_Detection1Active = get_boolean_parameter("Detection1Active");
  p.b_Detection2Active = get_boolean_parameter("Detection2Active");
  p.b_Detection3Active = get_boolean_parameter("Detection3Active");
  p.b_DetectPatientOutOfBed = get_boolean_parameter("DetectPatientOutOfBed");
  p.b_DetectFallenPersons = get_boolean_parameter("DetectFallenPersons");
  p.i_OutOfBedSeconds = get_gint_parameter("OutOfBedSeconds");
  p.b_Exclusion1Active = get_boolean_parameter("Exclusion1Active");
  p.b_Exclusion2Active = get_boolean_parameter("Exclusion2Active");
  p.b_Exclusion3Active = get_boolean_parameter("Exclusion3Active");
  int* exclusions[] = {p.i_Exclusion1, p.i_Exclusion2, p.i_Exclusion3};
  for (int area = 1; area <= 3; ++area)
    for_points("Exclusion", area, 4,
               [&](const std::string& n, int i) { exclusions[area - 1][i] = get_gint_parameter(n); });
  for_points("FallCalibration", 0, 4, [&](const std::string& n, int i) { p.i_FallCalibration[i] = get_gint_parameter(n); });
  p.f_HRectM = get_gfloat_parameter("HRectM");
  p.f_WRectM = get_gfloat_parameter("WRectM");
  bool incomplete = false;
  // A 0 is what a newly created or unreadable parameter yields, so a single one among the eight
  // marks the calibration as not set. This has to run after both the corners and the rectangle's
  // sizes are loaded, or they would overwrite the defaults.
  for (int v : p.i_FallCalibration) incomplete = incomplete || v == 0;
  if (incomplete) {
    // Four corners as x, y pairs: (210, 180), (410, 180), (360, 290) and (95, 280). They are
    // replaced together with the two sizes, because corners and sizes describe the same rectangle
    // and mixing stored and default values would not fit. The defaults are not written back here.
    static const int kDefault[8] = {210, 180, 410, 180, 360, 290, 95, 280};
    for (int i = 0; i < 8; ++i) p.i_FallCalibration[i] = kDefault[i];
    p.f_HRectM = 1.37f;
    p.f_WRectM = 1.8f;
  }
  p.i_FloorControlPoints = get_gint_parameter("FloorControlPoints");
  // All 16 numbers are loaded whatever the count says; store_points_into_AOI picks how many of
  // them form the outline.
  for_points("Floor", 0, 8, [&](const std::string& n, int i) { p.i_Floor[i] = get_gint_parameter(n); });
  return p;
}

// Writes the fields that load_detection_params reads, under the same names. A new field has to be
// added to both, and its name must match exactly, since it is the only link between them.
gboolean parameter_controller::save_detection(DetectionParams p) {
  return grouped("save_detection", [&] {
    const int* beds[] = {p.i_Detection1, p.i_Detection2, p.i_Detection3};
    // The record holds signed numbers and the setter takes unsigned ones, so values from 0 up come
    // back unchanged while a negative one does not keep its form.
    for (int area = 1; area <= 3; ++area)
      for_points("Detection", area, 4,
                 [&](const std::string& n, int i) { set_guint_parameter(n, static_cast<guint>(beds[area - 1][i])); });
    set_boolean_parameter("Detection1Active", p.b_Detection1Active);
    set_boolean_parameter("Detection2Active", p.b_Detection2Active);
    set_boolean_parameter("Detection3Active", p.b_Detection3Active);
    set_boolean_parameter("DetectPatientOutOfBed", p.b_DetectPatientOutOfBed);
    set_boolean_parameter("DetectFallenPersons", p.b_DetectFallenPersons);
    set_guint_parameter("OutOfBedSeconds", static_cast<guint>(p.i_OutOfBedSeconds));
    set_boolean_parameter("Exclusion1Active", p.b_Exclusion1Active);
    set_boolean_parameter("Exclusion2Active", p.b_Exclusion2Active);
    set_boolean_parameter("Exclusion3Active", p.b_Exclusion3Active);
    const int* exclusions[] = {p.i_Exclusion1, p.i_Exclusion2, p.i_Exclusion3};
    for (int area = 1; area <= 3; ++area)
      for_points("Exclusion", area, 4, [&](const std::string& n, int i) {
        set_guint_parameter(n, static_cast<guint>(exclusions[area - 1][i]));
      });
    for_points("FallCalibration", 0, 4,
               [&](const std::string& n, int i) { set_guint_parameter(n, static_cast<guint>(p.i_FallCalibration[i])); });
    set_gfloat_parameter("HRectM", p.f_HRectM);
    set_gfloat_parameter("WRectM", p.f_WRectM);
    set_guint_parameter("FloorControlPoints", static_cast<guint>(p.i_FloorControlPoints));
    for_points("Floor", 0, 8, [&](const std::string& n, int i) { set_guint_parameter(n, static_cast<guint>(p.i_Floor[i])); });
  }) ? TRUE : FALSE;
}

// Returns the camera's rotation, or 0 if it cannot be read. The lookup uses the full name from
// "root", not one of the names created in init_controller.
int parameter_controller::find_rotation_parameter(std::string s_AppName) {
  (void)s_AppName;
  int rotation = 0;
  std::string text;
  GError* error = nullptr;
  gchar* value = nullptr;
  if (!cam_param_get(m_Parameter, "root.Video.Rotation", &value, &error)) {
    syslog(LOG_INFO, "%s: ERROR cam_param_get %s", "find_rotation_parameter", error ? error->message : "");
    g_clear_error(&error);
  } else {
    syslog(LOG_INFO, "%s: The value of rotation is %s", "find_rotation_parameter", value);
    // atoi gives 0 for a text without leading digits, the same result as a failed read.
    rotation = atoi(value);
  }
  // Shared by both branches: after a failed read value may still be null, which g_free accepts.
  g_free(value);
  syslog(LOG_INFO, "%s: About to return rotation number: %d", "find_rotation_parameter", rotation);
  return rotation;
}

// Returns the model name as the camera reports it, or an empty string if it cannot be read, so
// callers have to allow for an empty result.
std::string parameter_controller::findProductName() {
  std::string result;
  GError* error = nullptr;
  gchar* value = nullptr;
  if (!cam_param_get(m_Parameter, "root.Device.ModelName", &value, &error)) {
    syslog(LOG_INFO, "%s: ERROR cam_param_get %s", "findProductName", error ? error->message : "");
    syslog(LOG_ERR, "%s: Unknown ModelName value", "findProductName");
    g_clear_error(&error);
  } else {
    syslog(LOG_INFO, "%s: The value of root.Device.ModelName is %s", "findProductName", value);
    result = value;
  }
  g_free(value);
  syslog(LOG_INFO, "%s: About to return ModelName: %s", "findProductName", result.c_str());
  return result;
}
