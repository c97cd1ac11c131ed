// The tensor description a model file carries ("infer.json" inside the
// TorchScript archive): the name, element type, shape and layout of every
// input and output, in the model's order, and the quantisation of those
// whose integers stand for real values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/infer/infer.h"

namespace camplatform::infer {

// The description's format marker; a file without it is not a model of
// this service.
inline constexpr const char* kModelFormat = "ostrel-infer-1";
// Name of the description inside the model archive.
inline constexpr const char* kDescriptionFile = "infer.json";
// Largest tensor accepted, in bytes.
inline constexpr size_t kMaxTensorBytes = size_t{1} << 30;

// A stored integer q stands for the real value (q - zero_point) * scale.
struct Quantization {
  float scale = 0.0f;       // finite, > 0
  int32_t zero_point = 0;   // a value of the tensor's element type
  bool operator==(const Quantization&) const = default;
};

struct TensorInfo {
  std::string name;
  inferTensorDataType dtype = INFER_TENSOR_DATA_TYPE_INVALID;
  inferTensorLayout layout = INFER_TENSOR_LAYOUT_UNSPECIFIED;
  std::vector<size_t> dims;
  size_t bytes = 0;  // product of dims times the element size
  // Only integer tensors may have one; none: the values are used as they
  // are.
  std::optional<Quantization> quantization;

  // "1x46x81x17 uint8"
  std::string shape_text() const;
  bool same_shape(const TensorInfo& other) const {
    return dtype == other.dtype && dims == other.dims;
  }
};

struct ModelDescription {
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
};

// A description that cannot be used; what() says why.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks a description (at least one input and one output,
// known element types, 1 to INFER_TENSOR_MAX_DIMS positive dimensions,
// tensors of at most kMaxTensorBytes; a "quantization" {"scale",
// "zero_point"} only on integer tensors, with a finite positive scale and a
// zero point of the element type's range). Throws DescriptionError.
ModelDescription parse_model_description(const std::string& json_text);

// Bytes of one element; 0 for types this service does not handle.
size_t element_size(inferTensorDataType dtype);
// "uint8", "float32", ... ("invalid" for unknown values).
const char* dtype_name(inferTensorDataType dtype);

}  // namespace camplatform::infer
