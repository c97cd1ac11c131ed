// The device profile: the single description of the camera that every host
// platform service reads its settings from. Loaded once from the JSON file
// named by CAM_DEVICE_PROFILE, or from the built-in default profile.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace camplatform {

// A profile that cannot be used; what() names the offending field.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VideoSourceProfile {
  // "file" (a video file), "images" (an image sequence, multifilesrc pattern),
  // "v4l2" (a camera device), "uri" (rtsp:// or http://), "test" (test pattern)
  std::string kind = "file";
  std::string location;  // path, device, pattern or URI; unused for "test"
  bool loop = true;      // restart a file source at its end
  int framerate = 0;     // frames per second for "images" and "test"; 0: 10
  // An RTSP source ("uri" with rtsp://): the lower transport, "tcp" or
  // "udp" (empty: GStreamer's default, UDP first, then TCP), and the jitter
  // buffer's latency in milliseconds (-1: GStreamer's default, 2000).
  std::string rtsp_transport;
  int rtsp_latency_ms = -1;
};

struct StreamProfile {
  int width = 0;
  int height = 0;
  int rotation = 0;     // degrees, one of 0, 90, 180, 270
  bool mirror = false;  // picture mirrored left to right
};

struct HttpProfile {
  std::string address = "127.0.0.1";
  int port = 8080;
  // File holding "user:realm:md5(user:realm:password)" lines (htdigest
  // format). Relative paths are taken from the state directory. Created with
  // a random password on first start when it does not exist.
  std::string credentials_file = "http-credentials";
  std::string realm = "ostrel";
  // HTTPS: with a certificate and key (PEM files; relative paths from the
  // profile's folder) the server speaks TLS on https_port, and port only
  // redirects there.
  std::string tls_certificate;
  std::string tls_key;
  int https_port = 8443;
  bool tls() const { return !tls_certificate.empty(); }
};

struct MetricsProfile {
  // File holding the bearer token that GET /metrics asks for (relative:
  // from the profile's folder). Empty: the metrics answer loopback clients
  // only.
  std::string token_file;
};

struct MqttProfile {
  std::string host;  // empty: no broker
  int port = 1883;
  std::string topic_prefix = "ostrel";
  // Empty: "ostrel-<camera_id>", so that the cameras of one broker never
  // take each other's session.
  std::string client_id;
  // File holding one line "user:password" for the broker (keep it mode
  // 0600). Relative paths are taken from the state directory. Empty: none.
  std::string credentials_file;
  // CA certificates (PEM) that the broker's certificate must chain to; when
  // set the connection uses TLS and the broker's host name is checked.
  std::string ca_file;
  // Home Assistant MQTT discovery: the camera announces its alarms, its
  // diagnostic event and its snapshot as entities of one device under
  // <home_assistant_prefix>/...; off, it removes what it announced before.
  // "5": MQTT 5 (falling back to 3.1.1 once when the broker refuses it);
  // "3.1.1": never tried.
  std::string protocol = "5";
  // MQTT 5: the broker publishes the camera's will ("offline") only after
  // it has been away this long, so that a short network blip raises no
  // "camera offline" on the ward's screens; the session outlives it (twice
  // as long). 0: the will at once.
  int will_delay_s = 15;
  // MQTT 5: the broker drops a retained snapshot this long after it was
  // taken. 0: kept until the next.
  int snapshot_expiry_s = 3600;
  bool home_assistant_discovery = false;
  std::string home_assistant_prefix = "homeassistant";
};

struct DeviceProfile {
  std::string origin;        // where the profile came from, for messages
  std::string product_name;  // short model name, root.Device.ModelName
  // The camera's name on the ward's broker, unique per broker: letters,
  // digits, '-', '_' and '.'. Default: the host name.
  std::string camera_id;
  std::string room;          // display name of the room; default: camera_id
  int rotation = 0;          // image rotation, root.Video.Rotation
  VideoSourceProfile video;
  std::vector<StreamProfile> streams;  // channel resolutions
  HttpProfile http;
  MetricsProfile metrics;
  MqttProfile mqtt;
  std::string state_dir;    // read-write state (parameters, events, logins)
  std::string package_dir;  // read-only package contents, trailing '/'
  std::optional<int> focal_length_um;  // lens focal length, micrometres
  // Compute threads of the inference service. One a room: a second costs
  // more CPU than it saves time (its threads wait for each other by
  // spinning). 0: as many as the room has CPUs (room_cpus()).
  int inference_threads = 1;
  // The inference service's engine, by its name in the service's table of
  // engines: "onednn" (the models' plain graph form on oneDNN's primitives,
  // the faster one) or "torch" (the TorchScript models on libtorch); the
  // service refuses a name it does not know.
  std::string inference_engine = "onednn";
  // The arithmetic of the engine's convolutions, by name: "fp32" (float
  // throughout), "int8" (the layers a model's calibration names, in 8-bit
  // integers; the oneDNN engine only, and only for a model whose archive
  // carries its activation scales) or "bf16" (every convolution on
  // bfloat16 activations and weights; the oneDNN engine on an AVX-512
  // processor only). The service refuses a name it does not know, and a
  // precision its engine or processor does not run.
  std::string inference_precision = "fp32";
};

// The profile in force. Loads it on first use; throws ProfileError.
const DeviceProfile& device_profile();

// The profile in force for the C entry points of the services: a profile
// that cannot be used ends the process with its message and exit code 2.
const DeviceProfile& device_profile_or_exit();

// Parses a profile text; relative paths are taken from base_dir.
DeviceProfile parse_device_profile(const std::string& json_text,
                                   const std::string& origin,
                                   const std::string& base_dir);

// A camera id made from a host name: characters other than letters, digits,
// '-', '_' and '.' become '_'; "camera" when nothing is left.
std::string camera_id_from_host(const std::string& host);

// The folder of the running executable, "" when it cannot be told.
std::string executable_dir();
// True when id is a usable camera id (1 to 64 of the characters above).
bool valid_camera_id(const std::string& id);

// The built-in default profile as JSON text.
const char* default_device_profile_json();

// Replaces the profile in force (tests and tools).
void set_device_profile(const DeviceProfile& profile);

}  // namespace camplatform
