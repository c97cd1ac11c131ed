// Keeps the settings records in the platform's parameter service, and reads
// the camera's rotation and product name.
#pragma once

#include <glib.h>

#include <string>

#include "platform/param/cam_param.h"
#include "settings/calibration_params.h"
#include "settings/detection_params.h"
#include "settings/initial_params.h"

class parameter_controller {
 public:
  parameter_controller();
  ~parameter_controller();
  parameter_controller(const parameter_controller&) = delete;
  parameter_controller& operator=(const parameter_controller&) = delete;

  void init_controller(std::string s_AppName);
  // True when the parameter service could be opened.
  bool is_open() const { return m_Parameter != nullptr; }

  CalibrationParams load_calibration();
  gboolean save_calibration(CalibrationParams params);
  InitialParams load_initial_params();
  gboolean save_initial_params(InitialParams params);
  DetectionParams load_detection_params();
  gboolean save_detection(DetectionParams params);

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

  CamParam* m_Parameter;
  int m_rotation;
  std::string m_productName;
};

extern parameter_controller g_ParameterController;
