/*
 * Answers the HTTP requests of the application, each chosen by its "action" parameter. The entry
 * point first refuses state-changing actions that do not come by POST, then passes the rest to one
 * dispatcher, which writes headers, status and body to the reply stream. Simple on/off actions
 * come from a table that serves both the POST check and the dispatch. Work that can fail is
 * generally done before the status is written, because the status text also ends the headers and
 * cannot be taken back. Exceptions that get past the dispatcher are logged and go no further.
 */
#include "app/request_handler.h"

#include <syslog.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/state/app_state.h"
#include "app/calibration_check.h"
#include "app/fall_explanation.h"
#include "app/settings_effects.h"
#include "geometry/distance_controller.h"
#include "settings/parameter_controller.h"
#include "settings/parameter_io.h"
#include "video/VideoStreamSource.h"

namespace {

constexpr const char kPlainType[] = "Content-Type: text/plain\r\n";
constexpr const char kXmlType[] = "Content-Type: text/xml\r\n";
constexpr const char kJsonType[] = "Content-Type: application/json\r\n";
// Each status text ends with an empty line, which closes the headers. Content-Type and any other
// header must therefore be written before it, and everything after it is body.
constexpr const char kOk[] = "Status: 200 OK\r\n\r\n";
constexpr const char kBadRequest[] = "Status: 400 Bad Request\r\n\r\n";
constexpr const char kNotStored[] = "Status: 500 Internal Server Error\r\n\r\n";
constexpr const char kNotAcceptable[] = "Status: 406\tNot Acceptable\r\n\r\n";

void put(GDataOutputStream* out, const char* text) { g_data_output_stream_put_string(out, text, nullptr, nullptr); }

void plain_ok(GDataOutputStream* out) {
  put(out, kPlainType);
  put(out, kOk);
}

// A calibration aid on the analysis video: its result decides the status;
// a change of settings it found that could not be stored answers 500.
template <typename Aid>
void run_aid(GDataOutputStream* out, const char* name, Aid aid) {
  // The type can go out now because it is the same for every outcome; the status has to wait for
  // the aid.
  put(out, kPlainType);
  bool ok = false;
  // Without a video source the aid is not run and the answer is 406, as for an aid that reports
  // failure.
  if (!g_videoStreamSource) {
    syslog(LOG_ERR, "%s: there is no analysis video source", name);
  } else {
    try {
      ok = aid(*g_videoStreamSource);
    } catch (const parameter_store_error& e) {
      // Handled ahead of the general cases below, which would log the error and answer 406 with no
      // explanation in the body.
      syslog(LOG_ERR, "%s: %s", name, e.what());
      put(out, kNotStored);
      put(out, (std::string(e.what()) + "\n").c_str());
      return;
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "%s: %s", name, e.what());
    } catch (...) {
      syslog(LOG_ERR, "%s: failed", name);
    }
  }
  put(out, ok ? kOk : kNotAcceptable);
}

// One on/off action: the name in the request, what it does, and the line logged once it has
// succeeded.
struct Switch {
  const char* action;
  void (*apply)();
  const char* logged;
};

// The lambdas capture nothing, which is what lets them be stored as plain function pointers. A row
// added here is dispatched and limited to POST with no further change.
const Switch kSwitches[] = {
    {"enable_patient_out_of_bed", [] { parameter_io::enable_out_of_bed_detection(true); }, "Enabled patient out of bed"},
    {"disable_patient_out_of_bed", [] { parameter_io::enable_out_of_bed_detection(false); },
     "Disabled patient out of bed"},
    {"enable_bed_1", [] { parameter_io::enable_bed(1, true); }, "Enabled bed 1"},
    {"disable_bed_1", [] { parameter_io::enable_bed(1, false); }, "Disabled bed 1"},
    {"enable_bed_2", [] { parameter_io::enable_bed(2, true); }, "Enabled bed 2"},
    {"disable_bed_2", [] { parameter_io::enable_bed(2, false); }, "Disabled bed 2"},
    {"enable_bed_3", [] { parameter_io::enable_bed(3, true); }, "Enabled bed 3"},
    {"disable_bed_3", [] { parameter_io::enable_bed(3, false); }, "Disabled bed 3"},
    {"enable_fall_detection", [] { parameter_io::enable_fall_detection(true); }, "Enabled fall detection"},
    {"disable_fall_detection", [] { parameter_io::enable_fall_detection(false); }, "Disabled fall detection"},
};

// The actions that change the camera (settings, switches, developer mode,
// the calibration aids) are taken on POST only, so that a link or a picture
// on another page cannot change it; the queries are answered on GET too.
bool changes_state(const std::string& action) {
  // Actions with a branch of their own in handle() are listed by name. A new one that changes
  // state must be added here, or it would be accepted on GET too.
  if (action == "set_all_parameters" || action == "toggle_dev_mode" || action == "find_pattern" ||
      action == "log_intrinsic_matrix")
    return true;
  for (const Switch& s : kSwitches)
    if (action == s.action) return true;
  return false;
}

// Most branches either return or end the chain after writing their reply. An action that matches
// nothing, not even a row of the switch table, writes nothing.
void handle(const std::string& action, GHashTable* params, GDataOutputStream* out) {
  if (action == "set_all_parameters") {
    std::string why;
    // A refused value is the assumed failure, so only a failed store has to change the status. An
    // exception of another type gives no text of its own and gets the general one for 400.
    const char* status = kBadRequest;
    try {
      parameter_io::set_parameters(params);
      return;
    } catch (const parameter_error& e) {
      why = e.what();
    } catch (const parameter_store_error& e) {
      why = e.what();
      status = kNotStored;
    } catch (...) {
      why = parameter_io::status_to_string(400);
    }
    syslog(LOG_ERR, " Exception from set_all_parameters trying to set parameters.");
    g_StatusCode = 400;
    // The page must not take a refused save for a stored one; the first line
    // of the body says which key was refused and why, or why nothing was stored.
    put(out, kPlainType);
    put(out, status);
    put(out, (why + "\n").c_str());
    return;
  }
  if (action == "get_settings_keys") {
    put(out, kJsonType);
    put(out, kOk);
    parameter_io::get_settings_keys(out);
    return;
  }
  if (action == "get_precise_parameters") {
    put(out, kJsonType);
    put(out, kOk);
    parameter_io::get_precise_parameters(out);
    return;
  }
  if (action == "check_calibration") {
    // What the floor of the request would give, without storing anything.
    try {
      // Throws parameter_error when the request's floor is refused, which the handler below turns
      // into a 400 with the reason.
      const DetectionParams d = parameter_io::floor_of_request(params);
      // The camera's height as the installer measured it, when given.
      std::optional<float> measured;
      const char* h = static_cast<const char*>(g_hash_table_lookup(params, "camera_height"));
      // A missing or empty height means "not measured", and the check then runs without it.
      if (h && *h) {
        gchar* end = nullptr;
        const double v = g_ascii_strtod(h, &end);
        // The whole text must be a number: "2.5m" stops at the "m" and is refused, and so is text
        // with no number at all. The range is written as a negated "inside" test so that NaN,
        // which fails every comparison, is refused as well.
        if (*end || !(v >= 0.1 && v <= 20)) throw parameter_error("camera_height: must be a number from 0.1 to 20 m");
        measured = static_cast<float>(v);
      }
      const CalibrationCheck check =
          check_calibration(d, g_ParameterController.findProductName(), g_StreamWidth, g_StreamHeight, measured);
      // Nothing is written until the check has returned, so a parameter_error from the steps above
      // can still be answered with its own type and status.
      put(out, kJsonType);
      put(out, kOk);
      put(out, calibration_check_json(check).c_str());
    } catch (const parameter_error& e) {
      put(out, kPlainType);
      put(out, kBadRequest);
      put(out, (std::string(e.what()) + "\n").c_str());
    }
    return;
  }
  if (action == "get_fall_explanation") {
    // Why no fall is decided for the people of the last cycle.
    put(out, kJsonType);
    put(out, kOk);
    put(out, fall_explanation_json(explain_last_cycle()).c_str());
    return;
  }
  if (action == "get_status_code") {
    // In this group the headers are closed first, and the parameter_io call then writes the body
    // straight to the stream.
    plain_ok(out);
    parameter_io::get_status_code(out);
  } else if (action == "get_status_string") {
    plain_ok(out);
    parameter_io::get_status_string(out);
  } else if (action == "get_execution_time") {
    plain_ok(out);
    parameter_io::get_execution_time(out);
  } else if (action == "get_is_portrait") {
    plain_ok(out);
    parameter_io::get_is_portrait(out);
  } else if (action == "get_dev_mode") {
    // Developer mode is never stored; the page asks so that it can say whether it is on.
    plain_ok(out);
    put(out, g_IsDevMode ? "1" : "0");
  } else if (action == "get_all_parameters") {
    put(out, kXmlType);
    put(out, kOk);
    parameter_io::get_parameters(out);
  } else if (action == "log_intrinsic_matrix") {
    run_aid(out, "log_intrinsic_matrix",
            [](ImageFrameSource& source) {
              std::vector<cv::Point2f> corners;
              const bool ok = g_DistanceController.log_intrinsic_matrix(source, corners);
              // The corners are shown whether or not the call succeeded; its result only decides
              // the status.
              show_chessboard_corners(corners);
              return ok;
            });
  } else if (action == "find_pattern") {
    run_aid(out, "find_pattern", [](ImageFrameSource& source) { return take_chessboard_rectangle(source); });
  } else if (action == "toggle_dev_mode") {
    put(out, kXmlType);
    put(out, kOk);
    // Each request inverts the mode, so sending it twice restores the former state. The reply has
    // no body.
    g_IsDevMode = !g_IsDevMode;
  } else {
    for (const Switch& s : kSwitches) {
      if (action != s.action) continue;
      try {
        // Applied before anything is written, so that a failure can still choose between 500 for a
        // failed store and 400 for refused settings.
        s.apply();
      } catch (const parameter_store_error& e) {
        syslog(LOG_ERR, "%s: %s", s.action, e.what());
        put(out, kPlainType);
        put(out, kNotStored);
        put(out, (std::string(e.what()) + "\n").c_str());
        return;
      } catch (const parameter_error& e) {
        // The settings in effect with the switch are refused as a whole.
        syslog(LOG_ERR, "%s: %s", s.action, e.what());
        put(out, kPlainType);
        put(out, kBadRequest);
        put(out, (std::string(e.what()) + "\n").c_str());
        return;
      }
      // Reached only when the switch took effect, so the log line never reports a change that was
      // refused.
      plain_ok(out);
      syslog(LOG_INFO, "%s", s.logged);
      return;
    }
  }
}

}  // namespace

void request_handler(const gchar* ip_Path, const gchar* ip_Method, const gchar* ip_Query, GHashTable* ip_Params,
                     GOutputStream* op_output_stream, gpointer i_user_data) {
  (void)ip_Path;
  (void)ip_Query;
  (void)i_user_data;
  // A wrapper for writing text to the platform's stream; it is released at the end on every path,
  // as the exceptions of handle() are caught below.
  GDataOutputStream* out = g_data_output_stream_new(op_output_stream);
  // Without a parameter table or an "action" entry the request gets no reply text.
  const char* action = ip_Params ? static_cast<const char*>(g_hash_table_lookup(ip_Params, "action")) : nullptr;
  // Checked before the dispatch, so a refused action has had no effect. The comparison accepts a
  // null method, which counts as not being POST.
  if (action && changes_state(action) && g_strcmp0(ip_Method, "POST") != 0) {
    syslog(LOG_INFO, "request_handler: %s refused on %s", action, ip_Method ? ip_Method : "(no method)");
    put(out, kPlainType);
    // Must come before the status line, whose empty line ends the headers.
    put(out, "Allow: POST\r\n");
    put(out, "Status: 405 Method Not Allowed\r\n\r\n");
    put(out, (std::string(action) + " changes the camera and is taken on POST only\n").c_str());
  } else if (action) {
    // Part of the reply may already be out when an exception arrives here, so it is only logged
    // and no second status is attempted.
    try {
      handle(action, ip_Params, out);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "request_handler: %s failed: %s", action, e.what());
    } catch (...) {
      syslog(LOG_ERR, "request_handler: %s failed", action);
    }
  }
  // The reply stream belongs to the platform and stays open.
  g_filter_output_stream_set_close_base_stream(G_FILTER_OUTPUT_STREAM(out), FALSE);
  // Releasing the last reference closes the wrapper, and without the setting above it would close
  // the platform's stream with it.
  g_object_unref(out);
}
