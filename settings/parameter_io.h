// The settings side of the HTTP endpoint: the settings document, applying a
// full set of settings, the single switches and the status queries.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "settings/records/calibration_params.h"
#include "settings/records/detection_params.h"
#include "settings/records/initial_params.h"

// A request of settings that cannot be applied: a missing key, or a value
// that is refused. what() names the key.
class parameter_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Settings that were acceptable but could not be stored (a full disk, a
// failing database): nothing of them was stored or put into effect.
class parameter_store_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A full set of settings as it was stored: the three records that replace
// the ones in effect.
struct SettingsChange {
  CalibrationParams calibration;
  DetectionParams detection;
  InitialParams initial;
};

// What the application does with a full set of settings. accept is asked
// before anything is stored and gives the refusal text (naming the key), or
// empty for acceptable; apply puts the stored records into effect.
struct SettingsListener {
  std::function<std::string(const SettingsChange&)> accept;
  std::function<void(const SettingsChange&)> apply;
};

class parameter_io {
 public:
  // The application's listener for full sets of settings (replaces any
  // earlier one). Without one, settings are checked and stored only.
  static void set_listener(SettingsListener listener);

  // Text of a status code; "Unknown default status" for unknown codes.
  static std::string status_to_string(int code);

  // Rebuild the polygons of g_AreaofInterest from g_DetectionParams: the
  // three beds with their flags and the floor outline; the three exclusion
  // areas with their flags.
  static void store_points_into_AOI();
  static void store_points_into_exclusions();

  // The settings document (XML) of every setting, for the web page. 0.
  static int get_parameters(GDataOutputStream* op_stream);
  // The values the settings document cuts to four characters, at full
  // precision, as JSON of the set_all_parameters keys:
  // {"SN":"0.35","XM":"12.75","YM":"1.375"}; each the shortest text that
  // reads back as the stored value. 0.
  static int get_precise_parameters(GDataOutputStream* op_stream);
  // The table of the settings keys (settings_keys.h) as JSON, with the
  // camera's resolutions as the choices of the stream keys. 0.
  static int get_settings_keys(GDataOutputStream* op_stream);
  // Checks a full set of settings against the table of keys: empty when
  // every key is present and meets its rule, else the message naming the
  // first key that does not, "POB_SECS: must be a whole number from 0 to
  // 86400 (got "abc")".
  static std::string check_parameters(GHashTable* ip_Params);
  // Checks records against the same table, as the page would send them
  // back (corners in percent of the current stream size, the rectangle's
  // corners as fractions): the message naming the first key whose value is
  // refused, or empty. For the settings found stored at start-up.
  static std::string check_settings(const SettingsChange& change);
  // The settings in effect, as the start of a change.
  static SettingsChange current_settings();
  // The one road of every change of settings (the full save, each switch,
  // the chessboard aid, a room file of the replay): the records are checked
  // against the table of keys and by the listener's accept (parameter_error
  // naming the key), stored whole as one group (parameter_store_error), and
  // only then put into effect by the listener's apply (without a listener:
  // taken as the records in effect). A refused or unstored change changes
  // nothing, on disk or in memory.
  static void change_settings(const SettingsChange& change);

  // Takes a full set of settings from the web page's request, whole or not
  // at all. The request is checked whole first: a missing or refused key
  // throws parameter_error with a message naming the key; then the records
  // it gives take the road of change_settings. 0.
  static int set_parameters(GHashTable* ip_Params);

  // The floor of a request (XR to YY, XM, YM, FLR_CTRL, FLR_X1 to FLR_Y8),
  // converted as set_parameters converts them, over the record in effect:
  // what a save of them would calibrate. A missing or refused key throws
  // parameter_error naming it.
  static DetectionParams floor_of_request(GHashTable* ip_Params);

  // The single switches, each a change of one field through
  // change_settings; parameter_store_error (the switch unchanged) when it
  // cannot be stored.
  static void enable_fall_detection(bool b_Enable);
  static void enable_out_of_bed_detection(bool b_Enable);
  static void enable_bed(int i_Bed, bool b_Enable);

  // The status queries: one bare value as the reply body. 0.
  static int get_status_code(GDataOutputStream* op_stream);
  static int get_status_string(GDataOutputStream* op_stream);
  static int get_execution_time(GDataOutputStream* op_stream);
  static int get_is_portrait(GDataOutputStream* op_stream);

  // The stream resolutions of the camera, "640x480,800x450,...," .
  static std::string CameraResolutionsAsCsv();
  // printf-style text written to the reply.
  static void output_to_front_end(GDataOutputStream* op_stream, const gchar* format, ...) G_GNUC_PRINTF(2, 3);

  // Request values by key; each throws parameter_error for a missing key.
  static std::string get_string(GHashTable* params, const std::string& key);
  // They read checked values (check_parameters); on other text get_int gives
  // the leading integer or 0, get_float what C atof gives, get_bool true
  // for exactly "1" only.
  static int get_int(GHashTable* params, const std::string& key);
  static float get_float(GHashTable* params, const std::string& key);
  static bool get_bool(GHashTable* params, const std::string& key);
};
