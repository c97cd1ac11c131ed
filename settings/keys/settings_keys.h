// The keys of a full set of settings, as the web page sends them with
// "set_all_parameters" and the room files of the replay hold them: one
// table, in the order of the request, with the rule each value must meet.
// The server's checks, the replay's checks and the table the page reads
// ("get_settings_keys") all come from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SettingsKind {
  Flag,        // exactly "0" or "1"
  Integer,     // decimal digits, optional leading "-", within min..max
  Number,      // a finite decimal number, within min..max
  Resolution,  // one of the camera's stream resolutions, or "0" / "0x0" for no stream
};

struct SettingsKey {
  std::string key;    // "POB_SECS"
  std::string field;  // the record field it sets, "DetectionParams::i_OutOfBedSeconds"
  SettingsKind kind = SettingsKind::Flag;
  double min = 0;     // Integer and Number
  double max = 0;
  std::string unit;   // plain text: "s", "%", "m" or empty
  std::string label;  // plain text for messages: "Out-of-bed seconds"
};

// Every key of the request, in its order.
const std::vector<SettingsKey>& settings_keys();
// The entry of a key; nullptr for a key that is not in the table.
const SettingsKey* find_settings_key(std::string_view key);

// ---- values --------------------------------------------------------------------

struct StreamResolution {
  unsigned width = 0;
  unsigned height = 0;
};

// "1920x1080": two decimal numbers of 1 to 5 digits without a leading zero,
// joined by one "x". Nothing else is a resolution.
std::optional<StreamResolution> parse_resolution(std::string_view text);
// "0" and "0x0" name no stream.
bool names_no_stream(std::string_view text);
// The entries of a list such as "1920x1080,1280x720," (empty entries dropped).
std::vector<std::string> split_resolutions(std::string_view csv);

// Decimal digits with an optional leading "-", nothing else; nullopt also
// when it does not fit in 64 bits.
std::optional<long long> parse_whole_number(std::string_view text);
// "-12", "0.35", "100.", "1e-3": an optional "-", digits, optional "." and digits,
// optional exponent; finite. No blanks, no "+", no "nan" or "inf".
std::optional<double> parse_decimal_number(std::string_view text);

// Empty when text meets the key's rule; otherwise the message naming the key
// and the rule, e.g. POB_SECS: must be a whole number from 0 to 86400 (got "abc").
// For resolution keys, resolutions is the camera's list; nullptr takes any
// well-formed resolution (where no camera is at hand).
std::string settings_value_error(const SettingsKey& key, std::string_view text,
                                 const std::vector<std::string>* resolutions);
// The message for a key the request lacks: "AOI1_Y1: missing from the request".
std::string settings_missing_error(const SettingsKey& key);

// The table as JSON for the web page:
// {"keys":[{"key":"SN","kind":"number","min":0,"max":1,"unit":"","label":"Sensitivity"}, ...]}
// with the camera's resolutions as the choices of the resolution keys.
std::string settings_keys_json(const std::vector<std::string>& resolutions);
