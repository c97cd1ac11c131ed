/*
 * Takes one model on the inference service from connection to repeated job runs. The setup steps
 * build on each other through the member handles: connect and openModelFile, then load,
 * createTensors, bindFiles and createJob. A setup failure is thrown as a ModelSessionError naming
 * the step, while run reports by return value so that the session can be used further. The
 * destructor tests each handle, so a setup that stopped halfway is released as well.
 */
#include "pose/model_session.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Copies the message before the clear, since msg belongs to the error. The pointer is taken by
// reference so that the clear works on the caller's own variable. A null error or message gives
// "unknown error".
std::string takeErrorText(inferError*& error) {
  std::string text = error && error->msg ? error->msg : "unknown error";
  inferClearError(&error);
  return text;
}

// A failed query yields an empty list and its error is dropped; checkTensor then reports the
// mismatch wherever the spec names extents.
std::vector<size_t> dimsOf(const inferTensor* tensor) {
  inferError* error = nullptr;
  const inferTensorDims* d = inferGetTensorDims(tensor, &error);
  inferClearError(&error);
  return d ? std::vector<size_t>(d->dims, d->dims + d->len) : std::vector<size_t>{};
}

const char* typeName(inferTensorDataType dtype) {
  switch (dtype) {
    case INFER_TENSOR_DATA_TYPE_BOOL: return "bool";
    case INFER_TENSOR_DATA_TYPE_UINT8: return "uint8";
    case INFER_TENSOR_DATA_TYPE_INT8: return "int8";
    case INFER_TENSOR_DATA_TYPE_UINT16: return "uint16";
    case INFER_TENSOR_DATA_TYPE_INT16: return "int16";
    case INFER_TENSOR_DATA_TYPE_UINT32: return "uint32";
    case INFER_TENSOR_DATA_TYPE_INT32: return "int32";
    case INFER_TENSOR_DATA_TYPE_UINT64: return "uint64";
    case INFER_TENSOR_DATA_TYPE_INT64: return "int64";
    case INFER_TENSOR_DATA_TYPE_FLOAT16: return "float16";
    case INFER_TENSOR_DATA_TYPE_FLOAT32: return "float32";
    case INFER_TENSOR_DATA_TYPE_FLOAT64: return "float64";
    default: return "invalid";
  }
}

// "1x46x81x17 uint8"; an expected extent of 0 shows as "*".
std::string shapeText(const std::vector<size_t>& dims, inferTensorDataType dtype) {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "x" : "") + (dims[i] ? std::to_string(dims[i]) : std::string("*"));
  return s + " " + typeName(dtype);
}

// Shows the extents alone when a spec has both extents and an element count, although fits checks
// both.
std::string specText(const TensorSpec& spec) {
  if (!spec.dims.empty()) return shapeText(spec.dims, spec.dtype);
  if (spec.elements) return std::to_string(spec.elements) + " " + typeName(spec.dtype) + " values";
  return std::string("any ") + typeName(spec.dtype) + " tensor";
}

// Extents and element count are separate conditions, and an unset one is skipped. Dims 1x46x81x17
// fit a spec of 1, 0, 0, 17 as well as one of 63342 elements. The element type is compared in
// checkTensor.
bool fits(const std::vector<size_t>& dims, const TensorSpec& spec) {
  if (!spec.dims.empty()) {
    if (dims.size() != spec.dims.size()) return false;
    for (size_t i = 0; i < dims.size(); ++i)
      if (spec.dims[i] != 0 && dims[i] != spec.dims[i]) return false;
  }
  if (spec.elements) {
    // Starting at 1 means that an empty dims list counts as one element.
    size_t n = 1;
    for (size_t d : dims) n *= d;
    if (n != spec.elements) return false;
  }
  return true;
}

}  // namespace

// The text becomes what(); input and index tell which tensor was meant in the steps that deal with
// a single one.
ModelSessionError::ModelSessionError(Step step, std::string text, bool input, size_t index)
    : std::runtime_error(std::move(text)), m_step(step), m_input(input), m_index(index) {}

ModelSession::ModelSession(std::string modelNoun) : m_modelNoun(std::move(modelNoun)) {}

// Releases in the reverse order of dependence: the job before its tensors, the tensors before the
// model, the model before the connection. Failures are only logged, as a destructor must not
// throw.
ModelSession::~ModelSession() {
  inferError* error = nullptr;
  if (m_job) inferDestroyJobRequest(&m_job);
  if (m_inputs) inferDestroyTensors(&m_inputs, m_numInputs);
  if (m_outputs) inferDestroyTensors(&m_outputs, m_numOutputs);
  if (m_model) {
    // Deleting needs the live connection, so it comes before the disconnect. The handle is
    // destroyed even when the delete fails.
    if (!inferDeleteModel(m_connection, m_model, &error))
      syslog(LOG_ERR, "Failed to delete %s: %s", m_modelNoun.c_str(), takeErrorText(error).c_str());
    inferDestroyModel(&m_model);
  }
  if (m_connection && !inferDisconnect(&m_connection, &error))
    syslog(LOG_ERR, "Failed to disconnect from infer: %s", takeErrorText(error).c_str());
  if (m_modelFd >= 0) close(m_modelFd);
  // The tensor files last, in the reverse order of their making.
  while (!m_outputFiles.empty()) m_outputFiles.pop_back();
  while (!m_inputFiles.empty()) m_inputFiles.pop_back();
}

// Does not return, so callers go on without a check of their own after it. The error is cleared
// before the throw, leaving nothing for the catcher to release.
void ModelSession::failed(ModelSessionError::Step step, inferError*& error, bool input, size_t index) {
  throw ModelSessionError(step, takeErrorText(error), input, index);
}

void ModelSession::connect() {
  inferError* error = nullptr;
  if (!inferConnect(&m_connection, &error)) {
    // Keeps the destructor from disconnecting a connection that was never made.
    m_connection = nullptr;
    failed(ModelSessionError::Step::Connect, error);
  }
}

void ModelSession::openModelFile(const std::string& path) {
  // The descriptor stays open until the destructor; O_CLOEXEC keeps it out of programs the process
  // executes.
  m_modelFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_modelFd < 0) throw ModelSessionError(ModelSessionError::Step::OpenFile, std::strerror(errno));
}

void ModelSession::load(inferChip chip, const std::string& name) {
  inferError* error = nullptr;
  m_model = inferLoadModel(m_connection, m_modelFd, chip, INFER_ACCESS_PUBLIC, name.c_str(), nullptr, &error);
  if (!m_model) failed(ModelSessionError::Step::Load, error);
}

// Creates the tensors and holds them against the caller's specs, so that a model of another layout
// is refused before any file is made or job run. Specs are matched by position, inputs[i]
// describing the model's tensor i.
void ModelSession::createTensors(std::vector<TensorSpec> inputs, std::vector<TensorSpec> outputs) {
  using Step = ModelSessionError::Step;
  inferError* error = nullptr;
  m_inputs = inferCreateModelInputs(m_model, &m_numInputs, &error);
  // A model reporting zero tensors fails here too, possibly without an error set; the text is then
  // "unknown error".
  if (!m_inputs || m_numInputs == 0) failed(Step::CreateInputs, error);
  m_outputs = inferCreateModelOutputs(m_model, &m_numOutputs, &error);
  if (!m_outputs || m_numOutputs == 0) failed(Step::CreateOutputs, error);
  // Both counts must match before the loops below, which index the spec vectors by tensor number.
  if (m_numInputs != inputs.size())
    throw ModelSessionError(Step::InputCount, "the model has " + std::to_string(m_numInputs) + " inputs, expected " +
                                                  std::to_string(inputs.size()));
  if (m_numOutputs != outputs.size())
    throw ModelSessionError(Step::OutputCount, "the model has " + std::to_string(m_numOutputs) +
                                                   " outputs, expected " + std::to_string(outputs.size()));
  for (size_t i = 0; i < m_numInputs; ++i) checkTensor(m_inputs[i], inputs[i], true, i);
  // One entry per output, so indexes agree with the tensors; outputs not marked quantized keep the
  // default values.
  m_outputQuantization.assign(m_numOutputs, TensorQuantization{});
  for (size_t i = 0; i < m_numOutputs; ++i) {
    checkTensor(m_outputs[i], outputs[i], false, i);
    if (!outputs[i].quantized) continue;
    TensorQuantization& q = m_outputQuantization[i];
    const std::string what = "output " + std::to_string(i) + " (" + outputs[i].label + ")";
    // The service refuses a description whose quantisation its tensor's
    // element type cannot have.
    if (!inferGetTensorQuantization(m_outputs[i], &q.scale, &q.zeroPoint, &error))
      throw ModelSessionError(Step::Quantization, what + ": " + takeErrorText(error) + ", so its values cannot be read",
                              false, i);
  }
  // Stored only once every check has passed; bindFiles takes the file templates from here.
  m_inputSpecs = std::move(inputs);
  m_outputSpecs = std::move(outputs);
}

// The message sets found against expected, for example "is 1x46x81x17 uint8, expected 63342
// float32 values".
void ModelSession::checkTensor(const inferTensor* tensor, const TensorSpec& spec, bool input, size_t index) {
  inferError* error = nullptr;
  const inferTensorDataType dtype = inferGetTensorDataType(tensor, &error);
  inferClearError(&error);
  const std::vector<size_t> dims = dimsOf(tensor);
  if (dtype == spec.dtype && fits(dims, spec)) return;
  throw ModelSessionError(ModelSessionError::Step::TensorShape,
                          std::string(input ? "input " : "output ") + std::to_string(index) + " (" + spec.label +
                              ") is " + shapeText(dims, dtype) + ", expected " + specText(spec),
                          input, index);
}

// Backs each tensor with a memory-mapped file, sized by the service's byte count. Call it once,
// after createTensors: files are appended, and file i must belong to tensor i.
void ModelSession::bindFiles() {
  using Step = ModelSessionError::Step;
  inferError* error = nullptr;
  auto make = [&](inferTensor* tensor, const TensorSpec& spec, bool input, size_t index) {
    size_t bytes = 0;
    if (!inferGetTensorByteSize(tensor, &bytes, &error)) failed(Step::CreateFile, error, input, index);
    try {
      // MemoryMappedFile throws a plain string; it is turned into a ModelSessionError so that
      // callers handle one type and learn which tensor was concerned.
      return std::make_unique<MemoryMappedFile>(spec.fileTemplate, static_cast<int>(bytes));
    } catch (const char* text) {
      throw ModelSessionError(Step::CreateFile, text, input, index);
    }
  };
  for (size_t i = 0; i < m_numInputs; ++i) m_inputFiles.push_back(make(m_inputs[i], m_inputSpecs[i], true, i));
  for (size_t i = 0; i < m_numOutputs; ++i) m_outputFiles.push_back(make(m_outputs[i], m_outputSpecs[i], false, i));
  // Binding starts only when all files exist. The tensors receive bare descriptors while the file
  // objects stay owned by the session, which is why the destructor drops them after the tensors.
  for (size_t i = 0; i < m_numInputs; ++i)
    if (!inferSetTensorFd(m_inputs[i], m_inputFiles[i]->getFileDescriptor(), &error))
      failed(Step::Bind, error, true, i);
  for (size_t i = 0; i < m_numOutputs; ++i)
    if (!inferSetTensorFd(m_outputs[i], m_outputFiles[i]->getFileDescriptor(), &error))
      failed(Step::Bind, error, false, i);
}

// Takes the tensor arrays as they stand, so bindFiles comes first. The one job request serves
// every later run.
void ModelSession::createJob() {
  inferError* error = nullptr;
  m_job = inferCreateJobRequest(m_model, m_inputs, m_numInputs, m_outputs, m_numOutputs, nullptr, &error);
  if (!m_job) failed(ModelSessionError::Step::CreateJob, error);
}

// Returns false instead of throwing. Pass null for failure when the reason does not matter.
bool ModelSession::run(JobFailure* failure) {
  inferError* error = nullptr;
  if (inferRunJob(m_connection, m_job, &error)) return true;
  if (failure) {
    // Read before takeErrorText, which clears the error.
    failure->code = error ? error->code : 0;
    failure->text = takeErrorText(error);
  }
  // Needed for the null case, where nothing has taken the error yet.
  inferClearError(&error);
  return false;
}

// Touches the outputs only; the input files keep their position.
void ModelSession::rewindOutputs() {
  for (auto& f : m_outputFiles) f->rewind();
}

// Asks the tensor anew on each call, so createTensors must have run and i must be below the number
// of inputs. An empty result means the query failed.
std::vector<size_t> ModelSession::inputDims(size_t i) const { return dimsOf(m_inputs[i]); }
std::vector<size_t> ModelSession::outputDims(size_t i) const { return dimsOf(m_outputs[i]); }
