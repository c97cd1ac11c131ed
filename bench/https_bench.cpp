// What HTTPS costs the web server (http_service.h): the same small answer
// over plain HTTP and over TLS, one connection a request as the server
// keeps them, in interleaved rounds. The two servers run in a child process
// (TLS handshakes run on GLib's worker threads), so its CPU time is the
// servers' alone. Prints, for each, the server's CPU time and the client's
// wall time per request, and their ratios.
//   cmake --build build --target bench_https && build/bench_https [requests per round] [rounds]
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/http_service.h"
#include "platform/http/http_test_client.h"
#include "tests/support/test_certificates.h"

namespace {

// User and system time of a process, in milliseconds.
double process_cpu_ms(pid_t pid) {
  gchar* text = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text, nullptr, nullptr)) return 0;
  // The fields after the command's closing parenthesis; utime and stime are
  // the 14th and 15th of the line.
  const char* p = strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  g_free(text);
  return static_cast<double>(utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unique_ptr<camplatform::HttpService> serve(const ostrel_test::TestCertificates* tls) {
  camplatform::HttpServiceOptions o;
  o.metrics.serve = true;  // loopback, no token: no login in the way
  o.metrics.text = [] { return std::string("# HELP ostrel_up 1\n# TYPE ostrel_up gauge\nostrel_up 1\n"); };
  if (tls) {
    o.tls_certificate = tls->certificate;
    o.tls_key = tls->key;
  }
  std::string why;
  auto http = camplatform::HttpService::start(o, why);
  if (!http) {
    fprintf(stderr, "cannot serve: %s\n", why.c_str());
    exit(1);
  }
  return http;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? atoi(argv[2]) : 8;
  gchar* dir = g_dir_make_tmp("bench-https-XXXXXX", nullptr);
  const ostrel_test::TestCertificates certs = ostrel_test::make_test_certificates(dir);
  if (!certs.error.empty()) {
    fprintf(stderr, "%s\n", certs.error.c_str());
    return 1;
  }
  // The servers in a child; it tells their ports through a pipe.
  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    auto plain = serve(nullptr);
    auto tls = serve(&certs);
    const int both[2] = {plain->port(), tls->port()};
    if (write(ports[1], both, sizeof both) != sizeof both) _exit(1);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    _exit(0);
  }
  int both[2] = {0, 0};
  if (read(ports[0], both, sizeof both) != sizeof both) return 1;
  struct Side {
    const char* name;
    std::string url, ca;
    double cpu_ms = 0, wall_ms = 0;
  } sides[] = {{"plain HTTP", "http://127.0.0.1:" + std::to_string(both[0]) + "/metrics", ""},
               {"HTTPS", "https://127.0.0.1:" + std::to_string(both[1]) + "/metrics", certs.ca}};
  for (int r = 0; r < rounds; ++r) {
    for (Side& s : sides) {
      ostrel_test::HttpRequest req;
      req.url = s.url;
      req.ca_file = s.ca;
      const double cpu = process_cpu_ms(child);
      const gint64 start = g_get_monotonic_time();
      for (int i = 0; i < per_round; ++i) {
        if (ostrel_test::http_fetch(req).status != 200) {
          fprintf(stderr, "%s: no answer\n", s.name);
          kill(child, SIGKILL);
          return 1;
        }
      }
      s.wall_ms += static_cast<double>(g_get_monotonic_time() - start) / 1e3;
      s.cpu_ms += process_cpu_ms(child) - cpu;
    }
  }
  const double n = static_cast<double>(per_round) * rounds;
  printf("%d requests each, %d interleaved rounds\n", per_round * rounds, rounds);
  for (const Side& s : sides)
    printf("%-10s  server %.3f ms CPU a request, client %.3f ms wall\n", s.name, s.cpu_ms / n, s.wall_ms / n);
  printf("HTTPS / plain: CPU %.1f, wall %.1f\n", sides[1].cpu_ms / sides[0].cpu_ms, sides[1].wall_ms / sides[0].wall_ms);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  gchar* argv_rm[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), dir, nullptr};
  g_spawn_sync(nullptr, argv_rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(dir);
  return 0;
}
