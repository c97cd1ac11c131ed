// The CPU backend of the inference service: TorchScript models run by
// libtorch on one worker thread of the service, with its own pool of
// compute threads.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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

// A loaded model; shared by the service's handles and jobs.
struct EngineModel {
  std::string name;
  ModelDescription description;
  struct Impl;
  std::unique_ptr<Impl> impl;
  EngineModel();
  ~EngineModel();
};

// Where one tensor lives: bytes [offset, offset + bytes) of the file fd.
struct Binding {
  int fd = -1;
  int64_t offset = 0;
  size_t bytes = 0;
};

// A prepared job: the model, the bindings, and the engine's input buffers.
struct EngineJob {
  std::shared_ptr<EngineModel> model;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  struct Impl;
  std::unique_ptr<Impl> impl;
  EngineJob();
  ~EngineJob();
};

// Checks that the region of a bound file from the offset to the end holds
// exactly `bytes`; throws EngineError(INFER_ERROR_INVALID_FD) naming `what`.
void check_binding(const Binding& binding, const std::string& what, const std::string& shape);

class Engine {
 public:
  // The process's engine; started on first use (allocator settings, worker
  // thread, thread count from the device profile).
  static Engine& instance();

  // Loads a model from the bytes of its file and checks it with one run on
  // zeros. Throws EngineError.
  std::shared_ptr<EngineModel> load(std::string bytes, const std::string& name);
  // A job for the model; the bindings must match its description.
  std::unique_ptr<EngineJob> prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                     std::vector<Binding> outputs);
  // Reads the inputs, runs the model, writes the outputs. Throws
  // EngineError.
  void run(EngineJob& job);

  // Compute threads per job.
  int threads() const { return m_threads; }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine();
  struct Worker;
  Worker* m_worker;
  int m_threads;
};

}  // namespace camplatform::infer
