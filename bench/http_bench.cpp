// Latency of the web server while the analysis cycles run: the program is
// started on a room clip with two inference threads, and the page, a
// snapshot, get_status_code and the first event of the event stream are
// asked for one after another, then by 50 clients at once (the kinds
// interleaved in both). Prints the 50th and 99th percentile and the maximum
// of each, in milliseconds, and the CPU time the program used meanwhile.
// Each part runs for the given seconds (default 30, many cycles), every client
// pausing 25 ms (sequential) or 100 ms (50 clients) between requests.
//   cmake --build build --target bench_http ostrel && build/bench_http [clip] [seconds]
#include <glib.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "platform/http/http_credentials.h"
#include "platform/param/cam_param.h"
#include "platform/http/http_test_client.h"

namespace {

constexpr char kPassword[] = "Bench-Password-1";

int free_port() {
  GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* a = g_inet_socket_address_new(lo, 0);
  g_socket_bind(s, a, FALSE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(s, nullptr);
  const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(a);
  g_object_unref(lo);
  g_object_unref(s);
  return port;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * v.size())) - 1);
  return v[i];
}

struct Kind {
  const char* name;
  std::string request;
  std::string until;  // read until this; empty: one whole response
};

// One request on a fresh connection; milliseconds, or -1 when it failed.
double one(int port, const Kind& k) {
  const double start = bench::now_ms();
  ostrel_test::RawConnection c(port, 30000);
  if (!c.send(k.request)) return -1;
  if (k.until.empty()) {
    const std::string r = c.read_response();
    if (r.rfind("HTTP/1.1 200", 0) != 0) return -1;
  } else if (c.read_until(k.until).find(k.until) == std::string::npos) {
    return -1;
  }
  return bench::now_ms() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string clip =
      argc > 1 && *argv[1] ? argv[1] : std::string(OSTREL_TESTDATA) + "/rooms/S1_ADL_10.mp4";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  gchar* tmp = g_dir_make_tmp("http-bench-XXXXXX", nullptr);
  const std::string dir = tmp;
  g_free(tmp);
  const std::string state = dir + "/state";
  const int port = free_port();
  {
    std::ofstream out(dir + "/profile.json");
    out << "{\"product_name\": \"CX-D210-LE\", \"focal_length_um\": 4950, \"inference_threads\": 2,"
        << " \"package_dir\": \"" << OSTREL_BINARY_DIR << "/package\", \"state_dir\": \"" << state << "\","
        << " \"http\": {\"port\": " << port << "},"
        << " \"video\": {\"kind\": \"file\", \"location\": \"" << clip << "\", \"loop\": true}}";
  }
  std::string error;
  if (!camplatform::HttpCredentials::store_login(state + "/http-credentials", "bench", "ostrel", kPassword, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The analysis runs only once the licence is accepted, as an installer
  // would have done on the page.
  setenv("CAM_DEVICE_PROFILE", (dir + "/profile.json").c_str(), 1);
  GError* perr = nullptr;
  CamParam* params = cam_param_new("ostrel", &perr);
  if (params) cam_param_add(params, "EulaAccepted", "true", "bool", nullptr);  // the program adds it otherwise
  if (!params || !cam_param_set(params, "EulaAccepted", "true", TRUE, &perr)) {
    std::fprintf(stderr, "cannot accept the licence: %s\n", perr ? perr->message : "?");
    return 1;
  }
  cam_param_free(params);
  const std::string log = dir + "/ostrel.log";
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the benchmark
    setenv("CAM_DEVICE_PROFILE", (dir + "/profile.json").c_str(), 1);
    FILE* f = std::fopen(log.c_str(), "w");
    dup2(fileno(f), 1);
    dup2(fileno(f), 2);
    execl((std::string(OSTREL_BINARY_DIR) + "/ostrel").c_str(), "ostrel", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string login = "Authorization: " + ostrel_test::basic_auth("bench", kPassword) + "\r\n";
  auto get = [&](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n" + host + login + "\r\n"; };
  const std::vector<Kind> kinds = {
      {"page", get("/app/ostrel/"), ""},
      {"snapshot", get("/platform/snapshot.jpg"), ""},
      {"get_status_code", get("/app/ostrel/control.cgi?action=get_status_code"), ""},
      {"SSE first event", get("/platform/events"), "event: state\ndata: "},
  };
  // Ready: the server answers and a composited picture exists, and a few
  // cycles have run.
  const double deadline = bench::now_ms() + 180000;
  while (bench::now_ms() < deadline && one(port, kinds[1]) < 0) g_usleep(500000);
  if (one(port, kinds[1]) < 0) {
    std::fprintf(stderr, "the program did not start serving; its log: %s\n", log.c_str());
    kill(pid, SIGTERM);
    return 1;
  }
  g_usleep(5 * G_USEC_PER_SEC);

  std::printf("{\"clip\": \"%s\", \"inference_threads\": 2, \"seconds\": %d,\n", clip.c_str(), seconds);
  for (int clients : {1, 50}) {
    std::map<std::string, std::vector<double>> times;
    std::mutex mutex;
    std::atomic<int> failed{0};
    const double cpu0 = cpu_seconds(pid);
    const double t0 = bench::now_ms();
    std::vector<std::thread> threads;
    const double end = t0 + seconds * 1000.0;
    const gulong pause_us = clients == 1 ? 25000 : 100000;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (size_t k = static_cast<size_t>(c); bench::now_ms() < end; ++k) {
          const Kind& kind = kinds[k % kinds.size()];
          const double ms = one(port, kind);
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (ms < 0)
              ++failed;
            else
              times[kind.name].push_back(ms);
          }
          g_usleep(pause_us);
        }
      });
    for (auto& t : threads) t.join();
    const double wall = (bench::now_ms() - t0) / 1000.0;
    const double cpu = cpu_seconds(pid) - cpu0;
    // The last cycle's duration, as the page shows it.
    std::string cycle;
    {
      ostrel_test::RawConnection c(port, 30000);
      c.send(get("/app/ostrel/control.cgi?action=get_execution_time"));
      const std::string r = c.read_response();
      cycle = r.substr(r.find("\r\n\r\n") + 4);
      while (!cycle.empty() && (cycle.back() == '\n' || cycle.back() == '\r')) cycle.pop_back();
    }
    std::printf(" \"%s\": {\"failed\": %d, \"program_cpu_cores\": %.2f, \"wall_s\": %.1f, \"last_cycle_ms\": \"%s\"",
                clients == 1 ? "sequential" : "50 clients", failed.load(), cpu / wall, wall, cycle.c_str());
    for (const Kind& k : kinds) {
      const auto& v = times[k.name];
      std::printf(",\n   \"%s\": {\"n\": %zu, \"p50_ms\": %.1f, \"p99_ms\": %.1f, \"max_ms\": %.1f}", k.name, v.size(),
                  percentile(v, 50), percentile(v, 99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    }
    std::printf("}%s\n", clients == 1 ? "," : "");
  }
  std::printf("}\n");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = read_file(log);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) std::fprintf(stderr, "the program did not stop cleanly; its log: %s\n", log.c_str());
  return clean ? 0 : 1;
}
