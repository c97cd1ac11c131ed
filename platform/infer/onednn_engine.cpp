// The oneDNN engine: the plain graph form of a model (the archive's extra
// files "dnn.json", a list of layers, and "dnn.bin", their little-endian
// weights; written by tools/convert_models.py) run on oneDNN's primitives
// directly, without libtorch. Every convolution is one oneDNN primitive with
// its bias and activation (ReLU6, ReLU) fused, its weights reordered once
// into the layout the primitive prefers; a convolution's output stays in
// the layout its primitive chose for as long as convolutions and additions
// of equal layouts consume it. The other layers (casts, shape changes,
// element-wise arithmetic and comparisons with broadcasting, selection,
// sigmoid, argmax, gathers, slices, tiling, reductions, max pooling, top-k,
// bilinear resizing, padding, quantisation) are small loops on plain
// row-major tensors. Shapes are static: the primitives are made on the
// first run, the check on zeros at load. In int8 (the device profile's
// inference_precision) the convolutions the archive's int8 table names run
// on uint8 activations and int8 weights (int8_quant.h, docs/models.md); in
// bf16 every convolution takes bfloat16 activations and weights and sums in
// float32, its output bfloat16 when only such convolutions read it.
#include <dnnl.hpp>
#include <json-glib/json-glib.h>
#include <malloc.h>
#include <omp.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/infer/archive_check.h"
#include "platform/infer/engine.h"
#include "platform/infer/int8_quant.h"
#include "platform/infer/onednn_calibration.h"

namespace camplatform::infer {
namespace {

// A layer that cannot be read or run; what() says why.
class GraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// b8: a truth value, one byte of 0 or 1.
enum class DType { f32, i32, u8, b8 };

// A b8 takes one byte like u8, and f32 and i32 take four. Buffer sizes and the byte offsets of the
// copying layers are element counts times this.
size_t dsize(DType t) { return t == DType::u8 || t == DType::b8 ? 1 : 4; }
const char* dname(DType t) {
  return t == DType::f32 ? "float32" : t == DType::i32 ? "int32" : t == DType::u8 ? "uint8" : "bool";
}

using Shape = std::vector<int64_t>;

// An empty shape is a scalar and gives 1, since the product starts at 1. One dimension of 0 makes
// the count 0, so loops over the elements then do nothing.
int64_t count_of(const Shape& s) {
  return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>());
}

// For messages: {1, 46, 81, 17} gives "1x46x81x17", and an empty shape gives "scalar" rather than
// an empty text.
std::string shape_text(const Shape& s) {
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) t += (i ? "x" : "") + std::to_string(s[i]);
  return t.empty() ? "scalar" : t;
}

// Bytes left uninitialised: every layer writes all of its output.
class Buffer {
 public:
  explicit Buffer(size_t n) : m_p(new unsigned char[n]), m_n(n) {}
  // Takes a copy, so the source (the text of dnn.bin) may be released afterwards.
  Buffer(const char* src, size_t n) : Buffer(n) { std::memcpy(m_p.get(), src, n); }
  // Gives writable bytes even from a const Buffer. Values share buffers (see reshaped and
  // Identity), so a layer writes into a buffer it has just made and treats its inputs as
  // read-only.
  unsigned char* data() const { return m_p.get(); }
  size_t size() const { return m_n; }
  void zero() { std::memset(m_p.get(), 0, m_n); }

 private:
  std::unique_ptr<unsigned char[]> m_p;
  size_t m_n;
};

// A tensor: plain row-major data, or a convolution's output in its
// primitive's layout (mem), or both once the plain form was needed.
struct Value {
  // The element type the plain form has. It stays f32 for a convolution's output even while mem
  // holds uint8 or bfloat16, because plain() turns both back into float32.
  DType dt = DType::f32;
  Shape shape;                   // NHWC for images
  std::shared_ptr<Buffer> data;  // plain data; null while only mem holds it
  // An empty handle, which tests as false, for values made by the plain loops. Its descriptor
  // carries data type and layout, and run_conv compares that with what the next primitive wants.
  dnnl::memory mem;
  float qscale = 0;  // mem holds uint8 of this scale (an int8 layer's output); 0: float32

  // Counts logical elements. The size of mem may be larger, because a blocked layout can pad the
  // channels.
  int64_t count() const { return count_of(shape); }
  template <class T>
  T* p() const {
    // Needs data to be set, so call plain() on a value that may come from a convolution first. T
    // must match dt; for b8 it is uint8_t.
    return reinterpret_cast<T*>(data->data());
  }
};
using ValuePtr = std::shared_ptr<Value>;

// The elements are uninitialised. A layer that does not write all of them, such as Pad, has to
// call zero() first.
ValuePtr new_value(DType dt, Shape shape) {
  auto v = std::make_shared<Value>();
  v->dt = dt;
  v->shape = std::move(shape);
  v->data = std::make_shared<Buffer>(static_cast<size_t>(v->count()) * dsize(dt));
  return v;
}

// The same data under another shape.
ValuePtr reshaped(const ValuePtr& v, Shape shape) {
  // The copy shares the data buffer, so no element is moved. mem is dropped because its descriptor
  // still has the old dimensions; the callers therefore run plain() first, or the result would
  // hold no data at all.
  auto r = std::make_shared<Value>(*v);
  r->shape = std::move(shape);
  r->mem = {};
  r->qscale = 0;
  return r;
}

// The layer kinds of the plain form. A new one needs an entry in kOps, a case in parse_graph for
// its attributes and a case in run_node; the element-wise ones also need apply() and binary().
enum class Op {
  Input, Const, Conv, Identity, Cast, Add, Sub, Mul, RealDiv, FloorDiv, SquaredDifference, Minimum, Maximum,
  Less, Greater, GreaterEqual, Equal, LogicalAnd, Select, Sqrt, Sigmoid, Abs, Exp, Reciprocal, Unpack, Pack,
  ExpandDims, Squeeze, Reshape, Concat, Slice, Tile, ArgMax, GatherNd, Sum, Max, MaxPool, TopK, ResizeBilinear,
  Pad, Quantize, Zeros
};

// Maps the "op" texts of dnn.json to the enum. A text missing here makes parse_graph refuse the
// model at load.
const std::map<std::string, Op> kOps = {
    {"Input", Op::Input}, {"Const", Op::Const}, {"Conv", Op::Conv}, {"Identity", Op::Identity},
    {"Cast", Op::Cast}, {"Add", Op::Add}, {"Sub", Op::Sub}, {"Mul", Op::Mul}, {"RealDiv", Op::RealDiv},
    {"FloorDiv", Op::FloorDiv}, {"SquaredDifference", Op::SquaredDifference}, {"Sqrt", Op::Sqrt},
    {"Sigmoid", Op::Sigmoid}, {"Unpack", Op::Unpack}, {"Pack", Op::Pack}, {"ExpandDims", Op::ExpandDims},
    {"Squeeze", Op::Squeeze}, {"Reshape", Op::Reshape}, {"Concat", Op::Concat}, {"ArgMax", Op::ArgMax},
    {"GatherNd", Op::GatherNd}, {"ResizeBilinear", Op::ResizeBilinear}, {"Pad", Op::Pad},
    {"Quantize", Op::Quantize}, {"Zeros", Op::Zeros}, {"Minimum", Op::Minimum}, {"Maximum", Op::Maximum},
    {"Less", Op::Less}, {"Greater", Op::Greater}, {"GreaterEqual", Op::GreaterEqual}, {"Equal", Op::Equal},
    {"LogicalAnd", Op::LogicalAnd}, {"Select", Op::Select}, {"Abs", Op::Abs}, {"Exp", Op::Exp},
    {"Reciprocal", Op::Reciprocal}, {"Slice", Op::Slice}, {"Tile", Op::Tile}, {"Sum", Op::Sum}, {"Max", Op::Max},
    {"MaxPool", Op::MaxPool}, {"TopK", Op::TopK}};

// Names one output of one layer: the position in Graph::nodes, and which output of that layer. The
// second is 0 except for the parts of an Unpack and the indices of a TopK.
struct Ref {
  size_t node;
  size_t index;
};

// A convolution's primitive, made on the first run.
struct ConvPlan {
  // int8: u8 input of scale src_scale, s8 weights per output channel; the
  // output u8 of scale dst_scale when every reader is an int8 layer,
  // float32 otherwise (dst_scale 0).
  bool int8 = false;
  // src_scale is compared with the producer's scale by exact equality in run_conv. That works
  // because apply_int8 reads both from the same table entry, the one named after the producing
  // layer.
  float src_scale = 0, dst_scale = 0;
  // bf16: bfloat16 input and weights, float32 sums and bias; the output
  // bfloat16 when every reader is a bf16 layer (bf16_out), float32
  // otherwise.
  bool bf16 = false, bf16_out = false;
  // Set as the last step of make_conv, so a plan whose making threw halfway is made again rather
  // than used.
  bool made = false;
  // Fixed by the first run. run_conv refuses an input of another shape later, since the primitive
  // is built for these sizes.
  Shape in_shape, out_shape;
  // The data types and layouts the primitive chose. run_conv converts an input that does not match
  // src_md and allocates its output with dst_md.
  dnnl::memory::desc src_md, dst_md;
  dnnl::convolution_forward prim;
  std::shared_ptr<const dnnl::memory> weights;  // may be another model's too (WeightsStore)
  dnnl::memory bias;
};

// One layer with its attributes. Fields that do not belong to its op keep their defaults. run_node
// takes it non-const and may fill the convolution's plan, so running a graph changes it.
struct Node {
  std::string name;
  Op op;
  std::vector<Ref> inputs;
  // Attributes (those of the op).
  int64_t index = 0, axis = 0;
  std::vector<int64_t> ints;  // shape, size, squeeze dims, stride, multiples, axes, slice begin
  std::vector<int64_t> ends, steps;  // slice end and stride; pooling stride
  Shape shape;                       // a slice's result
  std::vector<std::pair<int64_t, int64_t>> pads;
  DType dt = DType::f32;
  // same means SAME padding, otherwise VALID, for convolutions and pooling.
  bool same = true, depthwise = false, keep_dims = false;
  // undef means no activation. relu6 is stored as a clip whose bounds 0 and 6 are added in
  // make_conv.
  dnnl::algorithm act = dnnl::algorithm::undef;
  float scale = 1;
  int zero_point = 0;
  // Holds the values from dnn.bin. load() resets it after the first run when only convolutions
  // read it as weights or bias.
  ValuePtr constant;  // Const
  // Set for convolutions and null for the other ops, so test op before following it.
  std::shared_ptr<ConvPlan> conv;
  // Lets evaluate() free a layer's outputs as soon as possible. It equals the number of nodes for
  // a graph output and stays 0 for a layer nothing reads.
  size_t last_use = 0;  // the last node that reads it
};

// The nodes stand in an order in which each reads only earlier ones, which parse_ref enforces.
// Running them by rising index is therefore enough, and there can be no cycle.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Ref> outputs;
};

// ---- Reading the plain form ----

JsonObject* object_of(JsonNode* n, const std::string& what) {
  // The returned object belongs to the parser's tree and lives as long as the parser, as do the
  // results of member() and array().
  if (!n || !JSON_NODE_HOLDS_OBJECT(n)) throw GraphError(what + " is not an object");
  return json_node_get_object(n);
}

// Throws when the member is missing, so the callers test for optional members themselves. where is
// the start of the message and names the layer.
JsonNode* member(JsonObject* o, const char* name, const std::string& where) {
  if (!json_object_has_member(o, name)) throw GraphError(where + " has no \"" + name + "\"");
  return json_object_get_member(o, name);
}

// Returns a copy, so the text outlives the parser.
std::string str(JsonObject* o, const char* name, const std::string& where) {
  JsonNode* n = member(o, name, where);
  if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING)
    throw GraphError(where + ": \"" + name + "\" is not a text");
  return json_node_get_string(n);
}

// JSON-GLib keeps 2 and 2.0 as different types. Both are accepted here, so a scale may be written
// as a whole number.
double num(JsonObject* o, const char* name, const std::string& where) {
  JsonNode* n = member(o, name, where);
  GType t = JSON_NODE_HOLDS_VALUE(n) ? json_node_get_value_type(n) : G_TYPE_INVALID;
  if (t == G_TYPE_INT64) return static_cast<double>(json_node_get_int(n));
  if (t == G_TYPE_DOUBLE) return json_node_get_double(n);
  throw GraphError(where + ": \"" + name + "\" is not a number");
}

// Accepts 3 and 3.0 and refuses 3.5. The limit of 1e15 lies below 2^53, so each accepted value is
// exact as a double and the cast cannot overflow.
int64_t integer(JsonObject* o, const char* name, const std::string& where) {
  double d = num(o, name, where);
  if (d != std::floor(d) || std::fabs(d) > 1e15) throw GraphError(where + ": \"" + name + "\" is not an integer");
  return static_cast<int64_t>(d);
}

bool boolean(JsonObject* o, const char* name, const std::string& where) {
  JsonNode* n = member(o, name, where);
  if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_BOOLEAN)
    throw GraphError(where + ": \"" + name + "\" is not true or false");
  return json_node_get_boolean(n);
}

// For members that are lists. The elements are still unchecked, and each caller tests their type.
JsonArray* array(JsonObject* o, const char* name, const std::string& where) {
  JsonNode* n = member(o, name, where);
  if (!JSON_NODE_HOLDS_ARRAY(n)) throw GraphError(where + ": \"" + name + "\" is not a list");
  return json_node_get_array(n);
}

// Stricter than integer(): an element written as 2.0 is a double to JSON-GLib and is refused. An
// empty list is allowed and gives an empty vector.
std::vector<int64_t> ints(JsonObject* o, const char* name, const std::string& where) {
  std::vector<int64_t> v;
  JsonArray* a = array(o, name, where);
  for (guint i = 0; i < json_array_get_length(a); ++i) {
    JsonNode* n = json_array_get_element(a, i);
    if (!JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64)
      throw GraphError(where + ": \"" + name + "\" holds a value that is no integer");
    v.push_back(json_node_get_int(n));
  }
  return v;
}

// The element types a Const, Cast or Zeros layer may name. The overload further down does the same
// for the service's own enum.
DType dtype_of(const std::string& s, const std::string& where) {
  if (s == "float32") return DType::f32;
  if (s == "int32") return DType::i32;
  if (s == "uint8") return DType::u8;
  if (s == "bool") return DType::b8;
  throw GraphError(where + ": element type " + s + " is not supported");
}

// Turns "name" into output 0 of that layer and "name:1" into output 1. The whole text is looked up
// first, so a layer whose own name contains a colon is still found; otherwise the part after the
// last colon must be a number.
Ref parse_ref(const std::string& text, const std::map<std::string, size_t>& index, const std::string& where) {
  std::string name = text;
  size_t out = 0;
  if (auto colon = text.rfind(':'); colon != std::string::npos && index.find(text) == index.end()) {
    name = text.substr(0, colon);
    try {
      out = std::stoul(text.substr(colon + 1));
    } catch (const std::exception&) {
      throw GraphError(where + " reads " + text + ", which is no output");
    }
  }
  // index holds only the layers read so far. A reference to a later layer or to the layer itself
  // fails here, and that keeps the graph free of cycles.
  auto it = index.find(name);
  if (it == index.end()) throw GraphError(where + " reads " + text + ", which no earlier layer makes");
  return {it->second, out};
}

// Builds the graph in one pass over the layers, then resolves the outputs and works out when each
// layer is last read. Whatever can be judged without the input shapes is checked here; the rest is
// left to run_node, which load() exercises once on zeros.
Graph parse_graph(const std::string& text, const std::string& blob) {
  // Freed on leaving the function, also by a throw. The JsonObject and JsonArray pointers below
  // belong to it, so nothing kept in the graph may point into it.
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), &err)) {
    std::string msg = err ? err->message : "unreadable";
    g_clear_error(&err);
    throw GraphError("dnn.json is not JSON (" + msg + ")");
  }
  JsonObject* root = object_of(json_parser_get_root(parser), "dnn.json");
  if (str(root, "format", "dnn.json") != "ostrel-dnn-1") throw GraphError("dnn.json is not of format ostrel-dnn-1");
  Graph g;
  // Layer name to position in g.nodes. It grows with the loop, and parse_ref depends on that.
  std::map<std::string, size_t> index;
  JsonArray* nodes = array(root, "nodes", "dnn.json");
  for (guint i = 0; i < json_array_get_length(nodes); ++i) {
    JsonObject* o = object_of(json_array_get_element(nodes, i), "layer " + std::to_string(i));
    Node n;
    n.name = str(o, "name", "layer " + std::to_string(i));
    const std::string where = "layer " + n.name;
    // References go by name, so a second layer of the same name would make them ambiguous.
    if (index.count(n.name)) throw GraphError(where + " is named twice");
    auto op = kOps.find(str(o, "op", where));
    if (op == kOps.end()) throw GraphError(where + ": op " + str(o, "op", where) + " is not supported");
    n.op = op->second;
    // Input, Const and Zeros layers may leave the list out; want_inputs then sees a count of 0.
    if (json_object_has_member(o, "inputs")) {
      JsonArray* ins = array(o, "inputs", where);
      for (guint k = 0; k < json_array_get_length(ins); ++k) {
        JsonNode* r = json_array_get_element(ins, k);
        if (!JSON_NODE_HOLDS_VALUE(r) || json_node_get_value_type(r) != G_TYPE_STRING)
          throw GraphError(where + ": an input is not a name");
        n.inputs.push_back(parse_ref(json_node_get_string(r), index, where));
      }
    }
    // Both bounds are inclusive. Each case calls it before using its inputs, so run_node can read
    // n.inputs[k] without checking the count.
    auto want_inputs = [&](size_t lo, size_t hi) {
      if (n.inputs.size() < lo || n.inputs.size() > hi)
        throw GraphError(where + " has " + std::to_string(n.inputs.size()) + " inputs");
    };
    // Each case reads the attributes of its op into the shared fields of Node. Axes are stored as
    // given, possibly negative, because the rank they count from is known only when the layer
    // runs.
    switch (n.op) {
      case Op::Input:
        want_inputs(0, 0);
        n.index = integer(o, "index", where);
        break;
      case Op::Const: {
        want_inputs(0, 0);
        auto c = std::make_shared<Value>();
        c->dt = dtype_of(str(o, "dtype", where), where);
        c->shape = ints(o, "shape", where);
        // Checked before the element count is taken, since two negative dimensions would multiply
        // to a positive count.
        for (int64_t d : c->shape)
          if (d < 0) throw GraphError(where + ": negative dimension");
        const int64_t offset = integer(o, "offset", where);
        const uint64_t bytes = static_cast<uint64_t>(c->count()) * dsize(c->dt);
        // Compared by subtraction, which cannot wrap once the offset is known to lie inside the
        // blob. With a blob of 100 bytes, offset 90 and 20 bytes wanted, 20 > 10 and the constant
        // is refused.
        if (offset < 0 || static_cast<uint64_t>(offset) > blob.size() || bytes > blob.size() - static_cast<uint64_t>(offset))
          throw GraphError(where + ": its weights lie outside dnn.bin");
        // A copy of its own, so the text of dnn.bin can go after parsing.
        c->data = std::make_shared<Buffer>(blob.data() + offset, static_cast<size_t>(bytes));
        n.constant = c;
        break;
      }
      case Op::Conv: {
        // The data, the weights and optionally a bias, in this order; make_conv and load() rely on
        // these positions.
        want_inputs(2, 3);
        // Height first, then width, as for the pooling window and the resize target.
        n.ints = ints(o, "stride", where);
        if (n.ints.size() != 2 || n.ints[0] < 1 || n.ints[1] < 1) throw GraphError(where + ": bad stride");
        const std::string pad = str(o, "padding", where);
        if (pad != "SAME" && pad != "VALID") throw GraphError(where + ": padding " + pad + " is not supported");
        n.same = pad == "SAME";
        n.depthwise = boolean(o, "depthwise", where);
        const std::string act = str(o, "activation", where);
        if (act == "relu6")
          n.act = dnnl::algorithm::eltwise_clip;
        else if (act == "relu")
          n.act = dnnl::algorithm::eltwise_relu;
        else if (act != "none")
          throw GraphError(where + ": activation " + act + " is not supported");
        // Starts at 1 because input 0 is the data. Weights and bias must be constants, as
        // make_conv reads them once, when it makes the primitive, and load() may then drop them.
        for (size_t k = 1; k < n.inputs.size(); ++k) {
          const Node& src = g.nodes[n.inputs[k].node];
          if (src.op != Op::Const || src.constant->dt != DType::f32)
            throw GraphError(where + ": weights and bias must be float32 constants");
        }
        // Ordinary weights are output x input x height x width. Depthwise ones have five
        // dimensions with both middle ones 1, so 32 channels with a 3 x 3 kernel come as
        // 32x1x1x3x3.
        const Shape& w = g.nodes[n.inputs[1].node].constant->shape;
        if (w.size() != (n.depthwise ? 5u : 4u) || (n.depthwise && (w[1] != 1 || w[2] != 1)))
          throw GraphError(where + ": weights of shape " + shape_text(w) + " do not fit");
        // One bias value per output channel, which is the first dimension of the weights in both
        // forms.
        if (n.inputs.size() == 3 && g.nodes[n.inputs[2].node].constant->shape != Shape{w[0]})
          throw GraphError(where + ": the bias does not fit the weights");
        // Still empty. apply_int8 or apply_bf16 set its precision after parsing, and the first run
        // then makes the primitive from it.
        n.conv = std::make_shared<ConvPlan>();
        break;
      }
      case Op::Cast:
        want_inputs(1, 1);
        n.dt = dtype_of(str(o, "to", where), where);
        break;
      case Op::Add: case Op::Sub: case Op::Mul: case Op::RealDiv: case Op::FloorDiv: case Op::SquaredDifference:
      case Op::Minimum: case Op::Maximum: case Op::Less: case Op::Greater: case Op::GreaterEqual: case Op::Equal:
      case Op::LogicalAnd:
        want_inputs(2, 2);
        break;
      case Op::Select:
        want_inputs(3, 3);
        break;
      case Op::Identity: case Op::Sqrt: case Op::Sigmoid: case Op::Abs: case Op::Exp: case Op::Reciprocal:
        want_inputs(1, 1);
        break;
      case Op::Slice:
        want_inputs(1, 1);
        n.ints = ints(o, "begin", where);
        n.ends = ints(o, "end", where);
        n.steps = ints(o, "stride", where);
        n.shape = ints(o, "shape", where);
        if (n.ends.size() != n.ints.size() || n.steps.size() != n.ints.size())
          throw GraphError(where + ": begin, end and stride of different lengths");
        // begin and end must already be resolved to non-negative positions, with end exclusive.
        // begin equal to end is allowed and selects nothing. Whether end fits the input is checked
        // when the layer runs.
        for (size_t k = 0; k < n.ints.size(); ++k)
          if (n.ints[k] < 0 || n.ends[k] < n.ints[k] || n.steps[k] < 1) throw GraphError(where + ": bad slice");
        break;
      case Op::Tile:
        want_inputs(1, 1);
        n.ints = ints(o, "multiples", where);
        // Each multiple is at least 1, so tiling repeats a dimension or leaves it alone.
        for (int64_t m : n.ints)
          if (m < 1) throw GraphError(where + ": bad multiples");
        break;
      case Op::Sum: case Op::Max:
        want_inputs(1, 1);
        // With an empty list no dimension is reduced, and the layer passes its values through.
        n.ints = ints(o, "axes", where);
        n.keep_dims = boolean(o, "keep_dims", where);
        break;
      case Op::MaxPool: {
        want_inputs(1, 1);
        n.ints = ints(o, "size", where);
        n.steps = ints(o, "stride", where);
        const std::string pad = str(o, "padding", where);
        if (pad != "SAME" && pad != "VALID") throw GraphError(where + ": padding " + pad + " is not supported");
        n.same = pad == "SAME";
        if (n.ints.size() != 2 || n.steps.size() != 2 || n.ints[0] < 1 || n.ints[1] < 1 || n.steps[0] < 1 ||
            n.steps[1] < 1)
          throw GraphError(where + ": bad window or stride");
        break;
      }
      case Op::TopK:
        want_inputs(1, 1);
        // Stored in index, the field Input uses for its position. run_node checks k against the
        // length of the last dimension.
        n.index = integer(o, "k", where);
        if (n.index < 1) throw GraphError(where + ": bad k");
        break;
      case Op::GatherNd:
        want_inputs(2, 2);
        break;
      case Op::Unpack: case Op::ExpandDims: case Op::ArgMax:
        want_inputs(1, 1);
        n.axis = integer(o, "axis", where);
        break;
      case Op::Pack: case Op::Concat:
        // At least one input, because run_node takes the type and shape of the first as the
        // reference for the rest.
        want_inputs(1, 1000);
        n.axis = integer(o, "axis", where);
        break;
      case Op::Squeeze:
        want_inputs(1, 1);
        // An empty list means that every dimension of size 1 is dropped.
        n.ints = ints(o, "dims", where);
        break;
      case Op::Reshape:
        want_inputs(1, 1);
        // May hold one -1, which run_node fills in from the element count of the input.
        n.ints = ints(o, "shape", where);
        break;
      case Op::ResizeBilinear:
        want_inputs(1, 1);
        n.ints = ints(o, "size", where);
        if (n.ints.size() != 2 || n.ints[0] < 1 || n.ints[1] < 1) throw GraphError(where + ": bad size");
        break;
      case Op::Pad: {
        want_inputs(1, 1);
        JsonArray* a = array(o, "paddings", where);
        // One pair per dimension: the zeros before it and the zeros after it.
        for (guint k = 0; k < json_array_get_length(a); ++k) {
          JsonNode* e = json_array_get_element(a, k);
          JsonArray* pair = JSON_NODE_HOLDS_ARRAY(e) ? json_node_get_array(e) : nullptr;
          if (!pair || json_array_get_length(pair) != 2) throw GraphError(where + ": bad paddings");
          int64_t lo = json_array_get_int_element(pair, 0), hi = json_array_get_int_element(pair, 1);
          if (lo < 0 || hi < 0) throw GraphError(where + ": bad paddings");
          n.pads.emplace_back(lo, hi);
        }
        break;
      }
      case Op::Quantize:
        want_inputs(1, 1);
        // The number is narrowed to float before the check below, so a positive value too small
        // for a float becomes 0 and is refused.
        n.scale = static_cast<float>(num(o, "scale", where));
        n.zero_point = static_cast<int>(integer(o, "zero_point", where));
        // Written as !(scale > 0) so that NaN is refused too. The zero point has to be a uint8
        // value, because the layer's output is uint8.
        if (!(n.scale > 0) || !std::isfinite(n.scale) || n.zero_point < 0 || n.zero_point > 255)
          throw GraphError(where + ": bad quantisation");
        break;
      case Op::Zeros:
        want_inputs(0, 0);
        n.ints = ints(o, "shape", where);
        n.dt = dtype_of(str(o, "dtype", where), where);
        break;
    }
    // Only Unpack and TopK have more than one output. The number of parts of an Unpack depends on
    // its input's shape, so an index beyond them is caught in run_node.
    for (const Ref& r : n.inputs) {
      const Node& src = g.nodes[r.node];
      if (r.index > 0 && src.op != Op::Unpack && !(src.op == Op::TopK && r.index == 1))
        throw GraphError(where + " reads output " + std::to_string(r.index) + " of " + src.name +
                         ", which has no such output");
    }
    // Entered after the layer's own inputs were resolved, so a layer cannot name itself.
    index[n.name] = g.nodes.size();
    g.nodes.push_back(std::move(n));
  }
  JsonArray* outs = array(root, "outputs", "dnn.json");
  for (guint i = 0; i < json_array_get_length(outs); ++i) {
    JsonNode* r = json_array_get_element(outs, i);
    if (!JSON_NODE_HOLDS_VALUE(r) || json_node_get_value_type(r) != G_TYPE_STRING)
      throw GraphError("dnn.json: an output is not a name");
    g.outputs.push_back(parse_ref(json_node_get_string(r), index, "output " + std::to_string(i)));
  }
  // i rises, so the last assignment to a node's last_use is its latest reader.
  for (size_t i = 0; i < g.nodes.size(); ++i)
    for (const Ref& r : g.nodes[i].inputs) g.nodes[r.node].last_use = i;
  // One past the last index. evaluate() compares last_use with real indices, so an output never
  // matches and is still there at the end.
  for (const Ref& r : g.outputs) g.nodes[r.node].last_use = g.nodes.size();
  return g;
}

// ---- Running it ----

// Weights in a primitive's layout, shared by the convolutions of every
// loaded model that hold the same values in the same layout (the landscape
// and portrait PoseNet are one network at two input shapes): found by a
// hash of the bytes, then compared with them byte for byte.
class WeightsStore {
 public:
  // Takes weights just reordered and gives back a held memory of equal content if there is one,
  // otherwise takes the fresh one in. When an older one is returned, the caller's memory is freed
  // as its last handle goes.
  std::shared_ptr<const dnnl::memory> share(const dnnl::memory& fresh) {
    const dnnl::memory::desc md = fresh.get_desc();
    // A view of the primitive's own bytes, including the padding of a blocked layout, without
    // copying them.
    const std::string_view bytes(static_cast<const char*>(fresh.get_data_handle()), md.get_size());
    const size_t key = std::hash<std::string_view>{}(bytes);
    auto [first, last] = m_held.equal_range(key);
    // Entries of one hash may be different weights, so each is looked at. Entries whose models are
    // gone are removed on the way, which is why the iterator advances inside the loop.
    for (auto it = first; it != last;) {
      std::shared_ptr<const dnnl::memory> held = it->second.lock();
      if (!held) {
        it = m_held.erase(it);
        continue;
      }
      // The descriptor has to match as well: the same bytes in another layout or data type are
      // other weights.
      if (held->get_desc() == md && std::memcmp(held->get_data_handle(), bytes.data(), bytes.size()) == 0) {
        ++m_shared;
        return held;
      }
      ++it;
    }
    // Copying a dnnl::memory copies a reference-counted handle, so the weights themselves are not
    // duplicated.
    auto made = std::make_shared<const dnnl::memory>(fresh);
    m_held.emplace(key, made);
    return made;
  }
  // How many calls so far were given weights already held.
  size_t shared() const { return m_shared; }

 private:
  // Weak references, so the store does not keep weights alive once the last plan using them is
  // gone. A multimap, because two different weights may have the same hash.
  std::unordered_multimap<size_t, std::weak_ptr<const dnnl::memory>> m_held;
  size_t m_shared = 0;
};

// What primitives need to be made and to run, on one CPU engine. The stream is built from eng, so
// eng has to be declared before it. Executions are followed by wait() before their results are
// used outside oneDNN.
struct Context {
  dnnl::engine eng{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{eng};
  WeightsStore weights;
};

// oneDNN names an image's dimensions batch, channels, height, width whatever the memory order. The
// NHWC shape {1, 46, 81, 17} becomes {1, 17, 46, 81}; the order in memory is given separately by
// the format tag.
dnnl::memory::dims nchw_dims(const Shape& s) { return {s[0], s[3], s[1], s[2]}; }

// Describes a value's plain float32 data, so that a dnnl::memory can be laid over the buffer
// instead of copying it.
dnnl::memory::desc nhwc_desc(const Shape& s) {
  return dnnl::memory::desc(nchw_dims(s), dnnl::memory::data_type::f32, dnnl::memory::format_tag::nhwc);
}

// The plain form of a value, reordered from its primitive's layout once.
const Value& plain(Context& cx, Value& v) {
  // The result is kept in the value, so later readers get it without another reorder. mem stays
  // set as well, and a convolution reading the same value can still take it in its own layout.
  if (!v.data) {
    // Four bytes an element: the plain form is float32 even if mem holds uint8 or bfloat16.
    v.data = std::make_shared<Buffer>(static_cast<size_t>(v.count()) * 4);
    dnnl::memory user(nhwc_desc(v.shape), cx.eng, v.data->data());
    dnnl::primitive_attr attr;
    // The scale turns the stored steps back into real values: with a scale of 0.02 a stored 100
    // becomes 2.0. Mask 0 means one factor for the whole tensor.
    if (v.qscale > 0) attr.set_output_scales(0, {v.qscale});
    dnnl::reorder(dnnl::reorder::primitive_desc(v.mem, user, attr)).execute(cx.stream, v.mem, user);
    cx.stream.wait();
  }
  return v;
}

// TensorFlow's SAME padding along one dimension: the output is size / s rounded up, and an odd
// remainder goes to the high side. Size 10, kernel 3, stride 2: out is 5, total is 4 x 2 + 3 - 10
// = 1, so lo is 0 and hi is 1. With a kernel smaller than the stride the total may be negative and
// becomes 0.
void same_padding(int64_t size, int64_t k, int64_t s, int64_t& lo, int64_t& hi, int64_t& out) {
  out = (size + s - 1) / s;
  int64_t total = std::max<int64_t>((out - 1) * s + k - size, 0);
  lo = total / 2;
  hi = total - lo;
}

}  // namespace

// Defined outside the unnamed namespaces because int8_quant.h declares it for other files too.
int int8::weight_limit() {
  const int isa = static_cast<int>(dnnl::get_effective_cpu_isa());
  // An instruction set counts as present when all of its bits are in the effective one, so
  // processors with more than VNNI pass as well.
  auto has = [isa](dnnl::cpu_isa i) { return (isa & static_cast<int>(i)) == static_cast<int>(i); };
  return has(dnnl::cpu_isa::avx512_core_vnni) || has(dnnl::cpu_isa::avx2_vnni) ? int8::kWeightLimit
                                                                               : int8::kWeightLimitNoVnni;
}

namespace {

// Fills the plan for inputs of shape `in`: output size and padding, data types for the chosen
// precision, the primitive, then weights and bias in the form it wants. The precision fields of
// the plan must be set before this runs, because they go into the primitive and are not read again
// to change it.
void make_conv(Context& cx, Node& n, const Graph& g, const Shape& in) {
  using dnnl::memory;
  ConvPlan& c = *n.conv;
  const Value& w = *g.nodes[n.inputs[1].node].constant;
  const Shape& ws = w.shape;
  // A depthwise kernel's height and width come one place later, behind the two middle dimensions
  // of 1.
  const int64_t oc = ws[0], kh = n.depthwise ? ws[3] : ws[2], kw = n.depthwise ? ws[4] : ws[3];
  // A depthwise convolution has one input channel for each output channel; for an ordinary one the
  // input channels are the second dimension of the weights.
  const int64_t ic = n.depthwise ? ws[0] : ws[1];
  // Shapes are NHWC, so the channels are the last dimension.
  if (in.size() != 4 || in[3] != ic)
    throw GraphError("layer " + n.name + ": input " + shape_text(in) + " does not fit weights " + shape_text(ws));
  int64_t pt = 0, pb = 0, pl = 0, pr = 0, oh, ow;
  // With SAME the two sides may get different padding, so top and bottom, left and right are kept
  // apart and handed to oneDNN as a low pair and a high pair.
  if (n.same) {
    same_padding(in[1], kh, n.ints[0], pt, pb, oh);
    same_padding(in[2], kw, n.ints[1], pl, pr, ow);
  } else {
    oh = (in[1] - kh) / n.ints[0] + 1;
    ow = (in[2] - kw) / n.ints[1] + 1;
  }
  if (oh < 1 || ow < 1) throw GraphError("layer " + n.name + ": input " + shape_text(in) + " is too small");
  c.in_shape = in;
  c.out_shape = {in[0], oh, ow, oc};
  const auto f32 = memory::data_type::f32, u8 = memory::data_type::u8, s8 = memory::data_type::s8,
             bf16 = memory::data_type::bf16;
  // int8 comes before bf16 here and below, so a layer marked int8 would stay int8 even with both
  // flags set.
  const auto src_t = c.int8 ? u8 : c.bf16 ? bf16 : f32;
  // The tag any leaves the layout to oneDNN. The choice is read back from the primitive descriptor
  // below, since it depends on the processor and the sizes.
  memory::desc src_any(nchw_dims(in), src_t, memory::format_tag::any);
  // The output type is independent of the input type: an int8 or bf16 layer gives float32 as soon
  // as one reader is not a convolution of its kind.
  memory::desc dst_any(nchw_dims(c.out_shape), c.dst_scale > 0 ? u8 : c.bf16_out ? bf16 : f32,
                       memory::format_tag::any);
  // oneDNN expresses a depthwise convolution as oc groups of one input and one output channel,
  // which is the five-dimensional form the archive already has.
  memory::dims wdims = n.depthwise ? memory::dims{oc, 1, 1, kh, kw} : memory::dims{oc, ic, kh, kw};
  memory::desc w_any(wdims, c.int8 ? s8 : c.bf16 ? bf16 : f32, memory::format_tag::any);
  // How the weights lie before the reorder. int8 weights are already quantised at that point, in
  // the archive's order; for bf16 they are still float32 and the reorder converts them too.
  memory::desc w_user(wdims, c.int8 ? s8 : f32, n.depthwise ? memory::format_tag::goihw : memory::format_tag::oihw);
  // The bias is float32 in all three precisions.
  memory::desc b_md({oc}, f32, memory::format_tag::x);
  // int8: the weights quantised per output channel, the sums taken back to
  // real values per channel, then the activation, then (u8 output) the
  // output's scale.
  int8::ChannelWeights qw;
  // A depthwise kernel widens each product to 32 bits (no pairs of
  // 16-bit sums): 8-bit weights on every processor.
  if (c.int8)
    qw = int8::quantise_weights(w.p<float>(), oc, count_of(ws) / oc,
                                n.depthwise ? int8::kWeightLimit : int8::weight_limit());
  const bool has_bias = n.inputs.size() == 3;
  dnnl::convolution_forward::desc d =
      has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                 src_any, w_any, b_md, dst_any, {n.ints[0], n.ints[1]}, {pt, pl},
                                                 {pb, pr})
               : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                 src_any, w_any, dst_any, {n.ints[0], n.ints[1]}, {pt, pl}, {pb, pr});
  dnnl::primitive_attr attr;
  // For a uint8 output the real result has to be divided by its scale. With a scale of 6 / 255 the
  // factor is 42.5, so an activation of 6.0 is stored as 255.
  const float out_factor = c.dst_scale > 0 ? 1.0f / c.dst_scale : 1.0f;
  dnnl::post_ops ops;
  // The first argument of append_eltwise multiplies the activation's result, so one step both
  // activates and rescales. The clip to 0 and 6 therefore works on real values, before the factor;
  // for ReLU the 0 is the slope below zero.
  if (n.act != dnnl::algorithm::undef)
    ops.append_eltwise(out_factor, n.act, 0.0f, n.act == dnnl::algorithm::eltwise_clip ? 6.0f : 0.0f);
  else if (out_factor != 1.0f)
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, out_factor, 0.0f);
  if (ops.len() > 0) attr.set_post_ops(ops);
  // These multipliers are applied to the integer sums before the post-ops, so the activation sees
  // real values. With an input scale of 0.02 and a channel's weight scale of 0.01 the multiplier
  // is 0.0002, and a sum of 5000 becomes 1.0.
  if (c.int8) {
    std::vector<float> multipliers(static_cast<size_t>(oc));
    for (size_t k = 0; k < multipliers.size(); ++k) multipliers[k] = int8::sum_multiplier(c.src_scale, qw.scales[k]);
    // The mask has bit 1 set because the channels are dimension 1 of the output in oneDNN's order;
    // each channel needs its own factor, as its weights have their own scale.
    attr.set_output_scales(1 << 1, multipliers);  // along the output channels
  }
  // Throws dnnl::error when this processor has no implementation for the combination. During
  // load() that becomes an error naming the model.
  dnnl::convolution_forward::primitive_desc pd(d, attr, cx.eng);
  c.prim = dnnl::convolution_forward(pd);
  // Kept so that run_conv can tell whether the previous layer's output fits without a reorder.
  c.src_md = pd.src_desc();
  c.dst_md = pd.dst_desc();
  // The weights once, in the primitive's layout.
  memory user(w_user, cx.eng, c.int8 ? static_cast<void*>(qw.values.data()) : w.data->data());
  // Owned by oneDNN rather than laid over the constant's buffer, so it outlives both the constant
  // and the quantised copy in qw.
  memory reordered(pd.weights_desc(), cx.eng);
  dnnl::reorder(user, reordered).execute(cx.stream, user, reordered);
  // The reorder must be finished before the bytes are hashed and compared in share().
  cx.stream.wait();
  // Swaps the fresh copy for an equal one already held by another plan, if there is one.
  c.weights = cx.weights.share(reordered);
  if (has_bias) {
    const Value& b = *g.nodes[n.inputs[2].node].constant;
    // A copy of its own, for the same reason as the weights: the constant may be dropped after
    // load.
    c.bias = memory(b_md, cx.eng);
    auto* dst = static_cast<float*>(c.bias.get_data_handle());
    // In int8 the bias is divided by the channel's multiplier because it is added to the integer
    // sum: 0.5 with a multiplier of 0.0002 becomes 2500, which the multiplier turns back into 0.5.
    for (int64_t k = 0; k < oc; ++k)
      dst[k] = c.int8 ? int8::bias_in_sum_units(b.p<float>()[k], c.src_scale, qw.scales[static_cast<size_t>(k)])
                      : b.p<float>()[k];
  }
  cx.stream.wait();
  c.made = true;
}

// Brings the input into the type and layout the primitive wants, with as little conversion as the
// value allows, and runs it. The output is left in the primitive's layout; plain() converts it
// later if some reader needs that.
ValuePtr run_conv(Context& cx, Node& n, const Graph& g, Value& x) {
  // Outputs kept as uint8 or bfloat16 pass this test, because their dt still says f32.
  if (x.dt != DType::f32) throw GraphError("layer " + n.name + ": input is " + dname(x.dt));
  // The first input's shape decides the primitive. load() triggers this with the declared input
  // shapes, so jobs find the plans made.
  if (!n.conv->made) make_conv(cx, n, g, x.shape);
  ConvPlan& c = *n.conv;
  if (x.shape != c.in_shape)
    throw GraphError("layer " + n.name + ": input " + shape_text(x.shape) + " instead of " + shape_text(c.in_shape));
  dnnl::memory src;
  if (c.int8) {
    // The uint8 output of an int8 layer with this very scale and layout is taken as it is. Without
    // the scale test, the same bytes would be read as other real values.
    if (x.mem && x.qscale == c.src_scale && x.mem.get_desc() == c.src_md) {
      src = x.mem;
    } else if (x.mem && x.qscale == c.src_scale) {
      // The scale is right and just the layout differs, so the integers are moved without going
      // back to float32.
      src = dnnl::memory(c.src_md, cx.eng);
      dnnl::reorder(x.mem, src).execute(cx.stream, x.mem, src);
    } else {
      // A float32 input quantised with the layer's input scale.
      plain(cx, x);
      // Lies over x's own buffer. The caller holds x until this function returns, and the wait()
      // before the return covers the read.
      dnnl::memory user(nhwc_desc(x.shape), cx.eng, x.data->data());
      src = dnnl::memory(c.src_md, cx.eng);
      dnnl::primitive_attr attr;
      // The factor is the inverse of plain()'s: 3.0 with a scale of 0.02 is stored as 150. The
      // reorder saturates, so values above 255 steps are stored as 255.
      attr.set_output_scales(0, {1.0f / c.src_scale});
      dnnl::reorder(dnnl::reorder::primitive_desc(user, src, attr)).execute(cx.stream, user, src);
    }
  } else if (x.mem && x.mem.get_desc() == c.src_md) {
    // No copy. For a float32 or bf16 layer the descriptor comparison is enough, since a uint8
    // memory has another data type and cannot equal src_md.
    src = x.mem;
  } else if (c.bf16 && x.mem && x.qscale == 0) {
    // A convolution's output (float32 or bfloat16) converted in one pass.
    src = dnnl::memory(c.src_md, cx.eng);
    dnnl::reorder(x.mem, src).execute(cx.stream, x.mem, src);
  } else {
    // A memory in another layout goes through the plain form first; that also turns a uint8 output
    // back into real values before a float32 layer reads it.
    if (x.mem && !x.data) plain(cx, x);
    dnnl::memory user(nhwc_desc(x.shape), cx.eng, x.data->data());
    // When the primitive takes plain NHWC float32, the value's buffer is used directly.
    if (user.get_desc() == c.src_md) {
      src = user;
    } else {
      // Otherwise a temporary in the primitive's layout. In bf16 this reorder also converts the
      // type.
      src = dnnl::memory(c.src_md, cx.eng);
      dnnl::reorder(user, src).execute(cx.stream, user, src);
    }
  }
  auto out = std::make_shared<Value>();
  out->shape = c.out_shape;
  // Allocated afresh on each run, as evaluate() may still hold earlier outputs of the graph.
  out->mem = dnnl::memory(c.dst_md, cx.eng);
  // Tells readers how to interpret the memory: 0 for float32 and bfloat16, the output's scale for
  // uint8.
  out->qscale = c.dst_scale;
  std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, *c.weights}, {DNNL_ARG_DST, out->mem}};
  // A convolution without a bias leaves the handle empty, and the argument must then be left out.
  if (c.bias) args[DNNL_ARG_BIAS] = c.bias;
  c.prim.execute(cx.stream, args);
  // The temporaries above end with this function, so the primitive has to be done with them before
  // it returns.
  cx.stream.wait();
  return out;
}

// Row-major strides in elements: {2, 3, 4} gives {12, 4, 1}. A scalar gives an empty list.
Shape strides_of(const Shape& s) {
  Shape st(s.size(), 1);
  for (size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
  return st;
}

// Calls f(offsets) for each run of the last dimension of shape, in order,
// with the offset of the run's first element in each of N tensors read
// with the given strides (an odometer over the other dimensions, so no
// division per element).
template <size_t N, class F>
void for_rows(const Shape& shape, const std::array<Shape, N>& st, F f) {
  // The offsets start at the first element of each tensor and are moved by additions alone.
  std::array<int64_t, N> off{};
  // A scalar has no last dimension, so f is called once with all offsets 0; row_length() gives 1
  // to match.
  if (shape.empty()) return f(off);
  const size_t rank = shape.size();
  // A last dimension of 0 gives no rows, which also avoids the division by zero. A 0 elsewhere
  // makes the count, and so the rows, 0.
  const int64_t len = shape.back(), rows = len ? count_of(shape) / len : 0;
  std::vector<int64_t> coord(rank - 1, 0);
  for (int64_t r = 0; r < rows; ++r) {
    f(off);
    // Starts at the last dimension but one, because f walks the last itself. With rank 1 the loop
    // does not run.
    for (size_t d = rank - 1; d-- > 0;) {
      for (size_t k = 0; k < N; ++k) off[k] += st[k][d];
      // No carry is needed while the coordinate is within its dimension. Otherwise the steps made
      // along it are taken back and the next outer one advances. For shape {2, 3, 4} with strides
      // {12, 4, 1} the offsets are 0, 4, 8, then 12 goes back to 0 and the outer step makes it 12.
      if (++coord[d] < shape[d]) break;
      for (size_t k = 0; k < N; ++k) off[k] -= st[k][d] * shape[d];
      coord[d] = 0;
    }
  }
}

// The length of the last dimension (1 for a scalar) and a tensor's stride
// along it.
int64_t row_length(const Shape& s) { return s.empty() ? 1 : s.back(); }
// 0 for a scalar, so that off + k * stride stays on its single element.
int64_t row_stride(const Shape& st) { return st.empty() ? 0 : st.back(); }

// Negative axes count from the end: -1 with rank 4 gives 3. Layers that add a dimension pass the
// rank of their result, so that -1 then means the new last place.
int64_t norm_axis(int64_t axis, size_t rank, const std::string& where) {
  int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) throw GraphError(where + ": axis " + std::to_string(axis) + " outside the rank");
  return axis < 0 ? axis + r : axis;
}

// Comparisons give a truth value (stored as uint8_t), the rest a T.
template <Op op>
constexpr bool kCompares = op == Op::Less || op == Op::Greater || op == Op::GreaterEqual || op == Op::Equal ||
                           op == Op::LogicalAnd;

// The op is a template argument, so the choice is settled at compile time and the loops in
// binary_of carry no switch per element. Comparisons return uint8_t, and binary_of takes its
// output type from that.
template <Op op, class T>
auto apply(T a, T b) {
  if constexpr (kCompares<op>) {
    bool r = op == Op::Less ? a < b : op == Op::Greater ? a > b : op == Op::GreaterEqual ? a >= b
           : op == Op::Equal ? a == b : (a != 0 && b != 0);
    return static_cast<uint8_t>(r);
  } else {
    switch (op) {
      case Op::Add: return static_cast<T>(a + b);
      case Op::Sub: return static_cast<T>(a - b);
      case Op::Mul: return static_cast<T>(a * b);
      case Op::RealDiv: return static_cast<T>(a / b);
      case Op::FloorDiv:
        if constexpr (std::is_integral_v<T>) {
          if (b == 0) throw GraphError("integer division by zero");
          T q = a / b;
          // C++ rounds integer division towards zero, so the quotient is lowered by one when there
          // is a remainder and the signs differ: -7 / 2 gives -3 with remainder -1, and the result
          // is -4.
          return (a % b != 0 && ((a < 0) != (b < 0))) ? static_cast<T>(q - 1) : q;
        } else {
          return std::floor(a / b);
        }
      case Op::SquaredDifference: return static_cast<T>((a - b) * (a - b));
      case Op::Minimum: return std::min(a, b);
      case Op::Maximum: return std::max(a, b);
      default: return a;
    }
  }
}

// The size of s when it is the last dimensions of out (leading ones
// aside), so that it repeats along out; 0 otherwise.
int64_t trailing(const Shape& s, const Shape& out) {
  // A tensor with more dimensions than the output cannot be a repeated tail of it.
  if (s.size() > out.size()) return 0;
  const size_t lead = out.size() - s.size();
  size_t first = 0;
  while (first < s.size() && s[first] == 1) ++first;
  // The dimensions after the leading ones must equal the output's. {1, 1, 17} against {1, 46, 81,
  // 17} gives 17. {81, 1} against {46, 81, 17} gives 0, because its last dimension is stretched,
  // and the general loop takes over.
  for (size_t d = first; d < s.size(); ++d)
    if (s[d] != out[lead + d]) return 0;
  return count_of(s);
}

// The strides of s read as a tensor of rank dimensions broadcast (0 along
// each dimension of size 1, leading ones included).
Shape broadcast_strides(const Shape& s, size_t rank) {
  // Ones are put in front up to the rank, which must be at least that of s. {81, 1} at rank 3
  // becomes {1, 81, 1} with strides {0, 1, 0}: moving along a stretched dimension then stays on
  // the same element.
  Shape full(rank, 1);
  std::copy(s.begin(), s.end(), full.begin() + static_cast<int64_t>(rank - s.size()));
  Shape st = strides_of(full);
  for (size_t i = 0; i < rank; ++i)
    if (full[i] == 1) st[i] = 0;
  return st;
}

// Element-wise arithmetic and comparisons with numpy's broadcasting.
template <Op op, class T>
void binary_of(const Value& a, const Value& b, Value& out) {
  using R = decltype(apply<op>(T{}, T{}));
  // The branches run from the cheapest loop to the general one, and all give the same result where
  // they apply. The caller has made out with the broadcast shape and checked that both inputs have
  // type T.
  const T* pa = a.p<T>();
  const T* pb = b.p<T>();
  R* po = out.p<R>();
  const int64_t n = out.count();
  // Each shape broadcasts to out, so an input with as many elements as out has them in the same
  // order, and one index serves all three.
  if (a.count() == n && b.count() == n) {
    for (int64_t i = 0; i < n; ++i) po[i] = apply<op>(pa[i], pb[i]);
  } else if (b.count() == 1) {
    for (int64_t i = 0; i < n; ++i) po[i] = apply<op>(pa[i], pb[0]);
  } else if (a.count() == 1) {
    for (int64_t i = 0; i < n; ++i) po[i] = apply<op>(pa[0], pb[i]);
  } else if (int64_t m = trailing(b.shape, out.shape); m > 0 && a.count() == n) {
    // A per-channel (or per-row) operand: its index is the output's modulo
    // its size.
    for (int64_t i = 0; i < n; i += m)
      for (int64_t k = 0; k < m; ++k) po[i + k] = apply<op>(pa[i + k], pb[k]);
  } else if (int64_t m2 = trailing(a.shape, out.shape); m2 > 0 && b.count() == n) {
    for (int64_t i = 0; i < n; i += m2)
      for (int64_t k = 0; k < m2; ++k) po[i + k] = apply<op>(pa[k], pb[i + k]);
  } else {
    // Both inputs may be stretched here, such as {46, 1} with {1, 81}. Each gets its own strides
    // over the output's shape.
    const size_t rank = out.shape.size();
    const Shape sa = broadcast_strides(a.shape, rank), sb = broadcast_strides(b.shape, rank);
    const int64_t len = row_length(out.shape), ta = row_stride(sa), tb = row_stride(sb);
    // The output is written front to back; for_rows visits the rows in that order, so a running
    // index is enough.
    int64_t i = 0;
    for_rows<2>(out.shape, {sa, sb}, [&](const std::array<int64_t, 2>& off) {
      for (int64_t k = 0; k < len; ++k, ++i) po[i] = apply<op>(pa[off[0] + k * ta], pb[off[1] + k * tb]);
    });
  }
}

// Turns the op known at run time into the template argument of binary_of, once per layer rather
// than once per element.
template <class T>
void binary(Op op, const Value& a, const Value& b, Value& out) {
  switch (op) {
    case Op::Add: return binary_of<Op::Add, T>(a, b, out);
    case Op::Sub: return binary_of<Op::Sub, T>(a, b, out);
    case Op::Mul: return binary_of<Op::Mul, T>(a, b, out);
    case Op::RealDiv: return binary_of<Op::RealDiv, T>(a, b, out);
    case Op::FloorDiv: return binary_of<Op::FloorDiv, T>(a, b, out);
    case Op::SquaredDifference: return binary_of<Op::SquaredDifference, T>(a, b, out);
    case Op::Minimum: return binary_of<Op::Minimum, T>(a, b, out);
    case Op::Maximum: return binary_of<Op::Maximum, T>(a, b, out);
    case Op::Less: return binary_of<Op::Less, T>(a, b, out);
    case Op::Greater: return binary_of<Op::Greater, T>(a, b, out);
    case Op::GreaterEqual: return binary_of<Op::GreaterEqual, T>(a, b, out);
    case Op::Equal: return binary_of<Op::Equal, T>(a, b, out);
    case Op::LogicalAnd: return binary_of<Op::LogicalAnd, T>(a, b, out);
    default: throw GraphError("not an arithmetic op");
  }
}

// The shapes are aligned at their last dimensions and a missing one counts as 1: {8, 1, 6} with
// {7, 1} gives {8, 7, 6}. Two different sizes that are both not 1 are refused.
Shape broadcast_shape(const Shape& a, const Shape& b, const std::string& where) {
  Shape out(std::max(a.size(), b.size()), 1);
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    int64_t db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1)
      throw GraphError(where + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    out[i] = std::max(da, db);
  }
  return out;
}

// Copies the part [outer][axis][inner] of each input after the other
// along one axis (concatenation and stacking).
ValuePtr join(const std::vector<ValuePtr>& parts, int64_t axis, Shape out_shape) {
  // The parts must be plain and of one type, and must fit along the other axes; the Pack and
  // Concat case checks that before it calls.
  auto out = new_value(parts[0]->dt, std::move(out_shape));
  const size_t es = dsize(out->dt);
  int64_t outer = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= out->shape[static_cast<size_t>(d)];
  unsigned char* dst = out->data->data();
  for (int64_t o = 0; o < outer; ++o)
    for (const auto& p : parts) {
      // The bytes a part contributes per step of the outer dimensions. Joining {2, 3} and {2, 5}
      // along axis 1 has two outer steps, each copying 3 and then 5 elements. For stacking, the
      // new axis takes one slot per part, so the same formula holds.
      const size_t chunk = static_cast<size_t>(p->count() / outer) * es;
      std::memcpy(dst, p->data->data() + static_cast<size_t>(o) * chunk, chunk);
      dst += chunk;
    }
  return out;
}

// Runs one layer and returns its outputs, a single one except for Unpack and TopK. vals holds the
// outputs of the earlier layers by node index, and feeds the model's inputs. Most layers ask for
// plain inputs; Conv, Add and Identity look at the value as it is, to keep a convolution's layout
// going.
std::vector<ValuePtr> run_node(Context& cx, Node& n, const Graph& g, std::vector<std::vector<ValuePtr>>& vals,
                               const std::vector<ValuePtr>& feeds) {
  const std::string where = "layer " + n.name;
  auto in = [&](size_t k) -> Value& {
    const Ref& r = n.inputs[k];
    const auto& outs = vals[r.node];
    // The number of parts of an Unpack is known only now, so the index is checked here rather than
    // in the parser.
    if (r.index >= outs.size()) throw GraphError(where + " reads an output that " + g.nodes[r.node].name + " lacks");
    return *outs[r.index];
  };
  auto in_ptr = [&](size_t k) {
    // Called for its check. The pointer is returned so that the result can share the value.
    in(k);
    return vals[n.inputs[k].node][n.inputs[k].index];
  };
  // After this data is set. The conversion is stored in the shared value, so a second reader of
  // the same output does not repeat it.
  auto plain_in = [&](size_t k) -> const Value& { return plain(cx, in(k)); };
  auto want = [&](const Value& v, DType dt) {
    if (v.dt != dt) throw GraphError(where + ": input is " + dname(v.dt) + ", not " + dname(dt));
  };
  switch (n.op) {
    case Op::Input:
      if (n.index < 0 || static_cast<size_t>(n.index) >= feeds.size()) throw GraphError(where + ": no such input");
      // Shares the job's buffer instead of copying it, one reason why no layer may write into its
      // inputs.
      return {feeds[static_cast<size_t>(n.index)]};
    case Op::Const:
      return {n.constant};
    case Op::Conv:
      // Passed without plain(), so that run_conv can take the previous convolution's memory
      // directly.
      return {run_conv(cx, n, g, in(0))};
    case Op::Identity:
      // The same value, including a convolution's layout, so an Identity between two convolutions
      // costs nothing.
      return {in_ptr(0)};
    case Op::Cast: {
      const Value& x = plain_in(0);
      auto out = new_value(n.dt, x.shape);
      const int64_t c = x.count();
      // Written once for all source types. Floats lose their fraction towards zero when cast to an
      // integer type, and for bool each value other than 0 becomes 1.
      auto cast = [&](auto* src) {
        if (n.dt == DType::f32)
          for (int64_t i = 0; i < c; ++i) out->p<float>()[i] = static_cast<float>(src[i]);
        else if (n.dt == DType::i32)
          for (int64_t i = 0; i < c; ++i) out->p<int32_t>()[i] = static_cast<int32_t>(src[i]);
        else if (n.dt == DType::u8)
          for (int64_t i = 0; i < c; ++i) out->p<uint8_t>()[i] = static_cast<uint8_t>(src[i]);
        else
          for (int64_t i = 0; i < c; ++i) out->p<uint8_t>()[i] = src[i] != 0;
      };
      if (x.dt == DType::f32) cast(x.p<float>());
      else if (x.dt == DType::i32) cast(x.p<int32_t>());
      else cast(x.p<uint8_t>());
      return {out};
    }
    case Op::Add: case Op::Sub: case Op::Mul: case Op::RealDiv: case Op::FloorDiv: case Op::SquaredDifference:
    case Op::Minimum: case Op::Maximum: case Op::Less: case Op::Greater: case Op::GreaterEqual: case Op::Equal:
    case Op::LogicalAnd: {
      // Taken without plain() so that the test below can still see values held in a convolution's
      // layout.
      Value& a = in(0);
      Value& b = in(1);
      if (a.dt != b.dt) throw GraphError(where + ": inputs of two element types");
      // Two convolution outputs in one layout: added in that layout.
      if (n.op == Op::Add && a.mem && b.mem && !a.data && !b.data && a.qscale == 0 && b.qscale == 0 &&
          a.mem.get_desc() == b.mem.get_desc()) {
        // Keeps the additions of residual branches in the convolutions' layout, so neither input
        // nor the result is reordered.
        auto out = std::make_shared<Value>();
        out->shape = a.shape;
        out->mem = dnnl::memory(a.mem.get_desc(), cx.eng);
        // Read as float: outputs stay uint8 or bfloat16 only when convolutions alone read them, so
        // what an Add finds in mem is float32.
        const auto* pa = static_cast<const float*>(a.mem.get_data_handle());
        const auto* pb = static_cast<const float*>(b.mem.get_data_handle());
        auto* po = static_cast<float*>(out->mem.get_data_handle());
        // The size of the memory rather than the element count, because a blocked layout may be
        // padded to full blocks. Adding the padding too is harmless, as oneDNN keeps it zero.
        const size_t count = a.mem.get_desc().get_size() / sizeof(float);
        for (size_t i = 0; i < count; ++i) po[i] = pa[i] + pb[i];
        return {out};
      }
      plain(cx, a);
      plain(cx, b);
      const bool logical = n.op == Op::LogicalAnd;
      // LogicalAnd takes truth values and nothing else does, so one comparison covers both
      // directions.
      if (logical != (a.dt == DType::b8)) throw GraphError(where + ": input is " + dname(a.dt));
      const bool compares = logical || n.op == Op::Less || n.op == Op::Greater || n.op == Op::GreaterEqual ||
                            n.op == Op::Equal;
      auto out = new_value(compares ? DType::b8 : a.dt, broadcast_shape(a.shape, b.shape, where));
      // uint8 tensors are refused in the last branch: arithmetic on them needs a Cast first. The
      // uint8_t version serves truth values alone.
      if (a.dt == DType::f32) binary<float>(n.op, a, b, *out);
      else if (a.dt == DType::i32) binary<int32_t>(n.op, a, b, *out);
      else if (logical) binary<uint8_t>(n.op, a, b, *out);
      else throw GraphError(where + ": no arithmetic on " + dname(a.dt));
      return {out};
    }
    case Op::Select: {
      const Value& c = plain_in(0);
      const Value& a = plain_in(1);
      const Value& b = plain_in(2);
      want(c, DType::b8);
      if (a.dt != b.dt) throw GraphError(where + ": inputs of two element types");
      // All three inputs may be stretched, the condition as well, so the output shape comes from
      // broadcasting twice.
      auto out = new_value(a.dt, broadcast_shape(c.shape, broadcast_shape(a.shape, b.shape, where), where));
      const size_t rank = out->shape.size(), es = dsize(a.dt);
      const std::array<Shape, 3> st{broadcast_strides(c.shape, rank), broadcast_strides(a.shape, rank),
                                    broadcast_strides(b.shape, rank)};
      const int64_t len = row_length(out->shape);
      int64_t i = 0;
      // Walks the three inputs together. The chosen element is copied as bytes, so one loop serves
      // all element types; a nonzero condition takes input 1, zero takes input 2.
      for_rows<3>(out->shape, st, [&](const std::array<int64_t, 3>& off) {
        for (int64_t k = 0; k < len; ++k, ++i) {
          const bool first = c.p<uint8_t>()[off[0] + k * row_stride(st[0])] != 0;
          const int64_t from = first ? off[1] + k * row_stride(st[1]) : off[2] + k * row_stride(st[2]);
          std::memcpy(out->data->data() + static_cast<size_t>(i) * es,
                      (first ? a : b).data->data() + static_cast<size_t>(from) * es, es);
        }
      });
      return {out};
    }
    case Op::Sqrt: case Op::Sigmoid: case Op::Abs: case Op::Exp: case Op::Reciprocal: {
      const Value& x = plain_in(0);
      want(x, DType::f32);
      auto out = new_value(DType::f32, x.shape);
      const float* s = x.p<float>();
      float* d = out->p<float>();
      // One value at a time with no look at the range: the square root of a negative number gives
      // NaN and the reciprocal of 0 an infinity, by the rules of floating point.
      for (int64_t i = 0; i < x.count(); ++i) {
        const float v = s[i];
        d[i] = n.op == Op::Sqrt ? std::sqrt(v) : n.op == Op::Sigmoid ? 1.0f / (1.0f + std::exp(-v))
             : n.op == Op::Abs  ? std::fabs(v) : n.op == Op::Exp     ? std::exp(v) : 1.0f / v;
      }
      return {out};
    }
    case Op::Unpack: {
      const Value& x = plain_in(0);
      const int64_t axis = norm_axis(n.axis, x.shape.size(), where);
      // Each part has the input's shape without the axis: {2, 3, 4} along axis 1 gives three parts
      // of {2, 4}.
      Shape part = x.shape;
      part.erase(part.begin() + axis);
      const int64_t num = x.shape[static_cast<size_t>(axis)];
      int64_t outer = 1, inner = 1;
      for (int64_t d = 0; d < axis; ++d) outer *= x.shape[static_cast<size_t>(d)];
      for (size_t d = static_cast<size_t>(axis) + 1; d < x.shape.size(); ++d) inner *= x.shape[d];
      const size_t es = dsize(x.dt);
      std::vector<ValuePtr> outs;
      for (int64_t k = 0; k < num; ++k) {
        auto o = new_value(x.dt, part);
        // Part k takes its block from each outer step. In that example part 2 at outer step 1
        // starts at element (1 x 3 + 2) x 4 = 20 and copies 4.
        for (int64_t i = 0; i < outer; ++i)
          std::memcpy(o->data->data() + static_cast<size_t>(i * inner) * es,
                      x.data->data() + static_cast<size_t>((i * num + k) * inner) * es, static_cast<size_t>(inner) * es);
        outs.push_back(o);
      }
      return outs;
    }
    case Op::Pack: case Op::Concat: {
      std::vector<ValuePtr> parts;
      for (size_t k = 0; k < n.inputs.size(); ++k) {
        // The plain form is made before the pointer is taken, because join() copies from data.
        plain(cx, in(k));
        parts.push_back(in_ptr(k));
      }
      const Shape& s0 = parts[0]->shape;
      const bool pack = n.op == Op::Pack;
      // Stacking adds a dimension, so its axis counts in the rank of the result; concatenation
      // keeps the rank.
      const int64_t axis = norm_axis(n.axis, s0.size() + (pack ? 1 : 0), where);
      Shape out = s0;
      if (pack) out.insert(out.begin() + axis, static_cast<int64_t>(parts.size()));
      else out[static_cast<size_t>(axis)] = 0;
      for (const auto& p : parts) {
        Shape rest = p->shape, first = s0;
        if (p->dt != parts[0]->dt || rest.size() != first.size()) throw GraphError(where + ": inputs do not fit");
        // Concatenated inputs may differ along the axis. Its sizes are added up and then set to 0
        // in both copies, so the comparison below looks at the other dimensions. Stacked inputs
        // must be equal in full.
        if (!pack) {
          out[static_cast<size_t>(axis)] += rest[static_cast<size_t>(axis)];
          rest[static_cast<size_t>(axis)] = first[static_cast<size_t>(axis)] = 0;
        }
        if (rest != first) throw GraphError(where + ": inputs of shapes " + shape_text(p->shape) + " and " +
                                            shape_text(s0) + " do not fit");
      }
      return {join(parts, axis, out)};
    }
    case Op::ExpandDims: {
      // reshaped() keeps data and drops mem, so the plain form has to exist first; Squeeze and
      // Reshape do the same.
      plain(cx, in(0));
      ValuePtr x = in_ptr(0);
      Shape s = x->shape;
      // The rank plus one is passed because the axis is a place in the result: -1 on three
      // dimensions adds the new one at the end.
      s.insert(s.begin() + norm_axis(n.axis, s.size() + 1, where), 1);
      return {reshaped(x, s)};
    }
    case Op::Squeeze: {
      plain(cx, in(0));
      ValuePtr x = in_ptr(0);
      // With no dims listed all are marked, and those that are not 1 simply stay. A listed one
      // that is not 1 is an error.
      std::vector<bool> drop(x->shape.size(), n.ints.empty());
      for (int64_t d : n.ints) drop[static_cast<size_t>(norm_axis(d, x->shape.size(), where))] = true;
      Shape s;
      for (size_t d = 0; d < x->shape.size(); ++d) {
        if (drop[d] && x->shape[d] != 1 && !n.ints.empty()) throw GraphError(where + ": dimension is not 1");
        if (!(drop[d] && x->shape[d] == 1)) s.push_back(x->shape[d]);
      }
      return {reshaped(x, s)};
    }
    case Op::Reshape: {
      plain(cx, in(0));
      ValuePtr x = in_ptr(0);
      Shape s = n.ints;
      // known is the product of the given sizes and free_dim the place of the first -1. A second
      // -1 falls into the error branch.
      int64_t known = 1, free_dim = -1;
      for (size_t d = 0; d < s.size(); ++d) {
        if (s[d] == -1 && free_dim < 0) free_dim = static_cast<int64_t>(d);
        else if (s[d] < 0) throw GraphError(where + ": bad shape");
        else known *= s[d];
      }
      // 24 elements into {4, -1} give 6. If the division leaves a remainder, the counts differ and
      // the next check refuses the shape.
      if (free_dim >= 0 && known > 0) s[static_cast<size_t>(free_dim)] = x->count() / known;
      if (count_of(s) != x->count()) throw GraphError(where + ": " + shape_text(x->shape) + " cannot become " +
                                                      shape_text(s));
      return {reshaped(x, s)};
    }
    case Op::ArgMax: {
      const Value& x = plain_in(0);
      want(x, DType::f32);
      const int64_t axis = norm_axis(n.axis, x.shape.size(), where);
      Shape s = x.shape;
      const int64_t len = s[static_cast<size_t>(axis)];
      s.erase(s.begin() + axis);
      int64_t inner = 1;
      for (size_t d = static_cast<size_t>(axis) + 1; d < x.shape.size(); ++d) inner *= x.shape[d];
      // The guard avoids dividing by 0 for an empty tensor.
      const int64_t outer = x.count() / std::max<int64_t>(1, len * inner);
      auto out = new_value(DType::i32, s);
      const float* p = x.p<float>();
      // Walks each line along the axis, whose elements lie inner apart. The comparison is strict,
      // so the first of several equal values wins.
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
          int64_t best = 0;
          for (int64_t k = 1; k < len; ++k)
            if (p[(o * len + k) * inner + i] > p[(o * len + best) * inner + i]) best = k;
          out->p<int32_t>()[o * inner + i] = static_cast<int32_t>(best);
        }
      return {out};
    }
    case Op::GatherNd: {
      const Value& params = plain_in(0);
      const Value& idx = plain_in(1);
      want(idx, DType::i32);
      if (idx.shape.empty()) throw GraphError(where + ": scalar indices");
      // The last dimension of the indices says how many leading coordinates each row gives; the
      // rest of the tensor is copied whole. A tensor {46, 81, 34} with indices {17, 2} gives {17,
      // 34}, and the row (3, 5) starts at 3 x 2754 + 5 x 34 = 8432.
      const size_t depth = static_cast<size_t>(idx.shape.back());
      if (depth > params.shape.size()) throw GraphError(where + ": indices deeper than the tensor");
      Shape s(idx.shape.begin(), idx.shape.end() - 1);
      s.insert(s.end(), params.shape.begin() + static_cast<int64_t>(depth), params.shape.end());
      auto out = new_value(params.dt, s);
      Shape st = strides_of(params.shape);
      int64_t inner = 1;
      for (size_t d = depth; d < params.shape.size(); ++d) inner *= params.shape[d];
      const size_t es = dsize(params.dt);
      const int64_t rows = idx.count() / std::max<int64_t>(1, static_cast<int64_t>(depth));
      for (int64_t r = 0; r < rows; ++r) {
        int64_t off = 0;
        for (size_t k = 0; k < depth; ++k) {
          int64_t v = idx.p<int32_t>()[r * static_cast<int64_t>(depth) + static_cast<int64_t>(k)];
          // The indices are data computed by the graph, so each is checked before it becomes an
          // address.
          if (v < 0 || v >= params.shape[k]) throw GraphError(where + ": index " + std::to_string(v) + " outside");
          off += v * st[k];
        }
        std::memcpy(out->data->data() + static_cast<size_t>(r * inner) * es, params.data->data() + static_cast<size_t>(off) * es,
                    static_cast<size_t>(inner) * es);
      }
      return {out};
    }
    case Op::Slice: {
      // Each input dimension d from begin to end in steps of stride; then
      // the result's own shape (dimensions added or dropped).
      const Value& x = plain_in(0);
      if (n.ints.size() != x.shape.size()) throw GraphError(where + ": slice does not fit the rank");
      Shape part(x.shape.size());
      for (size_t d = 0; d < part.size(); ++d) {
        // The parser has made sure that begin is not negative and not beyond end, so this is the
        // remaining bound.
        if (n.ends[d] > x.shape[d]) throw GraphError(where + ": slice outside " + shape_text(x.shape));
        // The distance divided by the stride, rounded up: from 1 to 8 in steps of 3 there are (7 +
        // 2) / 3 = 3 elements, at 1, 4 and 7.
        part[d] = (n.ends[d] - n.ints[d] + n.steps[d] - 1) / n.steps[d];
      }
      // The declared shape may add or drop dimensions of 1, so the counts are compared rather than
      // the shapes.
      if (count_of(part) != count_of(n.shape))
        throw GraphError(where + ": " + shape_text(part) + " cannot become " + shape_text(n.shape));
      auto out = new_value(x.dt, n.shape);
      const size_t es = dsize(x.dt);
      // The input read with its strides times the slice's, from begin.
      Shape st = strides_of(x.shape);
      // first is the offset of the element at begin, and st becomes the distance between
      // neighbours of the result. No coordinate has to be multiplied by the stride afterwards.
      int64_t first = 0;
      for (size_t d = 0; d < st.size(); ++d) {
        first += n.ints[d] * st[d];
        st[d] *= n.steps[d];
      }
      const int64_t len = row_length(part), step = row_stride(st);
      unsigned char* dst = out->data->data();
      const unsigned char* src = x.data->data() + static_cast<size_t>(first) * es;
      // dst moves on one element at a time, as for_rows visits the result in order.
      for_rows<1>(part, {st}, [&](const std::array<int64_t, 1>& off) {
        for (int64_t k = 0; k < len; ++k, dst += es)
          std::memcpy(dst, src + static_cast<size_t>(off[0] + k * step) * es, es);
      });
      return {out};
    }
    case Op::Tile: {
      const Value& x = plain_in(0);
      if (n.ints.size() != x.shape.size()) throw GraphError(where + ": multiples do not fit the rank");
      Shape s = x.shape;
      for (size_t d = 0; d < s.size(); ++d) s[d] *= n.ints[d];
      auto out = new_value(x.dt, s);
      const size_t es = dsize(x.dt);
      const Shape si = strides_of(x.shape), so = strides_of(s);
      // Each output position is split into coordinates, and each is wrapped by the input's size.
      // {2, 3} tiled by {2, 1}: position 10 is (3, 1), wraps to (1, 1) and reads element 4.
      for (int64_t i = 0; i < out->count(); ++i) {
        int64_t rest = i, off = 0;
        for (size_t d = 0; d < s.size(); ++d) {
          int64_t k = rest / so[d];
          rest -= k * so[d];
          off += (k % x.shape[d]) * si[d];
        }
        std::memcpy(out->data->data() + static_cast<size_t>(i) * es, x.data->data() + static_cast<size_t>(off) * es, es);
      }
      return {out};
    }
    case Op::Sum: case Op::Max: {
      const Value& x = plain_in(0);
      want(x, DType::f32);
      std::vector<bool> reduced(x.shape.size(), false);
      // Negative axes are resolved here, and naming one twice does no harm.
      for (int64_t a : n.ints) reduced[static_cast<size_t>(norm_axis(a, x.shape.size(), where))] = true;
      Shape s, kept = x.shape;
      for (size_t d = 0; d < x.shape.size(); ++d) {
        // kept has the full rank with 1 for each reduced dimension, while s is the shape the
        // output gets. Both have the same number of elements, so offsets computed from kept are
        // valid in the output.
        if (reduced[d]) kept[d] = 1;
        if (!reduced[d] || n.keep_dims) s.push_back(kept[d]);
      }
      auto out = new_value(DType::f32, s);
      float* o = out->p<float>();
      // The neutral start: 0 for a sum, minus infinity for a maximum. It also stays as the result
      // where there is nothing to reduce.
      std::fill(o, o + out->count(), n.op == Op::Sum ? 0.0f : -INFINITY);
      // Each input element into the output element of its kept coordinates.
      const Shape sk = broadcast_strides(kept, kept.size());
      const int64_t len = row_length(x.shape), tk = row_stride(sk);
      const float* p = x.p<float>();
      const bool sum = n.op == Op::Sum;
      // Strides of 0 along reduced dimensions send all their elements to one output element. For
      // {2, 3, 4} reduced along axis 1 the strides are {4, 0, 1}. The input pointer just runs on,
      // since the rows come in memory order.
      for_rows<1>(x.shape, {sk}, [&](const std::array<int64_t, 1>& off) {
        float* r = o + off[0];
        for (int64_t k = 0; k < len; ++k, ++p) r[k * tk] = sum ? r[k * tk] + *p : std::max(r[k * tk], *p);
      });
      return {out};
    }
    case Op::MaxPool: {
      // Over the window's taps inside the input (SAME padding adds none).
      const Value& x = plain_in(0);
      want(x, DType::f32);
      if (x.shape.size() != 4) throw GraphError(where + ": input is not NHWC");
      // Batch, height, width and channels of the input; OH and OW below are the output's height
      // and width.
      const int64_t N = x.shape[0], H = x.shape[1], W = x.shape[2], C = x.shape[3];
      const int64_t kh = n.ints[0], kw = n.ints[1], sh = n.steps[0], sw = n.steps[1];
      int64_t pt = 0, pb = 0, pl = 0, pr = 0, OH, OW;
      if (n.same) {
        same_padding(H, kh, sh, pt, pb, OH);
        same_padding(W, kw, sw, pl, pr, OW);
      } else {
        OH = (H - kh) / sh + 1;
        OW = (W - kw) / sw + 1;
      }
      if (OH < 1 || OW < 1) throw GraphError(where + ": input " + shape_text(x.shape) + " is too small");
      auto out = new_value(DType::f32, {N, OH, OW, C});
      const float* p = x.p<float>();
      float* q = out->p<float>();
      for (int64_t b = 0; b < N; ++b)
        for (int64_t y = 0; y < OH; ++y)
          for (int64_t xo = 0; xo < OW; ++xo) {
            // The first channel of one output pixel. The channels lie next to each other in NHWC,
            // so the innermost loop runs over consecutive floats.
            float* o = q + ((b * OH + y) * OW + xo) * C;
            std::fill(o, o + C, -INFINITY);
            // The window starts at y * sh - pt, which is negative for the first rows when there is
            // padding, and both ends are cut to the image. With pt 1 and a kernel of 3, row 0
            // covers input rows 0 and 1.
            for (int64_t i = std::max<int64_t>(0, y * sh - pt); i < std::min(H, y * sh - pt + kh); ++i)
              for (int64_t j = std::max<int64_t>(0, xo * sw - pl); j < std::min(W, xo * sw - pl + kw); ++j) {
                const float* src = p + ((b * H + i) * W + j) * C;
                for (int64_t k = 0; k < C; ++k) o[k] = std::max(o[k], src[k]);
              }
          }
      return {out};
    }
    case Op::TopK: {
      // The k largest along the last dimension, largest first; of equal
      // values the first (TensorFlow's order).
      const Value& x = plain_in(0);
      want(x, DType::f32);
      // The partial sort below needs at least k elements in the row.
      if (x.shape.empty() || x.shape.back() < n.index)
        throw GraphError(where + ": fewer than " + std::to_string(n.index) + " values in " + shape_text(x.shape));
      const int64_t len = x.shape.back(), k = n.index, rows = x.count() / std::max<int64_t>(1, len);
      Shape s = x.shape;
      s.back() = k;
      auto values = new_value(DType::f32, s);
      auto indices = new_value(DType::i32, s);
      // Positions within a row, used again for each row; iota resets it because the sort leaves it
      // shuffled.
      std::vector<int32_t> order(static_cast<size_t>(len));
      for (int64_t r = 0; r < rows; ++r) {
        const float* p = x.p<float>() + r * len;
        std::iota(order.begin(), order.end(), 0);
        // partial_sort is not stable, so the comparison itself puts the lower position first among
        // equal values.
        std::partial_sort(order.begin(), order.begin() + k, order.end(),
                          [p](int32_t a, int32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
        for (int64_t i = 0; i < k; ++i) {
          values->p<float>()[r * k + i] = p[order[static_cast<size_t>(i)]];
          indices->p<int32_t>()[r * k + i] = order[static_cast<size_t>(i)];
        }
      }
      // The order matters: a reference to output 0 reads the values, and ":1" reads the positions.
      return {values, indices};
    }
    case Op::ResizeBilinear: {
      const Value& x = plain_in(0);
      want(x, DType::f32);
      if (x.shape.size() != 4) throw GraphError(where + ": input is not NHWC");
      const int64_t N = x.shape[0], H = x.shape[1], W = x.shape[2], C = x.shape[3], OH = n.ints[0], OW = n.ints[1];
      auto out = new_value(DType::f32, {N, OH, OW, C});
      // Half-pixel centres, as TensorFlow and torch (align_corners=False).
      auto coords = [](int64_t insz, int64_t outsz, int64_t d, int64_t& lo, int64_t& hi, float& frac) {
        // Gives the two input positions to mix and the weight of the second. From 4 to 8, d = 3
        // maps to 3.5 x 0.5 - 0.5 = 1.25, so lo is 1, hi is 2 and frac is 0.25.
        const float scale = static_cast<float>(insz) / static_cast<float>(outsz);
        // The first centres may fall before the image: d = 0 in that example gives -0.25 and is
        // moved to 0.
        float src = std::max(0.0f, (static_cast<float>(d) + 0.5f) * scale - 0.5f);
        lo = std::min(static_cast<int64_t>(src), insz - 1);
        // At the far edge both positions are the last one, so the mix gives that element whatever
        // the weight: d = 7 gives 3.25, with lo and hi both 3.
        hi = std::min(lo + 1, insz - 1);
        frac = src - static_cast<float>(lo);
      };
      const float* p = x.p<float>();
      float* q = out->p<float>();
      for (int64_t b = 0; b < N; ++b)
        for (int64_t y = 0; y < OH; ++y) {
          int64_t y0, y1;
          float fy;
          coords(H, OH, y, y0, y1, fy);
          for (int64_t xo = 0; xo < OW; ++xo) {
            int64_t x0, x1;
            float fx;
            coords(W, OW, xo, x0, x1, fx);
            // The four neighbours: a and bb on the upper row, c and d on the lower one. They are
            // mixed along the width first, then along the height.
            const float* a = p + ((b * H + y0) * W + x0) * C;
            const float* bb = p + ((b * H + y0) * W + x1) * C;
            const float* c = p + ((b * H + y1) * W + x0) * C;
            const float* d = p + ((b * H + y1) * W + x1) * C;
            float* o = q + ((b * OH + y) * OW + xo) * C;
            for (int64_t k = 0; k < C; ++k)
              o[k] = (1 - fy) * ((1 - fx) * a[k] + fx * bb[k]) + fy * ((1 - fx) * c[k] + fx * d[k]);
          }
        }
      return {out};
    }
    case Op::Pad: {
      const Value& x = plain_in(0);
      if (n.pads.size() != x.shape.size()) throw GraphError(where + ": paddings do not fit the rank");
      Shape s = x.shape;
      for (size_t d = 0; d < s.size(); ++d) s[d] += n.pads[d].first + n.pads[d].second;
      auto out = new_value(x.dt, s);
      // The copy below writes just the inner part, so the border has to be zeroed beforehand.
      out->data->zero();
      const size_t es = dsize(x.dt);
      const Shape si = strides_of(x.shape), so = strides_of(s);
      // The input is copied in runs of the dimensions from the last one
      // that is padded on (each run lies whole in the output too).
      size_t last = 0;
      for (size_t d = 0; d < s.size(); ++d)
        if (n.pads[d].first || n.pads[d].second) last = d;
      // With {1, 46, 81, 17} padded in height and width, the last padded dimension is the width. A
      // run is 81 x 17 = 1377 elements, and 46 runs are copied.
      const int64_t run = si[last] * x.shape[last];
      const int64_t runs = run > 0 ? x.count() / run : 0;
      for (int64_t r = 0; r < runs; ++r) {
        int64_t rest = r * run, off = 0;
        // Splits the run's first element into its coordinates, and shifts each by the zeros in
        // front of it to find its place in the output.
        for (size_t d = 0; d < s.size(); ++d) {
          int64_t k = rest / si[d];
          rest -= k * si[d];
          off += (k + n.pads[d].first) * so[d];
        }
        std::memcpy(out->data->data() + static_cast<size_t>(off) * es, x.data->data() + static_cast<size_t>(r * run) * es,
                    static_cast<size_t>(run) * es);
      }
      return {out};
    }
    case Op::Quantize: {
      const Value& x = plain_in(0);
      want(x, DType::f32);
      auto out = new_value(DType::u8, x.shape);
      const float* p = x.p<float>();
      for (int64_t i = 0; i < x.count(); ++i) {
        // Round half to even, as torch.round.
        float q = std::nearbyint(p[i] / n.scale) + static_cast<float>(n.zero_point);
        out->p<uint8_t>()[i] = static_cast<uint8_t>(std::clamp(q, 0.0f, 255.0f));
      }
      return {out};
    }
    case Op::Zeros: {
      // Made anew on each run, from the shape and type alone.
      auto out = new_value(n.dt, n.ints);
      out->data->zero();
      return {out};
    }
  }
  throw GraphError(where + ": op not supported");
}

// The graph holds the convolutions' plans, so a loaded model carries primitives made on its
// engine's Context and belongs to that engine.
struct OnednnModel : EngineModel {
  Graph graph;
};

// For each layer: whether it feeds only convolutions that `takes` marks,
// each reading it as its input (not as weights), and is no output of the
// graph, so that its output can stay in those convolutions' element type.
template <class Takes>
std::vector<bool> read_only_by(const Graph& g, Takes takes) {
  // Starts with true and is cleared by each reader that does not qualify. A layer nothing reads
  // therefore stays true, which is why the callers also test last_use.
  std::vector<bool> only(g.nodes.size(), true);
  // The address of the reference is compared rather than its content, so the position counts: a
  // layer read as weights or bias is cleared even if it is also input 0.
  for (const Node& n : g.nodes)
    for (const Ref& r : n.inputs)
      if (!(n.op == Op::Conv && takes(*n.conv) && &r == &n.inputs[0])) only[r.node] = false;
  for (const Ref& r : g.outputs) only[r.node] = false;
  return only;
}

// ---- int8 ----

// The archive's entry with a model's int8 table (written by the converter
// from the calibration tool's table; docs/models.md).
constexpr char kInt8File[] = "dnn_int8.json";
// The table's own format marker, apart from that of dnn.json, so the two can change separately.
constexpr char kInt8Format[] = "ostrel-dnn-int8-1";

// The layer whose output a convolution reads, when that output cannot be
// negative (a convolution with ReLU or ReLU6); null otherwise.
const Node* non_negative_producer(const Graph& g, const Node& conv) {
  const Ref& r = conv.inputs[0];
  const Node& p = g.nodes[r.node];
  // Looks one step back and no further. With an addition or a reshape in between the sign is
  // unknown, and the layer cannot run in int8, because its input has to fit an unsigned type
  // without a zero point.
  if (r.index != 0 || p.op != Op::Conv) return nullptr;
  return p.act == dnnl::algorithm::eltwise_clip || p.act == dnnl::algorithm::eltwise_relu ? &p : nullptr;
}

// Marks the layers the table names as int8, with their input scales; a
// layer's output stays uint8 when every reader is an int8 layer.
void apply_int8(Graph& g, const std::string& text) {
  // Runs after parse_graph and before the first evaluate(), since make_conv builds the marks into
  // the primitives. On an error the graph may be half marked; load() then gives the model up.
  g_autoptr(JsonParser) parser = json_parser_new();
  GError* err = nullptr;
  if (!json_parser_load_from_data(parser, text.data(), static_cast<gssize>(text.size()), &err)) {
    std::string msg = err ? err->message : "unreadable";
    g_clear_error(&err);
    throw GraphError(std::string(kInt8File) + " is not JSON (" + msg + ")");
  }
  JsonObject* root = object_of(json_parser_get_root(parser), kInt8File);
  if (str(root, "format", kInt8File) != kInt8Format)
    throw GraphError(std::string(kInt8File) + " is not of format " + kInt8Format);
  JsonObject* scales = object_of(member(root, "scales", kInt8File), std::string(kInt8File) + ": \"scales\"");
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < g.nodes.size(); ++i) index[g.nodes[i].name] = i;
  // Scales are filed under the layer that produces the tensor. A producer's output scale and its
  // readers' input scale are thus the same number, which the equality test in run_conv needs.
  auto scale_of = [&](const std::string& layer) {
    const float s = static_cast<float>(num(scales, layer.c_str(), std::string(kInt8File) + ": \"scales\""));
    if (!(s > 0) || !std::isfinite(s)) throw GraphError(std::string(kInt8File) + ": bad scale for " + layer);
    return s;
  };
  JsonArray* layers = array(root, "int8", kInt8File);
  for (guint i = 0; i < json_array_get_length(layers); ++i) {
    JsonNode* e = json_array_get_element(layers, i);
    if (!JSON_NODE_HOLDS_VALUE(e) || json_node_get_value_type(e) != G_TYPE_STRING)
      throw GraphError(std::string(kInt8File) + ": \"int8\" holds a value that is no layer name");
    const std::string name = json_node_get_string(e);
    auto it = index.find(name);
    if (it == index.end() || g.nodes[it->second].op != Op::Conv)
      throw GraphError(std::string(kInt8File) + " names " + name + ", which is no convolution of the graph");
    Node& n = g.nodes[it->second];
    // Checked again although the table comes from calibration: a negative input would be cut to 0
    // by the uint8 conversion.
    const Node* p = non_negative_producer(g, n);
    if (!p) throw GraphError(std::string(kInt8File) + " names " + name + ", whose input may be negative");
    n.conv->int8 = true;
    n.conv->src_scale = scale_of(p->name);
  }
  // uint8 outputs: int8 layers read only by int8 layers.
  const std::vector<bool> int8_readers = read_only_by(g, [](const ConvPlan& c) { return c.int8; });
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    Node& n = g.nodes[i];
    // last_use > i holds when something reads the layer, which excludes the unread ones
    // read_only_by leaves true. The scale is looked up just for these layers, so the table needs
    // an entry for each of them.
    if (n.op == Op::Conv && n.conv->int8 && int8_readers[i] && n.last_use > i) n.conv->dst_scale = scale_of(n.name);
  }
}

// ---- bf16 ----

// Every convolution in bf16; a layer's output stays bfloat16 when every
// reader is a convolution reading it as its input.
void apply_bf16(Graph& g) {
  // No table is needed, as bfloat16 has the exponent range of float32; the predicate accepts each
  // convolution because all are marked below.
  const std::vector<bool> conv_readers = read_only_by(g, [](const ConvPlan&) { return true; });
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    Node& n = g.nodes[i];
    if (n.op != Op::Conv) continue;
    n.conv->bf16 = true;
    // As for int8, a layer that nothing reads is excluded by its last_use.
    n.conv->bf16_out = conv_readers[i] && n.last_use > i;
  }
}

// Whether oneDNN makes a bf16 convolution on this processor (natively
// with AVX-512 BF16, emulated on other AVX-512 cores; not at all on AVX2).
bool bf16_convolutions_available() {
  using dnnl::memory;
  // Asks by describing a small 1 x 1 convolution of 16 channels. Making the descriptor is enough
  // to find an implementation, and nothing is run; oneDNN throws when there is none.
  try {
    dnnl::engine eng(dnnl::engine::kind::cpu, 0);
    memory::desc src({1, 16, 8, 8}, memory::data_type::bf16, memory::format_tag::any);
    memory::desc w({16, 16, 1, 1}, memory::data_type::bf16, memory::format_tag::any);
    memory::desc dst({1, 16, 8, 8}, memory::data_type::f32, memory::format_tag::any);
    dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, w,
                                      dst, {1, 1}, {0, 0}, {0, 0});
    dnnl::convolution_forward::primitive_desc pd(d, eng);
    return true;
  } catch (const dnnl::error&) {
    return false;
  }
}

// Holds the input buffers across runs, so repeated runs of a job read into the same memory.
struct OnednnJob : EngineJob {
  std::vector<ValuePtr> feeds;  // one input tensor each, filled from its file
};

// Throws for types the engine has no DType for, so evaluate() tests the type itself before it
// calls this on a declared output.
DType dtype_of(inferTensorDataType t) {
  switch (t) {
    case INFER_TENSOR_DATA_TYPE_FLOAT32: return DType::f32;
    case INFER_TENSOR_DATA_TYPE_INT32: return DType::i32;
    case INFER_TENSOR_DATA_TYPE_UINT8: return DType::u8;
    default: break;
  }
  throw GraphError(std::string("element type ") + dtype_name(t) + " not supported");
}

Shape shape_of(const TensorInfo& t) { return Shape(t.dims.begin(), t.dims.end()); }

// Runs the graph; the outputs, plain, checked against the description.
// `observe` (calibration) sees every layer's inputs before it runs.
using Observer = std::function<void(size_t node, std::vector<std::vector<ValuePtr>>& vals)>;

// Runs the layers in order and returns the outputs in the order the model declares. Used by load()
// for its trial run, by run() for jobs and by the calibration. The graph's plans are changed on
// the first call, so one model must not be evaluated on two threads at once.
std::vector<ValuePtr> evaluate(Context& cx, OnednnModel& m, const std::vector<ValuePtr>& feeds,
                               const Observer& observe = nullptr) {
  Graph& g = m.graph;
  // Outputs of each layer by node index, empty until it has run and again once its last reader is
  // done.
  std::vector<std::vector<ValuePtr>> vals(g.nodes.size());
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    // Before the layer runs, because its inputs may be released right after it.
    if (observe) observe(i, vals);
    // The release that follows drops this table's references. Constants and feeds survive it, as
    // the graph and the job hold them too.
    vals[i] = run_node(cx, g.nodes[i], g, vals, feeds);
    // What no later layer reads is released now (a convolution's output is
    // large, and the next one's is made after it).
    for (const Ref& r : g.nodes[i].inputs)
      if (g.nodes[r.node].last_use == i) vals[r.node].clear();
  }
  std::vector<ValuePtr> outs;
  for (size_t i = 0; i < g.outputs.size(); ++i) {
    const Ref& r = g.outputs[i];
    if (r.index >= vals[r.node].size()) throw GraphError("output " + std::to_string(i) + " is not made");
    // An output may come straight from a convolution, and the callers read data.
    plain(cx, *vals[r.node][r.index]);
    outs.push_back(vals[r.node][r.index]);
  }
  const ModelDescription& desc = m.description;
  // Count, type and shape are compared on each call, so the callers can match outputs to the
  // declared tensors by position. A mismatch has an error code of its own, apart from failures of
  // the graph.
  if (outs.size() != desc.outputs.size())
    throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + m.name + " produces " + std::to_string(outs.size()) +
                                                    " outputs but declares " + std::to_string(desc.outputs.size()));
  for (size_t i = 0; i < outs.size(); ++i) {
    const TensorInfo& d = desc.outputs[i];
    // Tested first so that an undeclarable type is reported as a wrong output rather than by
    // dtype_of's exception.
    const bool known = d.dtype == INFER_TENSOR_DATA_TYPE_FLOAT32 || d.dtype == INFER_TENSOR_DATA_TYPE_INT32 ||
                       d.dtype == INFER_TENSOR_DATA_TYPE_UINT8;
    if (!known || dtype_of(d.dtype) != outs[i]->dt || shape_of(d) != outs[i]->shape)
      throw EngineError(INFER_ERROR_MODEL_OUTPUT, "model " + m.name + ": output " + std::to_string(i) + " (" + d.name +
                                                      ") is " + shape_text(outs[i]->shape) + " " + dname(outs[i]->dt) +
                                                      " but is declared " + d.shape_text());
  }
  // An output may share its buffer with a feed or a constant, for example through an Identity, so
  // callers should read it and not write into it.
  return outs;
}

// One zeroed buffer per declared input, in the declared order, which is the order the Input layers
// index. The zeros are what load() runs the model on.
std::vector<ValuePtr> new_feeds(const ModelDescription& desc) {
  std::vector<ValuePtr> feeds;
  for (const auto& t : desc.inputs) {
    auto v = new_value(dtype_of(t.dtype), shape_of(t));
    v->data->zero();
    feeds.push_back(v);
  }
  return feeds;
}

// The model of the archive `bytes`: its tensor description and plain graph
// form, and its int8 table into `int8_table` when that is given. The bytes
// are released before the graph is parsed. Throws
// EngineError(INFER_ERROR_LOAD_MODEL) naming the model.
std::shared_ptr<OnednnModel> read_model(std::string bytes, const std::string& name,
                                        std::optional<std::string>* int8_table = nullptr) {
  auto model = std::make_shared<OnednnModel>();
  model->name = name;
  // An empty text means the archive can be read; otherwise it says what is wrong and goes into the
  // message.
  std::string damage = check_archive(bytes);
  if (!damage.empty())
    throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " is not a usable model file (" + damage + ")");
  auto description = archive_entry(bytes, std::string("/extra/") + kDescriptionFile);
  if (!description || description->empty())
    throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " has no tensor description (" + kDescriptionFile +
                                                  ")");
  try {
    model->description = parse_model_description(*description);
  } catch (const DescriptionError& e) {
    // Turned into the engine's error type, so the caller gets the model's name with the reason.
    throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + ": " + e.what());
  }
  auto text = archive_entry(bytes, "/extra/dnn.json");
  auto blob = archive_entry(bytes, "/extra/dnn.bin");
  if (!text || !blob)
    throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name +
                                                  " has no plain graph form (dnn.json, dnn.bin) for the oneDNN "
                                                  "engine; convert it again");
  // Stored even when the entry is missing, so the caller can tell a missing table from one it did
  // not ask for.
  if (int8_table) *int8_table = archive_entry(bytes, std::string("/extra/") + kInt8File);
  // The archive and the extracted weights would otherwise both be in memory while the graph copies
  // its constants.
  bytes = std::string();
  try {
    model->graph = parse_graph(*text, *blob);
  } catch (const GraphError& e) {
    throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + ": plain graph form: " + e.what());
  }
  return model;
}

// Fixed for an engine's lifetime and applied to each model it loads.
enum class Precision { fp32, int8, bf16 };

// Runs loading and jobs on one worker thread, which owns the oneDNN context. load() parses a
// model, marks its precision and runs it once to make the primitives; prepare() makes the buffers
// of a job, and run() fills them, evaluates the graph and writes the results.
class OnednnEngine final : public Engine {
 public:
  OnednnEngine(int threads, Precision precision)
      : Engine(threads),
        m_precision(precision),
        m_worker([this, threads] {
          // Done on the worker because OpenMP keeps this setting per thread; set on the
          // constructing thread it would not reach the layers.
          omp_set_num_threads(threads);
          m_cx = std::make_unique<Context>();
        }) {}

  std::shared_ptr<EngineModel> load(std::string bytes, const std::string& name) override {
    // The whole load runs on the worker, as it uses the context and must not overlap a job's
    // evaluation. The lambda refers to the arguments, and call() hands back its result.
    return m_worker.call([&]() -> std::shared_ptr<EngineModel> {
      const bool int8 = m_precision == Precision::int8;
      std::optional<std::string> int8_table;
      // The table is asked for in int8 alone; in the other precisions an archive without one loads
      // normally.
      auto model = read_model(std::move(bytes), name, int8 ? &int8_table : nullptr);
      if (int8) {
        if (!int8_table)
          throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + " has no int8 activation scales (" + kInt8File +
                                                        ") for the int8 precision; convert it again, or choose "
                                                        "\"inference_precision\": \"fp32\"");
        try {
          // Has to come before the trial run below, which builds the primitives from these marks.
          apply_int8(model->graph, *int8_table);
        } catch (const GraphError& e) {
          throw EngineError(INFER_ERROR_LOAD_MODEL, "model " + name + ": int8 scales: " + e.what());
        }
      }
      if (m_precision == Precision::bf16) apply_bf16(model->graph);
      // One run on zeros: the model must take its declared inputs and
      // produce its declared outputs. It also makes every primitive and
      // reorders the weights.
      const size_t shared_before = m_cx->weights.shared();
      try {
        evaluate(*m_cx, *model, new_feeds(model->description));
      } catch (const EngineError&) {
        // Caught apart from the rest so that a mismatch with the declared outputs keeps its own
        // code instead of becoming a load error.
        throw;
      } catch (const std::exception& e) {
        throw EngineError(INFER_ERROR_LOAD_MODEL,
                          "model " + name + " does not run on its declared inputs (" + e.what() + ")");
      }
      Graph& g = model->graph;
      // Logged when at least one set of weights was shared, since it explains why the model takes
      // less memory than expected.
      if (const size_t shared = m_cx->weights.shared() - shared_before) {
        const auto convs =
            std::count_if(g.nodes.begin(), g.nodes.end(), [](const Node& n) { return n.op == Op::Conv; });
        syslog(LOG_INFO,
               "infer: model %s: the weights of %zu of its %td convolutions are those of a model loaded before",
               name.c_str(), shared, convs);
      }
      // The weights and biases in their plain order are in the primitives'
      // now: a constant that only convolutions read is dropped.
      std::vector<bool> conv_only(g.nodes.size(), true);
      // A constant read as a convolution's data, input 0, or by another op is needed on each run,
      // so it is kept.
      for (const Node& n : g.nodes)
        for (size_t k = 0; k < n.inputs.size(); ++k)
          if (n.op != Op::Conv || k == 0) conv_only[n.inputs[k].node] = false;
      // A constant that is itself an output of the model has to stay as well.
      for (const Ref& r : g.outputs) conv_only[r.node] = false;
      // From now on these layers yield a null value. That is fine because run_conv looks at inputs
      // 1 and 2 only while it makes the plan, and the trial run has made them all.
      for (size_t i = 0; i < g.nodes.size(); ++i)
        if (g.nodes[i].op == Op::Const && conv_only[i]) g.nodes[i].constant.reset();
      // glibc tends to keep freed memory for later use; after the archive, the blob and the
      // constants are gone, this gives it back to the system.
      malloc_trim(0);
      return std::shared_ptr<EngineModel>(std::move(model));
    });
  }

  std::unique_ptr<EngineJob> prepare(std::shared_ptr<EngineModel> model, std::vector<Binding> inputs,
                                     std::vector<Binding> outputs) override {
    auto job = std::make_unique<OnednnJob>();
    // Uses the model's description, so it must come before the model pointer is moved into the
    // job.
    job->feeds = new_feeds(model->description);
    job->model = std::move(model);
    job->inputs = std::move(inputs);
    job->outputs = std::move(outputs);
    return job;
  }

  void run(EngineJob& base) override {
    // The job must come from this class's prepare(), as the cast is not checked.
    auto& job = static_cast<OnednnJob&>(base);
    // On the calling thread, so a job with wrong bindings fails without waiting for the worker.
    check_bindings(job);
    m_worker.call([&] {
      auto& model = static_cast<OnednnModel&>(*job.model);
      const ModelDescription& desc = model.description;
      // Each input is read from its descriptor at the given offset straight into the feed the
      // Input layers share, with no copy in between.
      for (size_t i = 0; i < job.inputs.size(); ++i)
        read_all(job.inputs[i].fd, job.feeds[i]->data->data(), job.inputs[i].bytes, job.inputs[i].offset,
                 tensor_label(desc, true, i));
      std::vector<ValuePtr> outs;
      try {
        outs = evaluate(*m_cx, model, job.feeds);
      } catch (const EngineError&) {
        // An engine error already has its code and text; the other exceptions, from oneDNN or the
        // graph, are wrapped below with the model's name.
        throw;
      } catch (const std::exception& e) {
        throw EngineError(INFER_ERROR_JOB, "model " + model.name + " failed: " + e.what());
      }
      // Reached only after the whole graph has run and its outputs were checked, so a failed
      // evaluation leaves the output files as they were.
      for (size_t i = 0; i < outs.size(); ++i)
        write_all(job.outputs[i].fd, outs[i]->data->data(), job.outputs[i].bytes, job.outputs[i].offset,
                  tensor_label(desc, false, i));
    });
  }

  const char* name() const override { return "onednn"; }

 private:
  Precision m_precision;
  // Declared before m_worker because the worker's start function fills it. Members are destroyed
  // in reverse, so the worker goes first and the context after it.
  std::unique_ptr<Context> m_cx;
  EngineWorker m_worker;
};

}  // namespace

// The three factories differ in the precision alone; the int8 one needs no check here, since
// weight_limit() adapts the weights to the processor.
std::unique_ptr<Engine> make_onednn_engine(int threads) {
  return std::make_unique<OnednnEngine>(threads, Precision::fp32);
}
std::unique_ptr<Engine> make_onednn_int8_engine(int threads) {
  return std::make_unique<OnednnEngine>(threads, Precision::int8);
}
std::unique_ptr<Engine> make_onednn_bf16_engine(int threads) {
  // Refused when the engine is made, so the user hears of it at once instead of at the first
  // model.
  if (!bf16_convolutions_available())
    throw EngineError(INFER_ERROR_INVALID_ARGUMENT,
                      "oneDNN runs no bf16 convolution on this processor (it needs AVX-512); choose "
                      "\"inference_precision\": \"fp32\"");
  return std::make_unique<OnednnEngine>(threads, Precision::bf16);
}

// Evaluates the graph with an observer that looks at each convolution's input just before the
// layer runs, and gathers maximum and histogram there. No worker is used: context and thread count
// are those of the calling thread.
std::vector<ConvInputRange> onednn_conv_input_ranges(const std::string& bytes, const std::string& name,
                                                     const std::vector<std::vector<uint8_t>>& inputs, int threads) {
  auto fail = [&](const std::string& why) { return std::runtime_error("model " + name + ": " + why); };
  // Neither apply_int8 nor apply_bf16 follows, so all convolutions run in float32 and the ranges
  // are those of the unquantised model.
  const auto read = read_model(bytes, name);
  OnednnModel& model = *read;
  const Graph& g = model.graph;
  std::vector<ConvInputRange> ranges;
  std::map<size_t, size_t> slot;  // conv node -> its entry
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    if (n.op != Op::Conv) continue;
    slot[i] = ranges.size();
    const Node* p = non_negative_producer(g, n);
    // The maximum starts at minus infinity and stays there when no inputs are given; the histogram
    // starts with all bins at 0.
    ranges.push_back({n.name, g.nodes[n.inputs[0].node].name, p != nullptr, -INFINITY,
                      std::vector<uint64_t>(kCalibrationBins, 0)});
  }
  omp_set_num_threads(threads);
  Context cx;
  // One set of feeds for all runs. Only input 0 is filled below, so further inputs of the model
  // stay zero.
  auto feeds = new_feeds(model.description);
  for (const auto& input : inputs) {
    // The description has at least one input, so feeds[0] exists. The size must match exactly,
    // because the copy fills the whole buffer.
    if (input.size() != feeds[0]->data->size()) throw fail("an input of " + std::to_string(input.size()) + " bytes");
    std::memcpy(feeds[0]->data->data(), input.data(), input.size());
    evaluate(cx, model, feeds, [&](size_t i, std::vector<std::vector<ValuePtr>>& vals) {
      auto it = slot.find(i);
      if (it == slot.end()) return;
      // The producer's output is converted to plain float32 and kept in the value, so the
      // convolution that follows still finds its memory in the original layout.
      const Value& x = plain(cx, *vals[g.nodes[i].inputs[0].node][g.nodes[i].inputs[0].index]);
      const float* p = x.p<float>();
      ConvInputRange& r = ranges[it->second];
      for (int64_t k = 0; k < x.count(); ++k) {
        r.largest = std::max(r.largest, p[k]);
        // Zeros and negative values are not counted, though they do take part in the maximum. The
        // bins are 1/1024 wide: 2.5 falls into bin 2560, and values from about 64 on go into the
        // last, 65535. The limit is applied before the cast, so a huge value cannot give an index
        // outside.
        if (p[k] > 0)
          ++r.histogram[static_cast<size_t>(
              std::min(p[k] / kCalibrationBinWidth, static_cast<float>(kCalibrationBins - 1)))];
      }
    });
  }
  return ranges;
}

}  // namespace camplatform::infer
