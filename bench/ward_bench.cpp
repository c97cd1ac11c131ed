// Load on the ward station: N rooms (200) publishing the documented topics
// on a real mosquitto broker, each room's "Fall Detected" changing every 3 to
// 6 s with a snapshot on each start and the info every 10 s, for a bounded
// time. build/ostrel-ward runs as its own process; pages read its
// server-sent events. Phases with 1 and with 4 pages open alternate every
// 10 s. Reported: the station's CPU (share of one core) and memory, and the
// delay from publish to the page's event (p50, p99, max) per phase.
//
//   cmake --build build --target bench_ward && build/bench_ward [--rooms 200] [--seconds 60]
#include <glib.h>
#include <libsoup/soup.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event/test_broker.h"
#include "platform/http/http_credentials.h"

namespace {

// The same login is stored for the station in main and answered by page(), so the two sides cannot
// drift apart.
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "Bench-Ward-2026";

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  // A line looks like "model name", a tab, a colon, a space and the name, so the position of the
  // colon plus 2 is where the name begins.
  for (std::string l; std::getline(in, l);)
    if (l.rfind("model name", 0) == 0) return l.substr(l.find(':') + 2);
  return "unknown";
}

// utime + stime of a process in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name, in parentheses, may itself hold spaces or parentheses, so the split starts
  // after the last ")". That makes the process state fields[0], and utime and stime, fields 14 and
  // 15 of the line, become fields[11] and fields[12].
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  // Both counts are in clock ticks: with 100 ticks a second, 150 + 50 ticks are 2.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The key carries its colon, as in "VmRSS:". The one character skipped after it is the tab; stol
// passes over the padding and stops before the unit. Returns 0 when no line starts with the key.
long status_kb(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(strlen(key) + 1));
  return 0;
}

// What was published last per room: the state and when.
struct Sent {
  bool active = false;
  // Wall-clock microseconds, comparable with the time page() takes; 0 marks a change that has
  // already been counted.
  gint64 at_us = 0;
};
// Guards g_sent and g_delays, which the main thread and the measuring page share.
std::mutex g_mutex;
std::map<std::string, Sent> g_sent;
std::vector<double> g_delays[2];  // ms, per phase (1 page, 4 pages)
// Written by the main loop at a phase change and read by the measuring page to choose the list a
// delay goes into.
std::atomic<int> g_phase{0};

// A page: reads /api/events and matches each room's state with its publish.
void page(const std::string& url, std::atomic<bool>& stop, bool measure) {
  GMainContext* ctx = g_main_context_new();
  // The session and its stream belong to the thread's default context, so each page pushes a
  // private one before it creates the session.
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  g_signal_connect(msg, "authenticate", G_CALLBACK(+[](SoupMessage*, SoupAuth* auth, gboolean, gpointer) {
                     soup_auth_authenticate(auth, kUser, kPassword);
                     return FALSE;
                   }),
                   nullptr);
  GError* err = nullptr;
  GInputStream* in = soup_session_send(session, msg, nullptr, &err);
  if (!in) {
    fprintf(stderr, "bench_ward: page: %s\n", err ? err->message : "no stream");
    g_clear_error(&err);
  }
  GDataInputStream* data = in ? g_data_input_stream_new(in) : nullptr;
  while (data && !stop) {
    gsize len = 0;
    // This read blocks, so stop takes effect after the next line or when the station closes the
    // connection.
    gchar* line = g_data_input_stream_read_line_utf8(data, &len, nullptr, nullptr);
    if (!line) break;
    // Taken before the parsing and the lock, so that neither adds to the measured delay.
    const gint64 now = g_get_real_time();
    if (measure && g_str_has_prefix(line, "data: {\"camera_id\":\"")) {
      const std::string l = line;
      // The prefix tested above is 20 characters long, so the id starts at 20. For "room-7" the
      // closing quote is at 26 and substr takes 6 characters.
      const size_t a = 20, b = l.find('"', a);
      const std::string id = l.substr(a, b - a);
      const bool active = l.find("\"Fall Detected\":{\"active\":true") != std::string::npos;
      std::lock_guard<std::mutex> lock(g_mutex);
      auto it = g_sent.find(id);
      // A frame that still shows the state before the last change does not match, and a repeated
      // frame finds at_us already 0. Each change therefore gives at most one sample.
      if (it != g_sent.end() && it->second.active == active && it->second.at_us) {
        // Microseconds become milliseconds. The phase is the one in force when the frame is read,
        // not when the change was published.
        g_delays[g_phase].push_back(static_cast<double>(now - it->second.at_us) / 1000.0);
        it->second.at_us = 0;  // counted once
      }
    }
    g_free(line);
  }
  if (data) g_object_unref(data);
  if (in) g_object_unref(in);
  g_object_unref(msg);
  g_object_unref(session);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

// Sorts its own copy and takes the element at p times the count, rounded down. With 10 values p =
// 0.5 takes index 5, and p = 1.0 gives 10, held to 9, the maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // Options come in pairs. Text that is no number becomes 0 in atoi and ends at the lower bound, 1
  // room or 10 seconds.
  int rooms = 200, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--rooms")) rooms = std::clamp(atoi(argv[i + 1]), 1, 2000);
    if (!strcmp(argv[i], "--seconds")) seconds = std::clamp(atoi(argv[i + 1]), 10, 600);
  }
  gchar* tmp = g_dir_make_tmp("bench-ward-XXXXXX", nullptr);
  const std::string dir = tmp;
  g_free(tmp);
  const int port = event_test::free_port();
  const int http = event_test::free_port();
  event_test::Broker broker(dir, port);
  if (!broker.start()) {
    fprintf(stderr, "bench_ward: mosquitto did not start\n");
    return 1;
  }
  const std::string state = dir + "/state";
  g_mkdir_with_parents(state.c_str(), 0700);
  std::string error;
  // The login has to be in the state directory before the station starts, since the pages log in
  // with it.
  camplatform::HttpCredentials::store_login(state + "/http-credentials", kUser, "ostrel", kPassword, error);
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the station is spawned.
  std::ofstream(dir + "/ward.json") << "{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " << port
                                    << ", \"topic_prefix\": \"bench\"}, \"http\": {\"port\": " << http
                                    << "}, \"state_dir\": \"" << state << "\"}";
  const std::string ward = std::string(OSTREL_BINARY_DIR) + "/ostrel-ward";
  const std::string config = dir + "/ward.json";
  const gchar* wargv[] = {ward.c_str(), "--config", config.c_str(), nullptr};
  GPid pid = 0;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the process could not be collected with waitpid at the end,
  // nor its /proc entry be relied on during the run.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(wargv), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &pid,
                     nullptr)) {
    fprintf(stderr, "bench_ward: %s does not start\n", ward.c_str());
    return 1;
  }
  // Waits up to 200 x 50 ms = 10 s for the station's HTTP port, so that the first page does not
  // connect too early.
  for (int i = 0; i < 200 && !event_test::port_open(http); ++i) g_usleep(50000);

  mosquitto_lib_init();
  struct mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_connect(pub, "127.0.0.1", port, 30);
  // Network traffic runs on the library's own thread; the main loop just queues its messages.
  mosquitto_loop_start(pub);
  const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/api/events";
  std::atomic<bool> stop{false};
  std::vector<std::thread> pages;
  std::vector<std::unique_ptr<std::atomic<bool>>> extra_stops;
  // This one page stays open through both phases and supplies the delays of both.
  pages.emplace_back(page, url, std::ref(stop), true);
  // Half a second for the page to connect before the first message goes out.
  g_usleep(500000);

  // The fixed seed gives the same first due times on every run of one build.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gap_ms(3000, 6000);
  std::vector<gint64> next(static_cast<size_t>(rooms)), next_info(static_cast<size_t>(rooms));
  std::vector<bool> state_of(static_cast<size_t>(rooms), false);
  const gint64 t0 = g_get_monotonic_time();
  for (int r = 0; r < rooms; ++r) {
    next[static_cast<size_t>(r)] = t0 + gap_ms(rng) * 1000LL;
    // Spreads the first infos evenly over 10 s: with 200 rooms one falls due every 50 ms instead
    // of all at once.
    next_info[static_cast<size_t>(r)] = t0 + (r * 10000LL / rooms) * 1000LL;
  }
  std::string snapshot(30000, 'x');
  // 0xFF 0xD8 is the start marker of a JPEG; the rest of the 30000 bytes is filler.
  snapshot[0] = static_cast<char>(0xFF);
  snapshot[1] = static_cast<char>(0xD8);
  long messages = 0;
  double cpu[2] = {0, 0}, wall[2] = {0, 0};
  int phase_now = -1;
  double cpu_mark = cpu_seconds(pid), wall_mark = static_cast<double>(t0) / 1e6;
  std::vector<std::thread> four;
  std::atomic<bool> stop_four{false};
  while (g_get_monotonic_time() - t0 < seconds * G_USEC_PER_SEC) {
    const gint64 now = g_get_monotonic_time();
    // Ten-second slots alternate: at 12 s the phase is 1 (four pages), at 25 s it is 2 % 2 = 0
    // (one page).
    const int phase = static_cast<int>((now - t0) / (10 * G_USEC_PER_SEC)) % 2;
    if (phase != phase_now) {
      // CPU and wall time are read once, closing the old phase and opening the new one at the same
      // instant, before pages are started or joined.
      const double c = cpu_seconds(pid), w = static_cast<double>(now) / 1e6;
      if (phase_now >= 0) {
        cpu[phase_now] += c - cpu_mark;
        wall[phase_now] += w - wall_mark;
      }
      cpu_mark = c;
      wall_mark = w;
      if (phase == 1) {
        // Has to be cleared before the threads start, or the new pages would leave their read loop
        // at once.
        stop_four = false;
        for (int k = 0; k < 3; ++k) four.emplace_back(page, url, std::ref(stop_four), false);
      } else if (!four.empty()) {
        stop_four = true;
        // The extra pages end at their next line (every room frame).
        for (auto& t : four) t.join();
        // Joined threads must be dropped: the check for an empty list and the final join both rely
        // on it holding running threads only.
        four.clear();
      }
      // Set after the extra pages were started or joined, so delays seen during the change-over
      // still count for the phase that ends.
      g_phase = phase;
      phase_now = phase;
    }
    for (int r = 0; r < rooms; ++r) {
      const std::string id = "room-" + std::to_string(r);
      const std::string base = "bench/" + id + "/";
      const size_t i = static_cast<size_t>(r);
      if (now >= next_info[i]) {
        const std::string info = "{\"camera_id\":\"" + id + "\",\"room\":\"Room " + std::to_string(r) +
                                 "\",\"product_name\":\"CX\",\"version\":\"b\",\"status\":{\"code\":200,\"text\":\"AI\"},"
                                 "\"cycle_ms\":400}";
        mosquitto_publish(pub, nullptr, (base + "info").c_str(), static_cast<int>(info.size()), info.data(), 1, true);
        // Counted from now and not from the missed due time, so a late loop does not send a burst
        // to catch up.
        next_info[i] = now + 10 * G_USEC_PER_SEC;
        ++messages;
      }
      if (now >= next[i]) {
        // The states begin as false, so the first change of a room is a start.
        state_of[i] = !state_of[i];
        const std::string ev = std::string("{\"event\":\"Fall Detected\",\"key\":\"FallDetected\",\"active\":") +
                               (state_of[i] ? "true" : "false") + ",\"time\":\"2026-12-18T10:00:00Z\",\"data\":{}}";
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          // Recorded before the publish, because the page could otherwise receive the frame before
          // its entry exists. A change not yet seen by the page is overwritten here and gives no
          // sample.
          g_sent[id] = {state_of[i], g_get_real_time()};
        }
        mosquitto_publish(pub, nullptr, (base + "event/AppPlatform/OstrelApplication/FallDetected").c_str(),
                          static_cast<int>(ev.size()), ev.data(), 1, true);
        if (state_of[i])
          mosquitto_publish(pub, nullptr, (base + "snapshot").c_str(), static_cast<int>(snapshot.size()),
                            snapshot.data(), 1, true);
        next[i] = now + gap_ms(rng) * 1000LL;
        // A start sends the event and the snapshot, an end just the event.
        messages += state_of[i] ? 2 : 1;
      }
    }
    g_usleep(5000);
  }
  // The loop closes a phase only at a switch, so the last one is closed here, while the station
  // still runs and /proc has its figures.
  const double c = cpu_seconds(pid), w = static_cast<double>(g_get_monotonic_time()) / 1e6;
  cpu[phase_now] += c - cpu_mark;
  wall[phase_now] += w - wall_mark;
  const long rss = status_kb(pid, "VmRSS:"), hwm = status_kb(pid, "VmHWM:");
  // Both flags are set before the station is ended: the closed connections then wake pages blocked
  // in a read, and the joins below can finish.
  stop_four = true;
  stop = true;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Not empty when the run ends in a four-page slot, as the default 60 s does (50 to 60 s is slot
  // 5, phase 1).
  for (auto& t : four) t.join();
  for (auto& t : pages) t.join();
  // The unforced mosquitto_loop_stop waits for the network thread, which ends only after a
  // disconnect.
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, false);
  mosquitto_destroy(pub);
  broker.stop();
  event_test::run("rm -rf " + dir);

  printf("CPU: %s\n", cpu_model().c_str());
  printf("%d rooms, %d s, %ld messages published (%.0f/s)\n", rooms, seconds, messages,
         static_cast<double>(messages) / seconds);
  printf("station memory: %ld KiB resident at the end, %ld KiB at most\n", rss, hwm);
  const char* names[2] = {"1 page ", "4 pages"};
  for (int p = 0; p < 2; ++p) {
    std::lock_guard<std::mutex> lock(g_mutex);
    printf("%s: station CPU %.1f %% of one core; publish -> page delay p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu changes)\n",
           names[p], wall[p] > 0 ? 100.0 * cpu[p] / wall[p] : 0.0, percentile(g_delays[p], 0.5),
           percentile(g_delays[p], 0.99), percentile(g_delays[p], 1.0), g_delays[p].size());
  }
  // Compares CPU per second of wall time, so phases of unequal length can be set against each
  // other. A run too short for the second phase prints no ratio.
  if (wall[0] > 0 && wall[1] > 0 && cpu[0] > 0)
    printf("CPU ratio 4 pages / 1 page: %.2f\n", (cpu[1] / wall[1]) / (cpu[0] / wall[0]));
  return 0;
}
