// What both engines share: the table that picks one, the worker thread,
// the allocator settings and the tensor files' input and output.
#include "platform/infer/engine.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/device/device_profile.h"
#include "platform/device/room_cpus.h"

namespace camplatform::infer {
namespace {

constexpr int kComputeNice = 10;

// glibc's allocator: without these, every inference returns its large
// intermediate buffers to the kernel and faults them in again (hundreds of
// megabytes of fresh pages per run).
constexpr int kMmapThreshold = 32 * 1024 * 1024;  // the largest glibc accepts
constexpr int kTrimThreshold = 512 * 1024 * 1024;
constexpr int kTopPad = 64 * 1024 * 1024;

using MakeEngine = std::unique_ptr<Engine> (*)(int threads);

struct EngineEntry {
  const char* name;
  MakeEngine make;       // fp32
  MakeEngine make_int8;  // null: the engine runs fp32 only
};

// The table of engines.
constexpr EngineEntry kEngines[] = {
    {"torch", make_torch_engine, nullptr},
    {"onednn", make_onednn_engine, make_onednn_int8_engine},
};

// The device profile's "inference_precision" values.
constexpr const char* kPrecisions[] = {"fp32", "int8"};

Engine* make_engine() {
  const DeviceProfile& profile = device_profile_or_exit();
  const std::string& precision = profile.inference_precision;
  if (std::find(std::begin(kPrecisions), std::end(kPrecisions), precision) == std::end(kPrecisions)) {
    std::string known;
    for (const char* p : kPrecisions) known += std::string(known.empty() ? "" : ", ") + p;
    throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                      "the device profile names the inference precision \"" + precision + "\"; known: " + known);
  }
  for (const auto& e : kEngines) {
    if (profile.inference_engine != e.name) continue;
    MakeEngine make = precision == "int8" ? e.make_int8 : e.make;
    if (!make)
      throw EngineError(INFER_ERROR_INVALID_ARGUMENT, "the inference engine \"" + profile.inference_engine +
                                                          "\" does not run the precision \"" + precision + "\"");
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_TOP_PAD, kTopPad);
    int threads = profile.inference_threads > 0 ? profile.inference_threads : room_cpus();
    Engine* engine = make(threads).release();
    syslog(LOG_INFO, "infer: %s engine (%s) with %d compute thread%s", e.name, precision.c_str(), threads,
           threads == 1 ? "" : "s");
    return engine;
  }
  std::string known;
  for (const auto& e : kEngines) known += std::string(known.empty() ? "" : ", ") + e.name;
  throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                    "the device profile names the inference engine \"" + profile.inference_engine +
                        "\"; known: " + known);
}

}  // namespace

Engine& Engine::instance() {
  // Never destroyed: the worker thread may be waiting when the process
  // exits, and the libraries' own globals go away in an order of their own.
  static Engine* engine = make_engine();
  return *engine;
}

EngineWorker::EngineWorker(std::function<void()> setup) {
  std::promise<void> started;
  auto ready = started.get_future();
  m_thread = std::thread([this, &setup, &started] {
    pthread_setname_np(pthread_self(), "infer");
    sched_param param{};
    param.sched_priority = 0;
    if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0)
      syslog(LOG_INFO, "infer: compute threads keep the normal scheduling class");
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, nice_now + kComputeNice));
    setup();
    started.set_value();
    loop();
  });
  ready.wait();
}

void EngineWorker::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this] { return !m_queue.empty(); });
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    task();
  }
}

void check_binding(const Binding& b, const std::string& what, const std::string& shape) {
  if (b.fd < 0) throw EngineError(INFER_ERROR_INVALID_FD, what + " has no file descriptor");
  struct stat st;
  if (fstat(b.fd, &st) != 0)
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": descriptor " + std::to_string(b.fd) + " is not usable (" +
                                                  std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode))
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": descriptor " + std::to_string(b.fd) + " is not a file");
  int64_t region = static_cast<int64_t>(st.st_size) - b.offset;
  if (b.offset < 0 || region != static_cast<int64_t>(b.bytes))
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": the bound file holds " + std::to_string(region < 0 ? 0 : region) +
                                                  " bytes from offset " + std::to_string(b.offset) + ", the tensor (" +
                                                  shape + ") needs " + std::to_string(b.bytes));
}

std::string tensor_label(const ModelDescription& desc, bool input, size_t i) {
  const auto& list = input ? desc.inputs : desc.outputs;
  return std::string(input ? "input " : "output ") + std::to_string(i) + " (" + list[i].name + ")";
}

void check_bindings(const EngineJob& job) {
  const ModelDescription& desc = job.model->description;
  for (size_t i = 0; i < job.inputs.size(); ++i)
    check_binding(job.inputs[i], tensor_label(desc, true, i), desc.inputs[i].shape_text());
  for (size_t i = 0; i < job.outputs.size(); ++i)
    check_binding(job.outputs[i], tensor_label(desc, false, i), desc.outputs[i].shape_text());
}

void read_all(int fd, void* buf, size_t n, int64_t offset, const std::string& what) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw EngineError(INFER_ERROR_IO, "reading " + what + " failed: " + std::strerror(errno));
    if (r == 0) throw EngineError(INFER_ERROR_IO, "reading " + what + " failed: the file ended early");
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
}

void write_all(int fd, const void* buf, size_t n, int64_t offset, const std::string& what) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw EngineError(INFER_ERROR_IO, "writing " + what + " failed: " + std::strerror(r < 0 ? errno : EIO));
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
}

}  // namespace camplatform::infer
