// ostrel-ward: the nurse station of a ward. Every camera's alarms on one
// page, from the ward's MQTT broker (docs/ward.md).
//
//   ostrel-ward --config FILE
//
// Exit codes: 0 after SIGINT or SIGTERM; 2 for bad arguments or a
// configuration with a wrong field (named in the message); 1 when the
// station cannot run (state directory, history, logins, HTTP port).
#include <glib-unix.h>
#include <glib.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/service/cam_service.h"
#include "ward/ward_config.h"
#include "ward/ward_station.h"

#ifndef OSTREL_WARD_WEB_DIR
#define OSTREL_WARD_WEB_DIR "web"
#endif

namespace {

// The page: OSTREL_WARD_WEB_DIR when set; beside an installed executable
// (<root>/usr/bin/ostrel-ward: <root>/usr/share/ostrel-ward/web); else the
// source tree's.
std::string web_dir() {
  const char* given = g_getenv("OSTREL_WARD_WEB_DIR");
  if (given && *given) return given;
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  std::string installed;
  if (exe) {
    gchar* dir = g_path_get_dirname(exe);
    gchar* web = g_build_filename(dir, "..", "share", "ostrel-ward", "web", nullptr);
    gchar* canonical = g_canonicalize_filename(web, nullptr);
    gchar* index = g_build_filename(canonical, "index.html", nullptr);
    if (g_file_test(index, G_FILE_TEST_IS_REGULAR)) installed = canonical;
    g_free(index);
    g_free(canonical);
    g_free(web);
    g_free(dir);
    g_free(exe);
  }
  return installed.empty() ? OSTREL_WARD_WEB_DIR : installed;
}

gboolean on_signal(gpointer loop) {
  cam_service_stopping();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The watchdog's ping, from the main loop that serves the page and takes
// the rooms' messages.
gboolean on_watchdog(gpointer) {
  cam_service_alive();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--config") && i + 1 < argc) {
      config_path = argv[++i];
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      printf("usage: ostrel-ward --config FILE\n");
      return 0;
    } else {
      fprintf(stderr, "ostrel-ward: unexpected argument %s\nusage: ostrel-ward --config FILE\n", argv[i]);
      return 2;
    }
  }
  if (config_path.empty()) {
    fprintf(stderr, "usage: ostrel-ward --config FILE\n");
    return 2;
  }
  ward::Config config;
  try {
    config = ward::load_config(config_path);
  } catch (const ward::ConfigError& e) {
    fprintf(stderr, "ostrel-ward: %s\n", e.what());
    return 2;
  }
  openlog("ostrel-ward", LOG_PID | LOG_PERROR, LOG_USER);
  ward::Station station(config, web_dir());
  std::string why;
  if (!station.start(why)) {
    fprintf(stderr, "ostrel-ward: %s\n", why.c_str());
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  signal(SIGPIPE, SIG_IGN);
  if (const guint64 watchdog_us = cam_service_watchdog_us())
    g_timeout_add(static_cast<guint>(std::max<guint64>(watchdog_us / 4000, 1)), on_watchdog, nullptr);
  cam_service_ready();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  syslog(LOG_INFO, "ward: stopping");
  return 0;
}
