// The inference service's C interface on the host: handles, checks and
// errors; the models themselves run in an engine (engine.h).
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/infer/infer.h"
#include "platform/infer/model_description.h"
#include "platform/infer/engine.h"

using camplatform::infer::Binding;
using camplatform::infer::Engine;
using camplatform::infer::EngineError;
using camplatform::infer::EngineJob;
using camplatform::infer::EngineModel;
using camplatform::infer::TensorInfo;

// The id stands for the connection in the registry: a model's owner is stored as this number, not
// as a pointer, so a public model can outlast the connection that loaded it.
struct inferConnection {
  uint64_t id;
};

// The id is the key into g_models and the pointer is a separate hold on the model. After a
// deletion or a disconnect the handle still gives names and tensor descriptions, but no job can be
// made from it.
struct inferModel {
  uint64_t id;
  std::shared_ptr<EngineModel> model;  // kept alive for handles and jobs
};

struct inferTensor {
  TensorInfo info;
  // The dimensions of info again in the C layout, so that inferGetTensorDims can hand out a
  // pointer that lives as long as the tensor.
  inferTensorDims dims{};
  // The caller's descriptor, or -1 while none is bound. It is stored as a plain number, neither
  // duplicated nor closed here, so the caller keeps ownership.
  int fd = -1;
  int64_t offset = 0;
};

// The model id is looked up again on each run, so deleting the model stops a job that was made
// earlier.
struct inferJobRequest {
  uint64_t model_id;
  std::unique_ptr<EngineJob> job;
};

namespace {

// Largest model file read (the application's models are 5 and 25 MB).
constexpr off_t kMaxModelBytes = off_t{1} << 30;

// One loaded model as the service knows it. Removing the entry stops new jobs and runs, but the
// model stays in memory while a handle or a job still holds it.
struct Registered {
  std::shared_ptr<EngineModel> model;
  uint64_t owner;
  inferAccess access;
};

// Held only around registry lookups and changes, not while a model is read, loaded or run.
std::mutex g_mutex;
// Connections and models draw from the same counter, which starts at 1 and only goes up, so an id
// is not given out twice.
std::atomic<uint64_t> g_next_id{1};
std::map<uint64_t, Registered> g_models;  // guarded by g_mutex

// The struct and its text come from malloc and strdup because inferClearError releases them with
// free. If either allocation fails, *error stays null and the caller has only the return value to
// go by.
void set_error(inferError** error, int code, const std::string& msg) {
  if (!error || *error) return;  // a pending error is kept
  auto* e = static_cast<inferError*>(std::malloc(sizeof(inferError)));
  if (!e) return;
  e->code = code;
  e->msg = strdup(msg.c_str());
  if (!e->msg) {
    std::free(e);
    return;
  }
  *error = e;
}

// Returns false so that a check in a bool function can report and leave in one statement.
bool fail(inferError** error, int code, const std::string& msg) {
  set_error(error, code, msg);
  return false;
}

// Keeps C++ exceptions from crossing the C interface. Results leave f through captured variables,
// which callers set to null beforehand, so a throw before the assignment leaves null.
template <class F>
bool guarded(inferError** error, F f) {
  try {
    f();
    return true;
  } catch (const EngineError& e) {
    // An EngineError keeps its own code; the other exceptions below become INFER_ERROR_JOB.
    return fail(error, e.code(), e.what());
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, to give a readable text.
    return fail(error, INFER_ERROR_JOB, "out of memory");
  } catch (const std::exception& e) {
    return fail(error, INFER_ERROR_JOB, e.what());
  } catch (...) {
    return fail(error, INFER_ERROR_JOB, "the inference engine failed");
  }
}

// Set once the process is ending: models still registered then are
// released by static destructors, after the log may be gone.
std::atomic<bool> g_exiting{false};

// The loaded model as the service's handles, registrations and jobs hold
// it: when the last of them lets go the model is unloaded, and the log says
// so (a model that is never unloaded is a caller that forgot a handle, a
// deletion or a job).
std::shared_ptr<EngineModel> tracked(std::shared_ptr<EngineModel> loaded) {
  // The static makes this happen once, at the first load. Exit handlers and static destructors run
  // in reverse order of registration, so the flag is set before g_models, constructed earlier, is
  // destroyed.
  static const bool registered = [] { return std::atexit([] { g_exiting = true; }) == 0; }();
  (void)registered;
  // Taken before the move below, which leaves loaded empty.
  EngineModel* raw = loaded.get();
  // The new pointer has a reference count of its own, and its deleter owns the engine's pointer.
  // Thus the deleter runs when the service's last hold goes, and it ignores its argument because
  // resetting loaded gives the model back.
  return std::shared_ptr<EngineModel>(raw, [loaded = std::move(loaded)](EngineModel*) mutable {
    // The name is read before the reset, which may destroy the model.
    if (!g_exiting) syslog(LOG_INFO, "infer: unloaded model %s", loaded->name.c_str());
    loaded.reset();
  });
}

// Decides who may run a model. Deletion is stricter and compares the owner itself, even for a
// public model.
bool visible(const Registered& r, const inferConnection* conn) {
  return r.access == INFER_ACCESS_PUBLIC || r.owner == conn->id;
}

// Makes one unbound tensor for each description, in the model's order. The array comes from calloc
// and the tensors from new, and inferDestroyTensors releases them the same way.
inferTensor** make_tensors(const std::vector<TensorInfo>& infos, size_t* numTensors) {
  // The extra zeroed slot ends the array with a null entry: six outputs take seven slots. It also
  // keeps the request above zero bytes for an empty list, so null means out of memory.
  auto** arr = static_cast<inferTensor**>(std::calloc(infos.size() + 1, sizeof(inferTensor*)));
  if (!arr) throw std::bad_alloc();
  for (size_t i = 0; i < infos.size(); ++i) {
    auto* t = new (std::nothrow) inferTensor();
    if (!t) {
      // The caller gets no array after a throw, so the tensors made so far are released here.
      for (size_t k = 0; k < i; ++k) delete arr[k];
      std::free(arr);
      throw std::bad_alloc();
    }
    t->info = infos[i];
    t->dims.len = infos[i].dims.size();
    for (size_t k = 0; k < t->dims.len; ++k) t->dims.dims[k] = infos[i].dims[k];
    arr[i] = t;
  }
  *numTensors = infos.size();
  return arr;
}

bool tensor_ok(const inferTensor* tensor, inferError** error) {
  if (!tensor) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no tensor given");
  return true;
}

// Matches tensors to the model's declarations by position, not by name, and throws at the first
// that does not fit. The index and declared name go into the message, as in "output 2
// (mid_offsets)".
std::vector<Binding> bindings(const char* kind, const std::vector<TensorInfo>& declared, inferTensor** tensors,
                              size_t count) {
  // Checked first because the loop indexes both lists with the same i.
  if (count != declared.size())
    throw EngineError(INFER_ERROR_INVALID_ARGUMENT, std::string("the model has ") + std::to_string(declared.size()) +
                                                        " " + kind + "s, the job gives " + std::to_string(count));
  if (count > 0 && !tensors) throw EngineError(INFER_ERROR_INVALID_ARGUMENT, std::string("no ") + kind + " tensors given");
  std::vector<Binding> out;
  for (size_t i = 0; i < count; ++i) {
    const inferTensor* t = tensors[i];
    std::string what = std::string(kind) + " " + std::to_string(i) + " (" + declared[i].name + ")";
    if (!t) throw EngineError(INFER_ERROR_INVALID_ARGUMENT, what + " is missing");
    // The tensor may come from another model, so its own description is compared with the one
    // declared at this position.
    if (!t->info.same_shape(declared[i]))
      throw EngineError(INFER_ERROR_INVALID_ARGUMENT, what + " is given as " + t->info.shape_text() +
                                                          ", the model has " + declared[i].shape_text());
    // Descriptor and offset are copied here, so rebinding the tensor later does not change a job
    // already made. The byte count is the model's.
    Binding b{t->fd, t->offset, declared[i].bytes};
    camplatform::infer::check_binding(b, what, declared[i].shape_text());
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" {

// Does nothing when no error is pending, so it can be called twice in a row. The text goes first
// because it is reached through the struct.
void inferClearError(inferError** error) {
  if (!error || !*error) return;
  std::free(const_cast<char*>((*error)->msg));
  std::free(*error);
  *error = nullptr;
}

// On failure *conn is null, whatever it held before.
bool inferConnect(inferConnection** conn, inferError** error) {
  if (!conn) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no connection pointer given");
  *conn = nullptr;
  return guarded(error, [&] {
    Engine::instance();  // starts the backend once per process
    *conn = new inferConnection{g_next_id++};
  });
}

// Takes the connection's private models out of the registry; its public ones stay registered and
// can still be run by others.
bool inferDisconnect(inferConnection** conn, inferError** error) {
  if (!conn || !*conn) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no connection given");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // No increment in the loop head: erase returns the next entry, and advancing again would skip
    // one.
    for (auto it = g_models.begin(); it != g_models.end();) {
      // If the registry had the last hold, the model is unloaded right here with g_mutex held, so
      // the deleter made in tracked must not take that mutex.
      if (it->second.owner == (*conn)->id && it->second.access == INFER_ACCESS_PRIVATE)
        it = g_models.erase(it);
      else
        ++it;
    }
  }
  delete *conn;
  *conn = nullptr;
  return true;
}

// Checks the arguments from cheap to costly, then reads the whole file into memory. The descriptor
// is not closed and is not needed after the return, so the caller may close it at once.
inferModel* inferLoadModel(inferConnection* conn, int fd, inferChip chip, inferAccess access, const char* name,
                           const inferMap* params, inferError** error) {
  std::string label = name && *name ? name : "(unnamed)";
  if (!conn) {
    set_error(error, INFER_ERROR_CONNECTION, "not connected to the inference service");
    return nullptr;
  }
  if (chip == INFER_CHIP_INVALID) {
    set_error(error, INFER_ERROR_INVALID_CHIP, "chip INFER_CHIP_INVALID (0) cannot run models");
    return nullptr;
  }
  if (chip != INFER_CHIP_TFLITE_NPU) {
    set_error(error, INFER_ERROR_INVALID_CHIP, "unknown chip " + std::to_string(static_cast<int>(chip)));
    return nullptr;
  }
  if (access != INFER_ACCESS_PRIVATE && access != INFER_ACCESS_PUBLIC) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "unknown access mode " + std::to_string(static_cast<int>(access)));
    return nullptr;
  }
  if (params) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "model parameters are not supported");
    return nullptr;
  }
  struct stat st;
  // A successful fstat also shows that the descriptor is open.
  if (fd < 0 || fstat(fd, &st) != 0) {
    set_error(error, INFER_ERROR_LOAD_MODEL, "model " + label + ": the file descriptor is not open");
    return nullptr;
  }
  // Comes before the size checks, since st_size tells the content length only for a regular file.
  if (!S_ISREG(st.st_mode)) {
    set_error(error, INFER_ERROR_LOAD_MODEL, "model " + label + " is not a regular file");
    return nullptr;
  }
  if (st.st_size == 0) {
    set_error(error, INFER_ERROR_LOAD_MODEL, "model " + label + " is empty");
    return nullptr;
  }
  // Bounds the allocation below, which takes its size from the file.
  if (st.st_size > kMaxModelBytes) {
    set_error(error, INFER_ERROR_LOAD_MODEL, "model " + label + " is larger than 1 GiB");
    return nullptr;
  }
  inferModel* handle = nullptr;
  guarded(error, [&] {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      // Reads at an explicit offset, so the descriptor's position neither matters nor changes. A
      // short read is continued from got.
      ssize_t r = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      // A signal interrupted the read before any data came; try again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + label + " cannot be read: " + std::strerror(errno));
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    // If the file shrank after fstat, only the bytes really read go to the engine, not the zero
    // filling.
    bytes.resize(got);
    // Loading runs without the lock, so other connections can go on using their models meanwhile.
    auto model = tracked(Engine::instance().load(std::move(bytes), label));
    uint64_t id = g_next_id++;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_models[id] = Registered{model, conn->id, access};
    }
    // The handle's hold comes on top of the registry's, so the caller has to both delete the model
    // and destroy the handle.
    handle = new inferModel{id, model};
    syslog(LOG_INFO, "infer: loaded model %s (%zu inputs, %zu outputs)", label.c_str(),
           model->description.inputs.size(), model->description.outputs.size());
  });
  return handle;
}

// Ends the registration but leaves the handle to inferDestroyModel. A second deletion finds no
// entry and reports that the model is not loaded.
bool inferDeleteModel(inferConnection* conn, inferModel* model, inferError** error) {
  if (!conn) return fail(error, INFER_ERROR_CONNECTION, "not connected to the inference service");
  if (!model) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no model given");
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_models.find(model->id);
  if (it == g_models.end())
    return fail(error, INFER_ERROR_UNKNOWN_MODEL, "model " + model->model->name + " is not loaded");
  if (it->second.owner != conn->id)
    return fail(error, INFER_ERROR_UNKNOWN_MODEL, "model " + model->model->name + " belongs to another connection");
  g_models.erase(it);
  return true;
}

// Drops the handle only. A model that was not deleted stays registered, and jobs made from it
// still run.
void inferDestroyModel(inferModel** model) {
  if (!model) return;
  delete *model;
  *model = nullptr;
}

// Reads the description through the handle, so it works for a deleted model too. The caller frees
// the array with inferDestroyTensors and the count returned here.
inferTensor** inferCreateModelInputs(const inferModel* model, size_t* numTensors, inferError** error) {
  if (!model || !numTensors) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "no model or count pointer given");
    return nullptr;
  }
  inferTensor** arr = nullptr;
  guarded(error, [&] { arr = make_tensors(model->model->description.inputs, numTensors); });
  return arr;
}

// The outputs come in the order in which inferCreateJobRequest expects them back.
inferTensor** inferCreateModelOutputs(const inferModel* model, size_t* numTensors, inferError** error) {
  if (!model || !numTensors) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "no model or count pointer given");
    return nullptr;
  }
  inferTensor** arr = nullptr;
  guarded(error, [&] { arr = make_tensors(model->model->description.outputs, numTensors); });
  return arr;
}

// The count must be the one given at creation, as the loop does not look for the closing null
// entry.
void inferDestroyTensors(inferTensor*** tensors, size_t numTensors) {
  if (!tensors || !*tensors) return;
  for (size_t i = 0; i < numTensors; ++i) delete (*tensors)[i];
  std::free(*tensors);
  *tensors = nullptr;
}

const inferTensorDims* inferGetTensorDims(const inferTensor* tensor, inferError** error) {
  return tensor_ok(tensor, error) ? &tensor->dims : nullptr;
}

inferTensorDataType inferGetTensorDataType(const inferTensor* tensor, inferError** error) {
  return tensor_ok(tensor, error) ? tensor->info.dtype : INFER_TENSOR_DATA_TYPE_INVALID;
}

inferTensorLayout inferGetTensorLayout(const inferTensor* tensor, inferError** error) {
  return tensor_ok(tensor, error) ? tensor->info.layout : INFER_TENSOR_LAYOUT_INVALID;
}

// The text belongs to the tensor and is valid until the tensor is destroyed.
const char* inferGetTensorName(const inferTensor* tensor, inferError** error) {
  return tensor_ok(tensor, error) ? tensor->info.name.c_str() : nullptr;
}

// The size the model declares for the data; the room in a bound file is what inferGetTensorFdSize
// tells.
bool inferGetTensorByteSize(const inferTensor* tensor, size_t* byteSize, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  if (!byteSize) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no size pointer given");
  *byteSize = tensor->info.bytes;
  return true;
}

// A stored value v stands for (v - zeroPoint) * scale. Both results stay untouched on failure.
bool inferGetTensorQuantization(const inferTensor* tensor, float* scale, int32_t* zeroPoint, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  if (!scale || !zeroPoint) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no scale or zero point pointer given");
  if (!tensor->info.quantization)
    return fail(error, INFER_ERROR_NOT_QUANTIZED, "tensor " + tensor->info.name + " declares no quantisation");
  *scale = tensor->info.quantization->scale;
  *zeroPoint = tensor->info.quantization->zero_point;
  return true;
}

// Checks only that the descriptor is open; whether the file fits is found out when a job is made.
// On failure the earlier binding stays.
bool inferSetTensorFd(inferTensor* tensor, int fd, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return fail(error, INFER_ERROR_INVALID_FD, "tensor " + tensor->info.name + ": descriptor " + std::to_string(fd) +
                                                   " is not open");
  tensor->fd = fd;
  return true;
}

int inferGetTensorFd(const inferTensor* tensor, inferError** error) {
  if (!tensor_ok(tensor, error)) return -1;
  if (tensor->fd < 0) {
    set_error(error, INFER_ERROR_INVALID_FD, "tensor " + tensor->info.name + " has no file descriptor");
    return -1;
  }
  return tensor->fd;
}

bool inferSetTensorFdOffset(inferTensor* tensor, int64_t offset, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  if (offset < 0) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "a negative offset");
  tensor->offset = offset;
  return true;
}

// -1 cannot be a real offset because the setter refuses negative ones.
int64_t inferGetTensorFdOffset(const inferTensor* tensor, inferError** error) {
  return tensor_ok(tensor, error) ? tensor->offset : -1;
}

// Counts the bytes from the offset to the end of the file: 300 bytes with offset 100 give 200. An
// offset past the end gives 0 instead of wrapping round in the unsigned result.
bool inferGetTensorFdSize(const inferTensor* tensor, size_t* size, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  if (!size) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no size pointer given");
  struct stat st;
  if (tensor->fd < 0 || fstat(tensor->fd, &st) != 0)
    return fail(error, INFER_ERROR_INVALID_FD, "tensor " + tensor->info.name + " has no usable file descriptor");
  *size = st.st_size > tensor->offset ? static_cast<size_t>(st.st_size - tensor->offset) : 0;
  return true;
}

// The answer is the same for any tensor; the bound descriptor is not consulted.
bool inferGetTensorFdProps(const inferTensor* tensor, uint32_t* props, inferError** error) {
  if (!tensor_ok(tensor, error)) return false;
  if (!props) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no properties pointer given");
  *props = INFER_FD_PROP_READWRITE;
  return true;
}

// Binds a complete set of tensors to a model. All bindings are checked before the engine prepares
// anything, and on failure the result is null.
inferJobRequest* inferCreateJobRequest(const inferModel* model, inferTensor** inputs, size_t numInputs,
                                       inferTensor** outputs, size_t numOutputs, const inferMap* params,
                                       inferError** error) {
  if (!model) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "no model given");
    return nullptr;
  }
  if (params) {
    set_error(error, INFER_ERROR_INVALID_ARGUMENT, "job parameters are not supported");
    return nullptr;
  }
  inferJobRequest* job = nullptr;
  guarded(error, [&] {
    {
      // Looked up before the bindings are examined, so a deleted model is reported as such even if
      // the tensors are unbound too.
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_models.count(model->id))
        throw EngineError(INFER_ERROR_UNKNOWN_MODEL, "model " + model->model->name + " is not loaded");
    }
    const auto& desc = model->model->description;
    auto in = bindings("input", desc.inputs, inputs, numInputs);
    auto out = bindings("output", desc.outputs, outputs, numOutputs);
    auto prepared = Engine::instance().prepare(model->model, std::move(in), std::move(out));
    job = new inferJobRequest{model->id, std::move(prepared)};
  });
  return job;
}

void inferDestroyJobRequest(inferJobRequest** job) {
  if (!job) return;
  delete *job;
  *job = nullptr;
}

// Returns once the engine has finished, with the results in the bound output files.
bool inferRunJob(inferConnection* conn, const inferJobRequest* job, inferError** error) {
  if (!conn) return fail(error, INFER_ERROR_CONNECTION, "not connected to the inference service");
  if (!job) return fail(error, INFER_ERROR_INVALID_ARGUMENT, "no job given");
  {
    // The lock is dropped before the run, so a long job does not block other calls. A deletion in
    // the meantime affects only later runs.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_models.find(job->model_id);
    if (it == g_models.end())
      return fail(error, INFER_ERROR_UNKNOWN_MODEL, "model " + job->job->model->name + " is not loaded");
    if (!visible(it->second, conn))
      return fail(error, INFER_ERROR_UNKNOWN_MODEL,
                  "model " + job->job->model->name + " is private to another connection");
  }
  return guarded(error, [&] { Engine::instance().run(*job->job); });
}

}  // extern "C"
