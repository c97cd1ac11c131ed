// For tests: a real mosquitto broker on a free loopback port, a subscriber
// that records what arrives, a listener that accepts connections and never
// answers (a broker that hangs), and a proxy in front of a broker that
// cuts connections like a network failure.
#pragma once

#include <arpa/inet.h>
#include <glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <list>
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
  bool retained;
  gint64 at_us = 0;  // g_get_real_time() on arrival
  int expiry_s = -1;  // MQTT 5: the message expiry interval; -1 when none
};

struct SubscriberOptions {
  std::string user;
  std::string password;
  std::string ca_file;  // TLS when set
  bool v5 = false;      // MQTT 5 (the messages' expiry is read)
};

// A libmosquitto client subscribed to a topic filter.
class Subscriber {
 public:
  using Options = SubscriberOptions;
  Subscriber(int port, const std::string& filter, const Options& options = {}) : m_filter(filter) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(nullptr, true, this);
    if (!options.user.empty()) mosquitto_username_pw_set(m_mosq, options.user.c_str(), options.password.c_str());
    if (!options.ca_file.empty()) mosquitto_tls_set(m_mosq, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (options.v5) mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_mosq, [](struct mosquitto* m, void* obj, int rc) {
      auto* self = static_cast<Subscriber*>(obj);
      if (rc == 0) mosquitto_subscribe(m, nullptr, self->m_filter.c_str(), 1);
    });
    mosquitto_subscribe_callback_set(m_mosq, [](struct mosquitto*, void* obj, int, int, const int*) {
      auto* self = static_cast<Subscriber*>(obj);
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_subscribed = true;
      self->m_cv.notify_all();
    });
    mosquitto_message_v5_callback_set(
        m_mosq, [](struct mosquitto*, void* obj, const struct mosquitto_message* msg, const mosquitto_property* props) {
          auto* self = static_cast<Subscriber*>(obj);
          uint32_t expiry = 0;
          const bool has_expiry =
              mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false) != nullptr;
          std::lock_guard<std::mutex> lock(self->m_mutex);
          self->m_messages.push_back(
              {msg->topic,
               std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
               msg->retain, g_get_real_time(), has_expiry ? static_cast<int>(expiry) : -1});
          self->m_cv.notify_all();
        });
    mosquitto_connect(m_mosq, "127.0.0.1", port, 10);
    mosquitto_loop_start(m_mosq);
  }
  ~Subscriber() {
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
  }
  bool wait_subscribed(int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_subscribed; });
  }
  // Waits until pred holds for the messages so far.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& pred, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_messages); });
  }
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

// A TCP proxy between clients and the broker on broker_port, on a free
// loopback port of its own. cut() closes every connection at once on both
// sides, as a network failure does (the broker gets no DISCONNECT, the
// client no answer); while down, connections are refused. With
// refuse_mqtt5 it answers an MQTT 5 CONNECT as a broker of MQTT 3.1.1 does
// ("unacceptable protocol version") and passes every other through.
class CutProxy {
 public:
  explicit CutProxy(int broker_port) : m_broker(broker_port), m_port(free_port()) {
    if (pipe(m_wake) != 0) m_wake[0] = m_wake[1] = -1;
    listen_now();
    m_thread = std::thread([this] { run(); });
  }
  ~CutProxy() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    poke();
    m_thread.join();
    close(m_wake[0]);
    close(m_wake[1]);
  }
  int port() const { return m_port; }
  // Every connection closed now; new ones are taken unless down.
  void cut() { command([this] { m_cut = true; }); }
  void set_down(bool down) {
    command([this, down] {
      m_down = down;
      m_cut = m_cut || down;
    });
  }
  void refuse_mqtt5(bool on) { command([this, on] { m_refuse5 = on; }); }
  // Connections cut so far (tests' failure messages).
  int cuts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cuts;
  }

 private:
  struct Pair {
    int client = -1, broker = -1;
    bool first = true;  // nothing read from the client yet
  };
  void command(const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      f();
    }
    poke();
  }
  void poke() {
    const char c = 0;
    if (write(m_wake[1], &c, 1) < 0) {
    }
  }
  void listen_now() {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listen, 16);
  }
  static int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static void close_pair(Pair& p) {
    if (p.client >= 0) close(p.client);
    if (p.broker >= 0) close(p.broker);
    p.client = p.broker = -1;
  }
  // An MQTT 5 CONNECT: type 1, the remaining length, "MQTT", level 5.
  static bool is_mqtt5_connect(const char* b, ssize_t n) {
    if (n < 2 || (static_cast<unsigned char>(b[0]) >> 4) != 1) return false;
    ssize_t at = 1;
    while (at < n && (static_cast<unsigned char>(b[at]) & 0x80)) ++at;
    at += 1 + 6;  // past the length, then 00 04 M Q T T
    return at < n && b[at] == 5;
  }
  void run() {
    std::list<Pair> pairs;
    char buf[65536];
    for (;;) {
      bool refuse5 = false;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) break;
        if (m_cut) {
          for (Pair& p : pairs) close_pair(p);
          pairs.clear();
          m_cut = false;
          ++m_cuts;
        }
        if (m_down && m_listen >= 0) {
          close(m_listen);
          m_listen = -1;
        } else if (!m_down && m_listen < 0) {
          listen_now();
        }
        refuse5 = m_refuse5;
      }
      std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
      if (m_listen >= 0) fds.push_back({m_listen, POLLIN, 0});
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.broker, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) {
        char c[64];
        if (read(m_wake[0], c, sizeof c) < 0) {
        }
      }
      size_t at = 1;
      if (m_listen >= 0) {
        if (fds[at].revents & POLLIN) {
          const int c = accept(m_listen, nullptr, nullptr);
          const int b = c >= 0 ? connect_to(m_broker) : -1;
          if (c >= 0 && b >= 0)
            pairs.push_back({c, b, true});
          else if (c >= 0)
            close(c);
        }
        ++at;
      }
      for (auto it = pairs.begin(); it != pairs.end() && at + 1 < fds.size(); at += 2) {
        Pair& p = *it;
        bool gone = false;
        if (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(p.client, buf, sizeof buf);
          if (n <= 0) {
            gone = true;
          } else if (p.first && refuse5 && is_mqtt5_connect(buf, n)) {
            static const char refused[] = {0x20, 0x02, 0x00, 0x01};  // 3.1.1 CONNACK, code 1
            if (write(p.client, refused, sizeof refused) < 0) {
            }
            gone = true;
          } else {
            gone = write(p.broker, buf, static_cast<size_t>(n)) != n;
          }
          p.first = false;
        }
        if (!gone && (fds[at + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = read(p.broker, buf, sizeof buf);
          gone = n <= 0 || write(p.client, buf, static_cast<size_t>(n)) != n;
        }
        if (gone) {
          close_pair(p);
          it = pairs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Pair& p : pairs) close_pair(p);
    if (m_listen >= 0) close(m_listen);
  }

  const int m_broker;
  const int m_port;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  bool m_stop = false;
  bool m_cut = false;
  bool m_down = false;
  bool m_refuse5 = false;
  int m_cuts = 0;
};

}  // namespace event_test
