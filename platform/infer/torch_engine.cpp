// The torch engine: TorchScript models run by libtorch (the model files
// as they are written), one worker thread, libtorch's own compute threads.
// A loadable module of its own (torch-engine.so, see engine.cpp's table):
// only a process whose profile chooses it loads libtorch.
#include <ATen/Parallel.h>
#include <glib.h>
#include <gmodule.h>
#include <malloc.h>
#include <torch/script.h>

#include <sstream>

#include "platform/infer/archive_check.h"
#include "platform/infer/engine.h"

namespace camplatform::infer {
namespace {

// glibc's allocator, for libtorch's intermediates: without these, every
// inference returns its large intermediate buffers to the kernel and
// faults them in again (hundreds of megabytes of fresh pages per run).
// The oneDNN engine's room is as large and as quick with glibc's own
// settings (docs/performance.md), so they are this engine's choice.
constexpr int kMmapThreshold = 32 * 1024 * 1024;  // the largest glibc accepts
// Free memory at the top of the heap stays with the process until it exceeds 512 MiB; load()
// therefore trims explicitly.
constexpr int kTrimThreshold = 512 * 1024 * 1024;
// Each growth of the heap asks the kernel for 64 MiB more than needed, so growth happens in few,
// large steps.
constexpr int kTopPad = 64 * 1024 * 1024;


struct TorchModel : EngineModel {
  torch::jit::Module module;
};

struct TorchJob : EngineJob {
  std::vector<torch::jit::IValue> tensors;  // one preallocated input tensor each
};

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

class TorchEngine final : public Engine {
 public:
  explicit TorchEngine(int threads)
      : Engine(threads), m_worker([threads] {
          mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
          mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
          mallopt(M_TOP_PAD, kTopPad);
          at::set_num_threads(threads);
          torch::jit::getProfilingMode() = false;
        }) {}
  std::shared_ptr<EngineModel> load(std::string bytes, const std::string& name) override;
  std::unique_ptr<EngineJob> prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                     std::vector<Binding> outputs) override;
  void run(EngineJob& job) override;
  const char* name() const override { return "torch"; }

 private:
  EngineWorker m_worker;
};

std::shared_ptr<EngineModel> TorchEngine::load(std::string bytes, const std::string& name) {
  return m_worker.call([&]() -> std::shared_ptr<EngineModel> {
    auto model = std::make_shared<TorchModel>();
    model->name = name;
    std::string damage = check_archive(bytes);
    if (!damage.empty())
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " is not a usable model file (" + damage + ")");
    torch::jit::ExtraFilesMap extra{{kDescriptionFile, ""}};
    try {
      std::istringstream in(std::move(bytes));
      model->module = torch::jit::load(in, torch::kCPU, extra);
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
    if (!model->module.find_method("forward"))
      throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " has no forward method");
    model->module.eval();
    // One run on zeros: the model must take its declared inputs and produce
    // its declared outputs. It also brings the engine up to speed before
    // the first real job.
    try {
      c10::InferenceMode guard;
      std::vector<torch::jit::IValue> inputs;
      for (const auto& t : model->description.inputs) inputs.emplace_back(new_input(t));
      outputs_of(model->module.forward(inputs), model->description, name);
    } catch (const EngineError&) {
      throw;
    } catch (const std::exception& e) {
      throw EngineError(INFER_ERROR_LOAD_MODEL,
                        "model " + name + " does not run on its declared inputs (" + first_line(strip(e)) + ")");
    }
    // The file's bytes, their copy in the stream and the load's own
    // buffers are freed now; the allocator's thresholds above would keep
    // them in the process for good.
    malloc_trim(0);
    return std::shared_ptr<EngineModel>(std::move(model));
  });
}

std::unique_ptr<EngineJob> TorchEngine::prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                           std::vector<Binding> outputs) {
  auto job = std::make_unique<TorchJob>();
  // On the worker: filling a large tensor is parallel work, and the
  // caller's thread must not get a compute-thread pool of its own.
  m_worker.call([&] {
    for (const auto& t : model->description.inputs) job->tensors.emplace_back(new_input(t));
  });
  job->model = std::move(model);
  job->inputs = std::move(inputs);
  job->outputs = std::move(outputs);
  return job;
}

void TorchEngine::run(EngineJob& base) {
  auto& job = static_cast<TorchJob&>(base);
  const ModelDescription& desc = job.model->description;
  check_bindings(job);
  m_worker.call([&] {
    const std::string& name = job.model->name;
    for (size_t i = 0; i < job.inputs.size(); ++i) {
      torch::Tensor t = job.tensors[i].toTensor();
      read_all(job.inputs[i].fd, t.data_ptr(), job.inputs[i].bytes, job.inputs[i].offset,
               "input " + std::to_string(i) + " (" + desc.inputs[i].name + ")");
    }
    std::vector<torch::Tensor> outs;
    try {
      c10::InferenceMode guard;
      outs = outputs_of(static_cast<TorchModel&>(*job.model).module.forward(job.tensors), desc, name);
      for (auto& t : outs) t = t.contiguous();
    } catch (const EngineError&) {
      throw;
    } catch (const std::exception& e) {
      throw EngineError(INFER_ERROR_JOB, "model " + name + " failed: " + first_line(strip(e)));
    }
    for (size_t i = 0; i < outs.size(); ++i)
      write_all(job.outputs[i].fd, outs[i].data_ptr(), job.outputs[i].bytes, job.outputs[i].offset,
                "output " + std::to_string(i) + " (" + desc.outputs[i].name + ")");
  });
}

}  // namespace

}  // namespace camplatform::infer

// The module's entry point (EngineModuleEntry).
extern "C" G_MODULE_EXPORT camplatform::infer::Engine* ostrel_engine_new(int threads, char** error) {
  try {
    return new camplatform::infer::TorchEngine(threads);
  } catch (const std::exception& e) {
    if (error) *error = g_strdup(e.what());
  }
  return nullptr;
}
static_assert(std::is_same_v<decltype(&ostrel_engine_new), camplatform::infer::EngineModuleEntry>);
