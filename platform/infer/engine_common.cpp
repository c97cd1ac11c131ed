// What the service and every engine share: the worker thread and the
// tensor files' input and output (linked into the service and into each
// engine module).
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

#include "platform/infer/engine.h"

namespace camplatform::infer {
namespace {

// Added to the nice value the thread already has: from 5 it becomes 15, from 12 it stops at the
// cap of 19.
constexpr int kComputeNice = 10;

}  // namespace

EngineWorker::EngineWorker(std::function<void()> setup) {
  std::promise<void> started;
  auto ready = started.get_future();
  m_thread = std::thread([this, &setup, &started] {
    pthread_setname_np(pthread_self(), "infer");
    sched_param param{};
    param.sched_priority = 0;
    // SCHED_BATCH takes only priority 0. A refusal is logged and the worker goes on.
    if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0)
      syslog(LOG_INFO, "infer: compute threads keep the normal scheduling class");
    // Linux keeps a nice value per thread, so the kernel's thread id limits the change to this
    // worker.
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // getpriority may return -1 as a real nice value; only errno, cleared first, tells that from a
    // failure.
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, nice_now + kComputeNice));
    setup();
    started.set_value();
    loop();
  });
  // The thread borrows `setup` and `started` from this frame, so the constructor must not return
  // before both have been used.
  ready.wait();
}

// Runs tasks one at a time in queue order and never returns. A task must not use call() on its own
// worker: it would wait for a task that only this thread can run.
void EngineWorker::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this] { return !m_queue.empty(); });
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Run with the mutex released, so other threads can queue meanwhile. What a task from call()
    // throws goes into its future, not through this loop.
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
  // The match is exact: with 1000 bytes in the file and offset 200, only an 800-byte tensor
  // passes.
  if (b.offset < 0 || region != static_cast<int64_t>(b.bytes))
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": the bound file holds " + std::to_string(region < 0 ? 0 : region) +
                                                  " bytes from offset " + std::to_string(b.offset) + ", the tensor (" +
                                                  shape + ") needs " + std::to_string(b.bytes));
}

// `i` is not range-checked; it must be below the length of the chosen list.
std::string tensor_label(const ModelDescription& desc, bool input, size_t i) {
  const auto& list = input ? desc.inputs : desc.outputs;
  return std::string(input ? "input " : "output ") + std::to_string(i) + " (" + list[i].name + ")";
}

// Bindings pair with descriptions by position, so the description needs at least as many entries.
// The first bad binding throws.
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
    // May return fewer bytes than asked: of 100, a first read of 60 leaves 40 to read at offset +
    // 60.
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
    // A return of 0 sets no errno, so EIO stands in; retrying it could loop forever.
    if (r <= 0) throw EngineError(INFER_ERROR_IO, "writing " + what + " failed: " + std::strerror(r < 0 ? errno : EIO));
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
}

}  // namespace camplatform::infer
