// Keeps the settings records in the platform's parameter service, and reads
// the camera's rotation and product name.
#pragma once

#include <glib.h>

#include <string>

#include "platform/param/cam_param.h"
#include "settings/records/calibration_params.h"
#include "settings/records/detection_params.h"
#include "settings/records/initial_params.h"

class parameter_controller {
 public:
  parameter_controller();
  ~parameter_controller();
  parameter_controller(const parameter_controller&) = delete;
  parameter_controller& operator=(const parameter_controller&) = delete;

  void init_controller(std::string s_AppName);
  // True when the parameter service could be opened.
  bool is_open() const { return m_Parameter != nullptr; }

  // Each save stores its whole record as one group of the parameter
  // service: all of its values, or (TRUE not returned) none of them.
  CalibrationParams load_calibration();
  gboolean save_calibration(CalibrationParams params);
  InitialParams load_initial_params();
  gboolean save_initial_params(InitialParams params);
  DetectionParams load_detection_params();
  gboolean save_detection(DetectionParams params);
  // The three records as one group: a save killed or failing halfway leaves
  // the records as they were. False with the reason (logged).
  bool save_all(const CalibrationParams& calibration, const DetectionParams& detection, const InitialParams& initial,
                std::string& error);

  // The first value read since init_controller whose text is not of its
  // parameter's kind (Text encodings: "abc" for an integer, "NaN" for a
  // float, "yes" for a bool), as "OutOfBedSeconds: must be a whole number
  // from 0 to 2147483647 (got "abc")"; empty when every value read was
  // well-formed. The read itself still yields what the decoding gives.
  const std::string& stored_value_error() const { return m_storedValueError; }

  int get_rotation() const { return m_rotation; }
  std::string findProductName();

  void add_parameter(std::string name);
  void set_guint_parameter(std::string name, guint value);
  void set_gfloat_parameter(std::string name, gfloat value);
  void set_boolean_parameter(std::string name, bool value);
  void set_string_parameter(std::string name, std::string value);
  gint get_gint_parameter(std::string name);
  gfloat get_gfloat_parameter(std::string name);
  bool get_boolean_parameter(std::string name);
  std::string get_string_parameter(std::string name);

  int find_rotation_parameter(std::string s_AppName);

  // Text encodings of the stored values.
  static std::string encode_uint(guint value);
  static std::string encode_float(gfloat value);
  static std::string encode_bool(bool value);
  static gint decode_int(const char* text);
  static gfloat decode_float(const char* text);
  static bool decode_bool(const char* text);

 private:
  // Reads a parameter's text; false (logged) on failure.
  bool read_text(const char* caller, const std::string& name, std::string& out, bool detailed_message);
  // Notes the first text read that is not of its kind.
  void note_malformed(const std::string& name, const std::string& text, const char* rule);

  // Runs the sets of one save as a group of the parameter service, or
  // inside the group that is open already; false when it was not stored.
  template <typename Sets>
  bool grouped(const char* caller, Sets sets, std::string* error = nullptr);

  CamParam* m_Parameter;
  bool m_inGroup = false;
  int m_rotation;
  std::string m_productName;
  std::string m_storedValueError;
};

extern parameter_controller g_ParameterController;
