// The ward station's configuration file (JSON), in the field names of the
// camera's device profile:
//   {"mqtt": {"host": "127.0.0.1", "port": 1883, "topic_prefix": "ostrel",
//             "credentials_file": "", "ca_file": "", "protocol": "5", "will_delay_s": 15},
//    "http": {"address": "127.0.0.1", "port": 8090,
//             "tls_certificate": "", "tls_key": "", "https_port": 8444},
//    "metrics": {"token_file": ""},
//    "state_dir": "/var/lib/ostrel-ward",
//    "station_id": "nurses-3", "escalation_s": 60,
//    "rooms": [{"camera_id": "cam-12", "room": "Room 12"}],
//    "webhooks": {"urls": ["https://alerts.example/hook"], "escalation_urls": [],
//                 "secret_file": "webhook-secret"}}
// Unknown fields and fields of the wrong kind are refused, with the field
// named, so that a typing error never runs silently on a default.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace ward {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::string mqtt_host = "127.0.0.1";
  int mqtt_port = 1883;
  std::string topic_prefix = "ostrel";
  std::string mqtt_credentials_file;  // one line "user:password"; relative: in state_dir
  std::string mqtt_ca_file;           // TLS with this CA when set
  // As on the camera: MQTT 5 unless "3.1.1" (falling back once when the
  // broker refuses it), the will ("offline") delayed by will_delay_s.
  std::string mqtt_protocol = "5";
  int mqtt_will_delay_s = 15;
  std::string http_address = "127.0.0.1";
  int http_port = 8090;  // plain HTTP; with TLS it only redirects to https_port
  // HTTPS with these PEM files (both or neither).
  std::string http_tls_certificate, http_tls_key;
  int https_port = 8444;
  bool http_tls() const { return !http_tls_certificate.empty(); }
  // The bearer token of GET /metrics; empty: loopback clients only.
  std::string metrics_token_file;
  std::string state_dir;
  // This station's name on the broker (<prefix>/_stations/<station_id>/status);
  // the host name unless set.
  std::string station_id;
  // An open alarm unanswered this long escalates.
  int escalation_s = 60;
  // The ward's rooms (optional): a listed room whose camera never spoke is
  // "camera missing" from the start.
  struct ExpectedRoom {
    std::string camera_id, room;
  };
  std::vector<ExpectedRoom> rooms;
  // Receivers of every alarm's notices, and those that get escalations too.
  std::vector<std::string> webhook_urls, escalation_urls;
  std::string webhook_secret_file;  // relative: in state_dir
  // The logins of the page: <state_dir>/http-credentials, htdigest lines.
  std::string http_credentials_file() const { return state_dir + "/http-credentials"; }
};

// Parses a configuration text; relative paths are taken from base_dir.
Config parse_config(const std::string& json_text, const std::string& origin, const std::string& base_dir);
// Reads and parses the file.
Config load_config(const std::string& path);

}  // namespace ward
