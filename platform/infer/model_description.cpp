/*
 * Turns the JSON text of a tensor description into a checked ModelDescription, or throws
 * DescriptionError at the first problem found. parse_model_description loads the text and checks
 * the format marker, then has parse_list read the inputs and after them the outputs; each element
 * goes through parse_tensor, which calls parse_quantization when that member is present.
 * parse_list also builds a location such as outputs[0] that ends up in the error messages. The
 * tables decide which element types, layouts and zero points are accepted. The JSON nodes belong
 * to the parser, while the results hold their own copies.
 */
#include "platform/infer/model_description.h"

#include <json-glib/json-glib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace camplatform::infer {
namespace {

// The name is matched exactly against the JSON text. The size is in bytes and must not be 0,
// because parse_tensor takes 0 to mean that no entry matched.
struct TypeName {
  inferTensorDataType dtype;
  const char* name;
  size_t size;
};

// The element types a model may use; unsigned types wider than 8 bits have
// no engine counterpart and are refused.
constexpr TypeName kTypes[] = {
    {INFER_TENSOR_DATA_TYPE_BOOL, "bool", 1},       {INFER_TENSOR_DATA_TYPE_UINT8, "uint8", 1},
    {INFER_TENSOR_DATA_TYPE_INT8, "int8", 1},       {INFER_TENSOR_DATA_TYPE_INT16, "int16", 2},
    {INFER_TENSOR_DATA_TYPE_INT32, "int32", 4},     {INFER_TENSOR_DATA_TYPE_INT64, "int64", 8},
    {INFER_TENSOR_DATA_TYPE_FLOAT16, "float16", 2}, {INFER_TENSOR_DATA_TYPE_FLOAT32, "float32", 4},
    {INFER_TENSOR_DATA_TYPE_FLOAT64, "float64", 8},
};

struct LayoutName {
  inferTensorLayout layout;
  const char* name;
};
// Names are matched case-sensitively, so "nhwc" is refused.
constexpr LayoutName kLayouts[] = {
    {INFER_TENSOR_LAYOUT_UNSPECIFIED, "UNSPECIFIED"},
    {INFER_TENSOR_LAYOUT_NHWC, "NHWC"},
    {INFER_TENSOR_LAYOUT_NCHW, "NCHW"},
};

// Being noreturn lets callers carry on after a failed check without a return of their own;
// parse_quantization relies on this before it dereferences its range.
[[noreturn]] void fail(const std::string& what) { throw DescriptionError("tensor description: " + what); }

// An optional member that is absent gives an empty string, so the caller cannot tell it from one
// that is present but empty. A member of the wrong type, null included, is refused even when
// optional.
std::string member_string(JsonObject* obj, const char* name, const std::string& where, bool required) {
  if (!json_object_has_member(obj, name)) {
    if (required) fail(where + " has no \"" + name + "\"");
    return {};
  }
  JsonNode* n = json_object_get_member(obj, name);
  if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING)
    fail(where + ": \"" + name + "\" must be a string");
  return json_node_get_string(n);
}

// Both ends are inclusive.
struct IntegerRange {
  inferTensorDataType dtype;
  int64_t lowest;
  int64_t highest;
};
// The element types whose values a quantisation may map to real values,
// with the zero points they can hold (the interface gives a 32-bit zero
// point, so int64 tensors are held to that range).
constexpr IntegerRange kQuantizable[] = {
    {INFER_TENSOR_DATA_TYPE_UINT8, 0, 255},
    {INFER_TENSOR_DATA_TYPE_INT8, -128, 127},
    {INFER_TENSOR_DATA_TYPE_INT16, -32768, 32767},
    {INFER_TENSOR_DATA_TYPE_INT32, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {INFER_TENSOR_DATA_TYPE_INT64, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
};

Quantization parse_quantization(JsonNode* node, inferTensorDataType dtype, const std::string& where) {
  const IntegerRange* range = nullptr;
  for (const auto& r : kQuantizable)
    if (r.dtype == dtype) range = &r;
  // The element type is judged before the node is looked at, so a float tensor gets this message
  // whatever its quantization holds.
  if (!range) fail(where + ": a \"quantization\" is only for integer tensors, not " + dtype_name(dtype));
  if (!JSON_NODE_HOLDS_OBJECT(node)) fail(where + ": \"quantization\" must be an object");
  JsonObject* obj = json_node_get_object(node);
  for (const char* member : {"scale", "zero_point"})
    if (!json_object_has_member(obj, member)) fail(where + ": \"quantization\" has no \"" + member + "\"");
  JsonNode* scale = json_object_get_member(obj, "scale");
  // Objects, arrays and null map to G_TYPE_INVALID and fail the next check. Whole numbers arrive
  // as 64-bit integers, so a scale written as 2 has to be accepted beside 2.0.
  const GType scaleType = JSON_NODE_HOLDS_VALUE(scale) ? json_node_get_value_type(scale) : G_TYPE_INVALID;
  if (scaleType != G_TYPE_DOUBLE && scaleType != G_TYPE_INT64) fail(where + ": the quantisation scale must be a number");
  const double s = scaleType == G_TYPE_DOUBLE ? json_node_get_double(scale) : static_cast<double>(json_node_get_int(scale));
  // The checks run on the narrowed value because that is what gets stored: 1e39 is finite as a
  // double but infinite as a float, and 1e-50 is positive as a double but becomes 0.
  const float sf = static_cast<float>(s);
  if (!std::isfinite(sf) || !(sf > 0.0f)) fail(where + ": the quantisation scale must be a finite number above 0");
  JsonNode* zero = json_object_get_member(obj, "zero_point");
  if (!JSON_NODE_HOLDS_VALUE(zero) || json_node_get_value_type(zero) != G_TYPE_INT64)
    fail(where + ": the quantisation zero point must be an integer");
  const gint64 z = json_node_get_int(zero);
  // Compared in 64 bits before the cast below; 4294967296 narrowed to 32 bits first would become 0
  // and pass.
  if (z < range->lowest || z > range->highest)
    fail(where + ": the quantisation zero point " + std::to_string(z) + " is outside " + std::to_string(range->lowest) +
         ".." + std::to_string(range->highest) + " (" + dtype_name(dtype) + ")");
  return Quantization{sf, static_cast<int32_t>(z)};
}

TensorInfo parse_tensor(JsonNode* node, const std::string& where) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) fail(where + " must be an object");
  JsonObject* obj = json_node_get_object(node);
  TensorInfo t;
  t.name = member_string(obj, "name", where, true);
  std::string dtype = member_string(obj, "dtype", where, true);
  // Stays 0 when no table entry matches, which is how an unknown element type is noticed.
  size_t esize = 0;
  for (const auto& k : kTypes)
    if (dtype == k.name) {
      t.dtype = k.dtype;
      esize = k.size;
    }
  if (esize == 0) fail(where + ": element type \"" + dtype + "\" is not supported");
  std::string layout = member_string(obj, "layout", where, false);
  if (!layout.empty()) {
    bool known = false;
    for (const auto& l : kLayouts)
      if (layout == l.name) {
        t.layout = l.layout;
        known = true;
      }
    if (!known) fail(where + ": layout \"" + layout + "\" is not known");
  }
  if (!json_object_has_member(obj, "shape")) fail(where + " has no \"shape\"");
  JsonNode* shape = json_object_get_member(obj, "shape");
  if (!JSON_NODE_HOLDS_ARRAY(shape)) fail(where + ": \"shape\" must be an array");
  JsonArray* dims = json_node_get_array(shape);
  guint n = json_array_get_length(dims);
  // An empty shape is refused, so a scalar has to be written as [1].
  if (n < 1 || n > INFER_TENSOR_MAX_DIMS)
    fail(where + ": a shape has 1 to " + std::to_string(INFER_TENSOR_MAX_DIMS) + " dimensions");
  size_t bytes = esize;
  for (guint i = 0; i < n; ++i) {
    JsonNode* d = json_array_get_element(dims, i);
    if (!JSON_NODE_HOLDS_VALUE(d) || json_node_get_value_type(d) != G_TYPE_INT64)
      fail(where + ": dimensions must be integers");
    gint64 v = json_node_get_int(d);
    // The sign is tested first, which makes the cast to unsigned keep the value. The upper bound
    // on a single dimension also keeps the product below from wrapping.
    if (v < 1 || static_cast<guint64>(v) > kMaxTensorBytes) fail(where + ": dimension out of range");
    t.dims.push_back(static_cast<size_t>(v));
    // Checked after every factor, so the running product is at most 2^30 beforehand and at most
    // 2^60 after multiplying, which fits a 64-bit size_t. For float64 [65536, 65536] it goes 8,
    // 524288, then 2^35, which is refused.
    bytes *= static_cast<size_t>(v);
    if (bytes > kMaxTensorBytes) fail(where + ": tensor larger than 1 GiB");
  }
  t.bytes = bytes;
  // Needs t.dtype to be set already, as the allowed zero points depend on it. A member that is
  // present but null is refused, not treated as absent.
  if (json_object_has_member(obj, "quantization"))
    t.quantization = parse_quantization(json_object_get_member(obj, "quantization"), t.dtype, where);
  return t;
}

std::vector<TensorInfo> parse_list(JsonObject* root, const char* name) {
  if (!json_object_has_member(root, name)) fail(std::string("no \"") + name + "\" list");
  JsonNode* n = json_object_get_member(root, name);
  if (!JSON_NODE_HOLDS_ARRAY(n)) fail(std::string("\"") + name + "\" must be a list");
  JsonArray* arr = json_node_get_array(n);
  guint len = json_array_get_length(arr);
  if (len == 0) fail(std::string("\"") + name + "\" is empty");
  if (len > 64) fail(std::string("\"") + name + "\" has more than 64 tensors");
  std::vector<TensorInfo> out;
  // Appends in array order, so an index in the result equals the index shown in error messages.
  for (guint i = 0; i < len; ++i)
    out.push_back(parse_tensor(json_array_get_element(arr, i), std::string(name) + "[" + std::to_string(i) + "]"));
  return out;
}

}  // namespace

// The separator goes before every dimension but the first; without dimensions the text is a space
// and the type name.
std::string TensorInfo::shape_text() const {
  std::string s;
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "x" : "") + std::to_string(dims[i]);
  return s + " " + dtype_name(dtype);
}

size_t element_size(inferTensorDataType dtype) {
  for (const auto& k : kTypes)
    if (k.dtype == dtype) return k.size;
  return 0;
}

const char* dtype_name(inferTensorDataType dtype) {
  for (const auto& k : kTypes)
    if (k.dtype == dtype) return k.name;
  return "invalid";
}

ModelDescription parse_model_description(const std::string& json_text) {
  // The deleter drops the parser on every way out, including the exceptions thrown by fail. It has
  // to outlive the parse_list calls, which read nodes it owns.
  std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(), g_object_unref);
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), json_text.data(), static_cast<gssize>(json_text.size()), &error)) {
    // The message is copied before the error is freed, and the error is freed before fail throws,
    // since the throw would skip any later cleanup.
    std::string msg = error ? error->message : "unreadable";
    g_clear_error(&error);
    fail("not JSON (" + msg + ")");
  }
  JsonNode* root = json_parser_get_root(parser.get());
  // Empty text loads without an error but leaves no root, so it is refused here and not as bad
  // JSON.
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) fail("not a JSON object");
  JsonObject* obj = json_node_get_object(root);
  // Read as optional so that a missing marker is reported by the comparison below, with the same
  // message as a wrong one.
  std::string format = member_string(obj, "format", "the description", false);
  if (format != kModelFormat)
    fail("format \"" + format + "\" is not \"" + kModelFormat + "\"");
  ModelDescription d;
  d.inputs = parse_list(obj, "inputs");
  d.outputs = parse_list(obj, "outputs");
  return d;
}

}  // namespace camplatform::infer
