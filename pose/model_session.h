// One model in the inference service, ready to run: the connection, the
// open model file, the loaded model, its input and output tensors, the
// memory-mapped file each tensor is bound to, and the prepared job.
//
// A session is built once, in the steps below (the model file may be opened
// before or after connecting). Each step throws ModelSessionError naming
// the step, the tensor concerned and the service's or the check's words;
// the owner turns that into its own messages. The tensors are checked
// against what the owner expects as soon as they exist, before any file is
// made, so a model of other tensors is refused at load and never runs.
// Whatever was made is released by the destructor, whichever step failed:
// the job, the input tensors, the output tensors, the model (deleted from
// the service, then the handle), the connection, the model file, and the
// tensor files last, in the reverse order of their making.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/infer/infer.h"
#include "video/mmfile.h"

class ModelSessionError : public std::runtime_error {
 public:
  enum class Step {
    Connect,        // inferConnect
    OpenFile,       // opening the model file (what(): the system's words)
    Load,           // inferLoadModel
    CreateInputs,   // inferCreateModelInputs
    CreateOutputs,  // inferCreateModelOutputs
    InputCount,     // not as many inputs as expected
    OutputCount,    // not as many outputs as expected
    TensorShape,    // a tensor of another element type or shape
    Quantization,   // a tensor read as real values declares no quantisation
    CreateFile,     // a tensor file (what(): MemoryMappedFile's text)
    Bind,           // inferSetTensorFd
    CreateJob,      // inferCreateJobRequest
  };
  ModelSessionError(Step step, std::string text, bool input = false, size_t index = 0);
  Step step() const { return m_step; }
  // The tensor concerned, for the tensor steps.
  bool input() const { return m_input; }
  size_t index() const { return m_index; }

 private:
  Step m_step;
  bool m_input;
  size_t m_index;
};

// What the owner expects of one tensor, and the file it lives in.
struct TensorSpec {
  std::string label;         // names the tensor in messages: "Output Heatmaps"
  std::string fileTemplate;  // "/tmp/infer.out0-XXXXXX"
  inferTensorDataType dtype = INFER_TENSOR_DATA_TYPE_UINT8;
  // Empty: any shape. Otherwise the dimensions, 0 standing for any extent
  // (read from the model).
  std::vector<size_t> dims;
  size_t elements = 0;       // 0: any number of elements
  bool quantized = false;    // read as real values: the model must say how
};

// How a tensor's integers map to real values: (q - zeroPoint) * scale.
struct TensorQuantization {
  float scale = 0.0f;
  int32_t zeroPoint = 0;
};

class ModelSession {
 public:
  // modelNoun names the model in the message of a failed deletion ("Failed
  // to delete <modelNoun>: ...").
  explicit ModelSession(std::string modelNoun);
  ~ModelSession();
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  // The steps, in this order; each once.
  void connect();
  void openModelFile(const std::string& path);
  // Loads the open model file; name names it in the service's messages.
  void load(inferChip chip, const std::string& name);
  // Creates the input and output tensors and checks them: the counts, then
  // each input and output against its spec (element type, shape, element
  // count, and a declared quantisation where one is needed).
  void createTensors(std::vector<TensorSpec> inputs, std::vector<TensorSpec> outputs);
  // A memory-mapped file of each tensor's size from its spec's template,
  // inputs then outputs; then each tensor bound to its file, in the same
  // order.
  void bindFiles();
  void createJob();

  // After createJob: one inference on what the input files hold. Rewinding
  // the output files is the caller's choice (rewindOutputs). False with the
  // service's words and code when the job failed.
  struct JobFailure {
    std::string text;
    int code = 0;
  };
  bool run(JobFailure* failure = nullptr);
  void rewindOutputs();
  bool ready() const { return m_job != nullptr; }

  // After createTensors.
  size_t numInputs() const { return m_numInputs; }
  size_t numOutputs() const { return m_numOutputs; }
  std::vector<size_t> inputDims(size_t i) const;
  std::vector<size_t> outputDims(size_t i) const;
  // Of an output whose spec needs one.
  TensorQuantization outputQuantization(size_t i) const { return m_outputQuantization.at(i); }
  // After bindFiles.
  MemoryMappedFile& inputFile(size_t i) const { return *m_inputFiles.at(i); }
  MemoryMappedFile& outputFile(size_t i) const { return *m_outputFiles.at(i); }

 private:
  [[noreturn]] void failed(ModelSessionError::Step step, inferError*& error, bool input = false, size_t index = 0);
  void checkTensor(const inferTensor* tensor, const TensorSpec& spec, bool input, size_t index);

  std::string m_modelNoun;
  inferConnection* m_connection = nullptr;
  int m_modelFd = -1;
  inferModel* m_model = nullptr;
  inferTensor** m_inputs = nullptr;
  size_t m_numInputs = 0;
  inferTensor** m_outputs = nullptr;
  size_t m_numOutputs = 0;
  std::vector<TensorSpec> m_inputSpecs;
  std::vector<TensorSpec> m_outputSpecs;
  std::vector<TensorQuantization> m_outputQuantization;
  std::vector<std::unique_ptr<MemoryMappedFile>> m_inputFiles;
  std::vector<std::unique_ptr<MemoryMappedFile>> m_outputFiles;
  inferJobRequest* m_job = nullptr;
};
