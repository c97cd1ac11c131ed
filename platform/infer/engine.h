// The inference service's engines: what runs a loaded model. The service
// is the only user; the engine of the process is chosen by the device
// profile's "inference_engine" from the table in engine.cpp. Each engine
// is one file (torch_engine.cpp: TorchScript on libtorch; onednn_engine.cpp:
// the plain graph form on oneDNN's primitives) and does all its work on
// one worker thread of its own, with its own compute threads. An engine on
// a large library (the torch engine) is a loadable module of its own,
// opened only when the profile chooses it, so that a process on another
// engine does not load the library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/infer/infer.h"
#include "platform/infer/model_description.h"

namespace camplatform::infer {

// A failure with the service's error code.
class EngineError : public std::runtime_error {
 public:
  EngineError(inferErrorCode code, const std::string& what) : std::runtime_error(what), m_code(code) {}
  inferErrorCode code() const { return m_code; }

 private:
  inferErrorCode m_code;
};

// A loaded model; shared by the service's handles and jobs. Each engine
// keeps its own state in a class derived from it.
struct EngineModel {
  std::string name;
  ModelDescription description;
  virtual ~EngineModel() = default;
};

// Where one tensor lives: bytes [offset, offset + bytes) of the file fd.
struct Binding {
  int fd = -1;
  int64_t offset = 0;
  size_t bytes = 0;
};

// A prepared job: the model, the bindings, and (in a derived class) the
// engine's input buffers.
struct EngineJob {
  std::shared_ptr<EngineModel> model;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  virtual ~EngineJob() = default;
};

// Checks that the region of a bound file from the offset to the end holds
// exactly `bytes`; throws EngineError(INFER_ERROR_INVALID_FD) naming `what`.
void check_binding(const Binding& binding, const std::string& what, const std::string& shape);
// Every binding of a job checked as above, inputs then outputs.
void check_bindings(const EngineJob& job);
// pread / pwrite of a whole region; throw EngineError(INFER_ERROR_IO).
void read_all(int fd, void* buf, size_t n, int64_t offset, const std::string& what);
void write_all(int fd, const void* buf, size_t n, int64_t offset, const std::string& what);
// "input 0 (image)", "output 2 (mid_offsets)".
std::string tensor_label(const ModelDescription& desc, bool input, size_t index);

// The thread that does all of an engine's work, so that the compute
// threads are created by it and inherit its scheduling: batch class, nice
// +10 (after a job the compute threads may spin for a while, and on a
// small machine they must not take the CPU from the video threads and the
// main loop). `setup` runs on it first.
class EngineWorker {
 public:
  explicit EngineWorker(std::function<void()> setup);
  EngineWorker(const EngineWorker&) = delete;
  EngineWorker& operator=(const EngineWorker&) = delete;

  // Runs f on the worker and returns its result or throws its exception.
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.emplace_back([task] { (*task)(); });
    }
    m_cv.notify_one();
    return result.get();
  }

 private:
  void loop();
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_queue;
  std::thread m_thread;
};

class Engine {
 public:
  // The process's engine, the one the device profile names; made on first
  // use by make_engine below (worker thread, thread count from the
  // profile), which says what it throws.
  static Engine& instance();
  virtual ~Engine() = default;

  // Loads a model from the bytes of its file and checks it with one run on
  // zeros. Throws EngineError.
  virtual std::shared_ptr<EngineModel> load(std::string bytes, const std::string& name) = 0;
  // A job for the model; the bindings must match its description.
  virtual std::unique_ptr<EngineJob> prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                             std::vector<Binding> outputs) = 0;
  // Reads the inputs, runs the model, writes the outputs. Throws
  // EngineError.
  virtual void run(EngineJob& job) = 0;

  // Compute threads per job.
  int threads() const { return m_threads; }
  // The engine's name in the table.
  virtual const char* name() const = 0;

 protected:
  explicit Engine(int threads) : m_threads(threads) {}

 private:
  int m_threads;
};

// The engine of the table named `name` with `threads` compute threads at
// `precision` ("fp32", "int8", "bf16"): made here, or by its module (opened once
// and kept). Throws EngineError(INFER_ERROR_INVALID_ARGUMENT) for a name
// the table does not hold or a precision the engine does not run,
// EngineError(INFER_ERROR_CONNECTION) for a module that is missing or
// cannot be loaded (naming its file).
std::unique_ptr<Engine> make_engine(const std::string& name, int threads, const std::string& precision = "fp32");

// The engines linked into the service; each takes the number of compute
// threads.
std::unique_ptr<Engine> make_onednn_engine(int threads);
// The oneDNN engine running the layers each model's int8 table names in
// 8-bit integers (platform/infer/int8_quant.h; a model without the table
// is refused). The device profile's "inference_precision": "int8".
std::unique_ptr<Engine> make_onednn_int8_engine(int threads);
// The oneDNN engine running every convolution on bfloat16 activations and
// weights with float32 sums. The device profile's "inference_precision":
// "bf16". Throws EngineError(INFER_ERROR_INVALID_ARGUMENT) on a processor
// oneDNN makes no bf16 convolution for.
std::unique_ptr<Engine> make_onednn_bf16_engine(int threads);

// An engine module's one entry point: a new engine with `threads` compute
// threads, or null with a message in `error` (for the caller to free with
// g_free).
extern "C" {
typedef Engine* (*EngineModuleEntry)(int threads, char** error);
}
inline constexpr const char* kEngineModuleEntry = "ostrel_engine_new";
// Where the module file `file` of the table lies for a program in the
// folder exe_dir: installed beside it (<root>/usr/bin/ostrel:
// <root>/usr/lib/ostrel/file), else in the build's folder of the modules.
// Throws EngineError(INFER_ERROR_CONNECTION) naming both when neither
// holds it.
std::string engine_module_file(const std::string& file, const std::string& exe_dir);
// The engine of the module file `path` (opened once and kept); throws
// EngineError(INFER_ERROR_CONNECTION) naming the file when it is
// missing, is no loadable module or has no entry point.
std::unique_ptr<Engine> open_engine_module(const std::string& path, int threads);

}  // namespace camplatform::infer
