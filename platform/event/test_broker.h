// For tests: a real mosquitto broker on a free loopback port, a subscriber
// that records what arrives, and a listener that accepts connections and
// never answers (a broker that hangs).
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace event_test {

// Lets tests speak MQTT over real loopback sockets. free_port() binds to port 0, so that the
// kernel picks a port, and returns the number after closing the socket; a Broker can then listen
// there and a Subscriber connect to it. Broker::start() uses port_open() to learn when the process
// accepts connections. The callbacks of a Subscriber run on libmosquitto's network thread and
// record into members under m_mutex, where the waiting methods of the test thread see them.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True when something accepts a connection on the port, whoever it is; the probe connection is
// closed again at once.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// mosquitto on 127.0.0.1:port, without persistence, until stop().
class Broker {
 public:
  // extra: further configuration lines; without them anyone may connect.
  Broker(const std::string& dir, int port, const std::string& extra = "allow_anonymous true\n") : m_port(port) {
    // The port in both names lets several brokers share one directory.
    m_conf = dir + "/mosquitto-" + std::to_string(port) + ".conf";
    m_log = dir + "/mosquitto-" + std::to_string(port) + ".log";
    // Started by root, mosquitto would switch to its own user and could not
    // read the test's private files; it stays the user running the test.
    std::ofstream(m_conf) << "listener " << port << " 127.0.0.1\npersistence false\nlog_dest file " << m_log
                          << "\nuser " << g_get_user_name() << "\n"
                          << extra;
  }
  ~Broker() { stop(); }
  bool start() {
    gchar* argv[] = {const_cast<gchar*>("/usr/sbin/mosquitto"), const_cast<gchar*>("-c"),
                     const_cast<gchar*>(m_conf.c_str()), nullptr};
    GError* err = nullptr;
    // DO_NOT_REAP_CHILD leaves the process to the waitpid in stop(). Its standard output is
    // dropped because the configuration sends the log to m_log.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &m_pid, &err)) {
      g_clear_error(&err);
      return false;
    }
    // Up to 100 probes 50 ms apart, so a broker that does not come up costs about five seconds.
    for (int i = 0; i < 100; ++i) {
      if (port_open(m_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The process may still be running here; m_pid is kept, so stop() or the destructor ends it.
    return false;
  }
  void stop() {
    // Covers a broker that was not started or is stopped already. It also matters for kill: a pid
    // of 0 would signal the whole process group of the test.
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Returns once the process has ended, so the port is no longer held by it and no zombie
    // remains.
    waitpid(m_pid, &status, 0);
    m_pid = 0;
  }
  int port() const { return m_port; }
  // What the broker logged, for failure messages.
  std::string log() const {
    std::ifstream in(m_log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  int m_port;
  std::string m_conf;
  std::string m_log;
  GPid m_pid = 0;
};

struct Received {
  std::string topic;
  std::string payload;
  // Set when the broker delivered a stored message because of the new subscription, not one
  // published while subscribed.
  bool retained;
  gint64 at_us = 0;  // g_get_real_time() on arrival
};

// A libmosquitto client subscribed to a topic filter.
class Subscriber {
 public:
  // Empty fields switch their feature off: no user means no login, no ca_file means plain TCP.
  struct Options {
    std::string user;
    std::string password;
    std::string ca_file;  // TLS when set
  };
  // Passes this as the user object, which each callback gets back as obj; the object must
  // therefore stay at its address, and the callbacks are set before connecting so that no event is
  // missed.
  Subscriber(int port, const std::string& filter, const Options& options = {}) : m_filter(filter) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(nullptr, true, this);
    if (!options.user.empty()) mosquitto_username_pw_set(m_mosq, options.user.c_str(), options.password.c_str());
    if (!options.ca_file.empty()) mosquitto_tls_set(m_mosq, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_callback_set(m_mosq, [](struct mosquitto* m, void* obj, int rc) {
      auto* self = static_cast<Subscriber*>(obj);
      // Subscribing here rather than once after connecting repeats it on a reconnection, as a
      // clean session keeps no subscriptions at the broker.
      if (rc == 0) mosquitto_subscribe(m, nullptr, self->m_filter.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_mosq, [](struct mosquitto*, void* obj, int, int, const int*) {
      auto* self = static_cast<Subscriber*>(obj);
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // Set by the broker's acknowledgement, not by sending the request.
      self->m_subscribed = true;
      self->m_cv.notify_all();
    });
    mosquitto_message_callback_set(m_mosq, [](struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
      auto* self = static_cast<Subscriber*>(obj);
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // Topic and payload are copied because the library frees the message after the callback. The
      // payload is taken by its length, since it may contain zero bytes.
      self->m_messages.push_back({msg->topic,
                                  std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
                                  msg->retain, g_get_real_time()});
      self->m_cv.notify_all();
    });
    mosquitto_connect(m_mosq, "127.0.0.1", port, 10);
    // From here on the callbacks run on another thread, and the members they use need m_mutex.
    mosquitto_loop_start(m_mosq);
  }
  ~Subscriber() {
    // The order matters: the disconnect lets the network thread end, loop_stop waits for it, and
    // only then can the client and the members used by the callbacks go.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
  }
  // False on timeout. To be called before publishing something that is not retained, which would
  // otherwise pass before the subscription exists.
  bool wait_subscribed(int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_subscribed; });
  }
  // Waits until pred holds for the messages so far.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred, int timeout_ms = 5000) {
    // pred runs with m_mutex held, so it must not call messages(), which locks the same mutex.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Checked once before waiting, so messages that came earlier count, and again after each
    // arrival.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_messages); });
  }
  // Returns a copy, which stays valid while further messages come in.
  std::vector<Received> messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  struct mosquitto* m_mosq;
  std::string m_filter;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_subscribed = false;
  std::vector<Received> m_messages;
};

// Runs a command line; true when it exits with 0.
inline bool run(const std::string& command_line) {
  gint status = 0;
  GError* err = nullptr;
  gchar* out = nullptr;
  gchar* errout = nullptr;
  // The exit status is looked at only when the command could be started; an end by a signal counts
  // as failure too.
  bool ok = g_spawn_command_line_sync(command_line.c_str(), &out, &errout, &status, &err) &&
            g_spawn_check_wait_status(status, nullptr);
  g_clear_error(&err);
  g_free(out);
  g_free(errout);
  return ok;
}

// Accepts TCP connections on a loopback port and never answers.
class SilentListener {
 public:
  SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // There is no accept() call: the kernel completes the handshake and queues the connection, so
    // a client sees a successful connect and then waits for a reply.
    listen(m_fd, 16);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace event_test
