/*
 * Runs TorchScript models on tensors that live in files, reading inputs from and writing outputs
 * to byte ranges of open descriptors. A caller loads a model, prepares a job that owns reusable
 * input buffers, then runs that job as often as it likes. Each of these steps hands a closure to
 * the single worker thread and blocks until it finishes, so libtorch work is serialised in queue
 * order. Failures inside a closure travel back to the caller as exceptions, mostly as EngineError
 * with a service code.
 */
#include "platform/infer/torch_engine.h"

#include <ATen/Parallel.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <torch/script.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/device/device_profile.h"
#include "platform/device/room_cpus.h"
#include "platform/infer/archive_check.h"

namespace camplatform::infer {

// Holding the libtorch module behind a pointer keeps the torch headers out of torch_engine.h.
struct EngineModel::Impl {
  torch::jit::Module module;
};
// Defined here, where Impl is complete: the unique_ptr<Impl> member cannot delete an incomplete
// type, so a defaulted destructor in the header would not compile for its users.
EngineModel::EngineModel() = default;
EngineModel::~EngineModel() = default;

struct EngineJob::Impl {
  std::vector<torch::jit::IValue> inputs;  // one preallocated tensor each
};
EngineJob::EngineJob() = default;
EngineJob::~EngineJob() = default;

namespace {

// Compute threads run at this nice value above the process's and as
// batch work: after a job libtorch's OpenMP threads keep spinning for a
// while, and on a small machine they must not take the CPU from the video
// threads and the main loop.
constexpr int kComputeNice = 10;

// glibc's allocator: without these, every inference returns its large
// intermediate buffers to the kernel and faults them in again (hundreds of
// megabytes of fresh pages per run).
constexpr int kMmapThreshold = 32 * 1024 * 1024;  // the largest glibc accepts
// Free memory at the top of the heap stays with the process until it exceeds 512 MiB; load()
// therefore trims explicitly.
constexpr int kTrimThreshold = 512 * 1024 * 1024;
// Each growth of the heap asks the kernel for 64 MiB more than needed, so growth happens in few,
// large steps.
constexpr int kTopPad = 64 * 1024 * 1024;

// The what() of a c10::Error includes a C++ backtrace, which has no place in a one-line service
// message.
std::string strip(const std::exception& e) {
  if (auto* c = dynamic_cast<const c10::Error*>(&e)) return c->what_without_backtrace();
  return e.what();
}

// The first line of a message (libtorch errors can carry whole programs).
std::string first_line(const std::string& s) {
  auto nl = s.find('\n');
  std::string line = nl == std::string::npos ? s : s.substr(0, nl);
  if (line.size() > 300) line = line.substr(0, 300) + "...";
  return line;
}

// Throws for a type outside the list, so callers that only want to probe a type must filter it
// first, as tensor_text does.
torch::ScalarType scalar_type(inferTensorDataType t) {
  switch (t) {
    case INFER_TENSOR_DATA_TYPE_BOOL: return torch::kBool;
    case INFER_TENSOR_DATA_TYPE_UINT8: return torch::kByte;
    case INFER_TENSOR_DATA_TYPE_INT8: return torch::kChar;
    case INFER_TENSOR_DATA_TYPE_INT16: return torch::kShort;
    case INFER_TENSOR_DATA_TYPE_INT32: return torch::kInt;
    case INFER_TENSOR_DATA_TYPE_INT64: return torch::kLong;
    case INFER_TENSOR_DATA_TYPE_FLOAT16: return torch::kHalf;
    case INFER_TENSOR_DATA_TYPE_FLOAT32: return torch::kFloat;
    case INFER_TENSOR_DATA_TYPE_FLOAT64: return torch::kDouble;
    default: break;
  }
  throw EngineError(INFER_ERROR_INVALID_ARGUMENT, "element type not supported");
}

std::string tensor_text(const torch::Tensor& t) {
  std::string s;
  for (int64_t i = 0; i < t.dim(); ++i) s += (i ? "x" : "") + std::to_string(t.size(i));
  // Looks the torch type up in reverse by trying each service type in the enum's range. The size
  // test comes first, because scalar_type throws on a type it does not know. If none matches,
  // torch's own type name is used.
  for (int d = INFER_TENSOR_DATA_TYPE_BOOL; d <= INFER_TENSOR_DATA_TYPE_FLOAT64; ++d) {
    auto dtype = static_cast<inferTensorDataType>(d);
    if (element_size(dtype) > 0 && scalar_type(dtype) == t.scalar_type()) return s + " " + dtype_name(dtype);
  }
  return s + " " + std::string(c10::toString(t.scalar_type()));
}

// Serves both the trial run in load(), which needs the zeros, and the job buffers of prepare(),
// which run() overwrites.
torch::Tensor new_input(const TensorInfo& info) {
  std::vector<int64_t> sizes(info.dims.begin(), info.dims.end());
  return torch::zeros(sizes, torch::TensorOptions().dtype(scalar_type(info.dtype)));
}

// The outputs of one forward call, checked against the description.
std::vector<torch::Tensor> outputs_of(const torch::jit::IValue& result, const ModelDescription& desc,
                                      const std::string& model) {
  std::vector<torch::Tensor> outs;
  if (result.isTensor()) {
    outs.push_back(result.toTensor());
  } else if (result.isTuple()) {
    for (const auto& e : result.toTupleRef().elements()) {
      if (!e.isTensor()) throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + model + " returns a non-tensor output");
      outs.push_back(e.toTensor());
    }
  } else if (result.isTensorList()) {
    for (const auto& t : result.toTensorVector()) outs.push_back(t);
  } else {
    throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + model + " returns neither tensors nor a tuple of tensors");
  }
  // The counts must agree before the loop below, which indexes the declared outputs by the
  // position of the actual ones.
  if (outs.size() != desc.outputs.size())
    throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + model + " produces " + std::to_string(outs.size()) +
                                                    " outputs but declares " + std::to_string(desc.outputs.size()));
  for (size_t i = 0; i < outs.size(); ++i) {
    const TensorInfo& d = desc.outputs[i];
    const torch::Tensor& t = outs[i];
    bool same = t.scalar_type() == scalar_type(d.dtype) && t.dim() == static_cast<int64_t>(d.dims.size());
    // Stops at the first difference and is not entered when the ranks differ, so d.dims[k] stays
    // in range. Sizes must match exactly: 1x10 does not pass for a declared 10, although both hold
    // ten elements.
    for (int64_t k = 0; same && k < t.dim(); ++k) same = t.size(k) == static_cast<int64_t>(d.dims[k]);
    if (!same)
      throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + model + ": output " + std::to_string(i) + " (" + d.name +
                                                      ") is " + tensor_text(t) + " but is declared " + d.shape_text());
  }
  return outs;
}

// Reads exactly n bytes or throws. pread may deliver less than asked, so the loop advances
// pointer, count and offset together; it also leaves the descriptor's own file position alone.
void read_all(int fd, void* buf, size_t n, int64_t offset, const std::string& what) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw EngineError(INFER_ERROR_IO, "reading " + what + " failed: " + std::strerror(errno));
    // Reached when the file was shortened after check_binding measured it; without this the loop
    // would never end.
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
    // A write of zero bytes sets no errno, so it is reported as EIO rather than retried forever.
    if (r <= 0) throw EngineError(INFER_ERROR_IO, "writing " + what + " failed: " + std::strerror(r < 0 ? errno : EIO));
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
}

}  // namespace

void check_binding(const Binding& b, const std::string& what, const std::string& shape) {
  if (b.fd < 0) throw EngineError(INFER_ERROR_INVALID_FD, what + " has no file descriptor");
  struct stat st;
  if (fstat(b.fd, &st) != 0)
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": descriptor " + std::to_string(b.fd) + " is not usable (" +
                                                  std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode))
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": descriptor " + std::to_string(b.fd) + " is not a file");
  // The region must fit exactly, not merely be large enough: a 1000-byte file bound at offset 200
  // has a region of 800 and suits only a tensor of 800 bytes. This holds for outputs too, so an
  // output file must have its full size before the run. An offset past the end gives a negative
  // region, shown as 0.
  int64_t region = static_cast<int64_t>(st.st_size) - b.offset;
  if (b.offset < 0 || region != static_cast<int64_t>(b.bytes))
    throw EngineError(INFER_ERROR_INVALID_FD, what + ": the bound file holds " + std::to_string(region < 0 ? 0 : region) +
                                                  " bytes from offset " + std::to_string(b.offset) + ", the tensor (" +
                                                  shape + ") needs " + std::to_string(b.bytes));
}

// One thread that does all of libtorch's work, so that its compute threads
// are created by it and inherit its scheduling.
struct Engine::Worker {
  // Guards queue; it is not held while a task runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::thread thread;

  // Returns only after the new thread has set its scheduling and thread count. The wait is also
  // what keeps `started`, captured by reference, alive until the thread signals it.
  explicit Worker(int threads) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread = std::thread([this, threads, &started] {
      pthread_setname_np(pthread_self(), "infer");
      sched_param param{};
      param.sched_priority = 0;
      if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) != 0)
        syslog(LOG_INFO, "infer: compute threads keep the normal scheduling class");
      auto tid = static_cast<id_t>(syscall(SYS_gettid));
      // getpriority can return -1 as a valid nice value, so only errno, cleared beforehand, tells
      // a failure.
      errno = 0;
      int nice_now = getpriority(PRIO_PROCESS, tid);
      // On Linux a thread id here affects that thread alone. Nice 0 becomes 10, while 12 would
      // give 22 and is capped at 19, the lowest priority.
      if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, nice_now + kComputeNice));
      at::set_num_threads(threads);
      // Keeps the TorchScript executor from spending the first runs of a model on recording
      // profiles to optimise from.
      torch::jit::getProfilingMode() = false;
      started.set_value();
      loop();
    });
    ready.wait();
  }

  // Never returns, so the thread lives as long as the process. The lock is released before the
  // task runs, which lets other callers queue work meanwhile.
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !queue.empty(); });
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }

  // Runs f on the worker and returns its result, or rethrows its exception, in the calling thread.
  // Because the caller blocks until then, closures may capture its locals by reference. It must
  // not be called from within a task: the worker would wait for itself.
  template <class F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    // std::function needs a copyable callable and a packaged_task can only be moved, hence the
    // shared pointer. The packaged_task also catches what f throws, which would otherwise end the
    // process from the worker thread.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back([task] { (*task)(); });
    }
    cv.notify_one();
    return result.get();
  }
};

Engine& Engine::instance() {
  // Never destroyed: the worker thread may be waiting when the process
  // exits, and libtorch's own globals go away in an order of their own.
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() {
  // Set before the worker exists, so that model buffers are allocated under these limits. Setting
  // them also turns off glibc's own adjustment of the mmap threshold.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
  int wanted = device_profile_or_exit().inference_threads;
  // A profile value of zero or less leaves the choice to room_cpus().
  m_threads = wanted > 0 ? wanted : room_cpus();
  m_worker = new Worker(m_threads);
  syslog(LOG_INFO, "infer: CPU backend with %d compute thread%s", m_threads, m_threads == 1 ? "" : "s");
}

std::shared_ptr<EngineModel> Engine::load(std::string bytes, const std::string& name) {
  return m_worker->call([&]() -> std::shared_ptr<EngineModel> {
    auto model = std::make_shared<EngineModel>();
    model->name = name;
    model->impl = std::make_unique<EngineModel::Impl>();
    // Has to come before the stream is built below, since that moves from bytes.
    std::string damage = check_archive(bytes);
    if (!damage.empty())
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " is not a usable model file (" + damage + ")");
    // The key asks torch::jit::load to fetch this file from the archive; its value stays empty if
    // the archive has none, which is tested after the load.
    torch::jit::ExtraFilesMap extra{{kDescriptionFile, ""}};
    try {
      std::istringstream in(std::move(bytes));
      model->impl->module = torch::jit::load(in, torch::kCPU, extra);
    } catch (const std::exception& e) {
      throw EngineError(INFER_ERROR_LOAD_MODEL,
                        "model " + name + " is not a usable model file (" + first_line(strip(e)) + ")");
    }
    if (extra[kDescriptionFile].empty())
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " has no tensor description (" +
                                                    kDescriptionFile + ")");
    try {
      model->description = parse_model_description(extra[kDescriptionFile]);
    } catch (const DescriptionError& e) {
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + ": " + e.what());
    }
    if (!model->impl->module.find_method("forward"))
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " has no forward method");
    model->impl->module.eval();
    // One run on zeros: the model must take its declared inputs and produce
    // its declared outputs. It also brings the engine up to speed before
    // the first real job.
    try {
      // The guard applies to the current thread only, so it is created inside the closure, on the
      // worker.
      c10::InferenceMode guard;
      std::vector<torch::jit::IValue> inputs;
      for (const auto& t : model->description.inputs) inputs.emplace_back(new_input(t));
      outputs_of(model->impl->module.forward(inputs), model->description, name);
    } catch (const EngineError&) {
      // EngineError is itself a std::exception; without this clause the code set by outputs_of
      // would be replaced by INFER_ERROR_LOAD_MODEL.
      throw;
    } catch (const std::exception& e) {
      throw EngineError(INFER_ERROR_LOAD_MODEL,
                        "model " + name + " does not run on its declared inputs (" + first_line(strip(e)) + ")");
    }
    // The file's bytes, their copy in the stream and the load's own
    // buffers are freed now; the allocator's thresholds above would keep
    // them in the process for good.
    malloc_trim(0);
    return model;
  });
}

// Does not check the bindings against files; run() does that each time. Buffers are created in the
// description's order, so index i means the same tensor in the buffers, the bindings and the
// description.
std::unique_ptr<EngineJob> Engine::prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                           std::vector<Binding> outputs) {
  auto job = std::make_unique<EngineJob>();
  job->impl = std::make_unique<EngineJob::Impl>();
  // On the worker: filling a large tensor is parallel work, and the
  // caller's thread must not get a compute-thread pool of its own.
  m_worker->call([&] {
    for (const auto& t : model->description.inputs) job->impl->inputs.emplace_back(new_input(t));
  });
  // Moved only now, because the closure above still reads the model through the parameter.
  job->model = std::move(model);
  job->inputs = std::move(inputs);
  job->outputs = std::move(outputs);
  return job;
}

void Engine::run(EngineJob& job) {
  const ModelDescription& desc = job.model->description;
  // Checked in the caller's thread on every run, since files can change between runs; a bad
  // descriptor fails here without taking a turn on the worker.
  for (size_t i = 0; i < job.inputs.size(); ++i)
    check_binding(job.inputs[i], "input " + std::to_string(i) + " (" + desc.inputs[i].name + ")",
                  desc.inputs[i].shape_text());
  for (size_t i = 0; i < job.outputs.size(); ++i)
    check_binding(job.outputs[i], "output " + std::to_string(i) + " (" + desc.outputs[i].name + ")",
                  desc.outputs[i].shape_text());
  m_worker->call([&] {
    const std::string& name = job.model->name;
    for (size_t i = 0; i < job.inputs.size(); ++i) {
      // Copies the handle, not the data: the read lands in the job's own buffer. Filling happens
      // on the worker, so two runs of one job cannot mix their inputs.
      torch::Tensor t = job.impl->inputs[i].toTensor();
      read_all(job.inputs[i].fd, t.data_ptr(), job.inputs[i].bytes, job.inputs[i].offset,
               "input " + std::to_string(i) + " (" + desc.inputs[i].name + ")");
    }
    std::vector<torch::Tensor> outs;
    try {
      c10::InferenceMode guard;
      outs = outputs_of(job.model->impl->module.forward(job.impl->inputs), desc, name);
      // An output may be a view with strides, but write_all takes one block from data_ptr. This
      // copies only tensors that are not already laid out contiguously.
      for (auto& t : outs) t = t.contiguous();
    } catch (const EngineError&) {
      throw;
    } catch (const std::exception& e) {
      throw EngineError(INFER_ERROR_JOB, "model " + name + " failed: " + first_line(strip(e)));
    }
    // Starts after all outputs have passed their checks, so a failing model leaves the output
    // files untouched; a failed write can still leave earlier outputs written.
    for (size_t i = 0; i < outs.size(); ++i)
      write_all(job.outputs[i].fd, outs[i].data_ptr(), job.outputs[i].bytes, job.outputs[i].offset,
                "output " + std::to_string(i) + " (" + desc.outputs[i].name + ")");
  });
}

}  // namespace camplatform::infer
