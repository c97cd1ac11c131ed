// The reduced precisions of the oneDNN engine: the choice of the
// precision, int8's quantisation arithmetic and models without their int8
// table, weights shared between models in each precision, bf16's rounding,
// and the package's PoseNet in int8 and in bf16 against fp32 on room frames
// of clips the calibration did not see (the tolerance of docs/models.md,
// "int8 tables").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <torch/script.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/infer/engine.h"
#include "platform/infer/infer.h"
#include "platform/infer/int8_quant.h"
#include "platform/infer/onednn_calibration.h"
#include "platform/infer/test_engine_runs.h"
#include "platform/infer/test_pictures.h"
#include "tests/support/test_support.h"

namespace {

using camplatform::infer::Engine;
using camplatform::infer::EngineError;
using camplatform::infer::EngineModel;
using infer_test::read_file;
using infer_test::run;
namespace int8 = camplatform::infer::int8;

// ---- The arithmetic, against values worked by hand ----

struct WeightCase {
  const char* label;
  std::vector<float> weights;  // one channel
  int limit;
  float scale;
  std::vector<int> values;
};

TEST(Int8Arithmetic, WeightsPerChannel) {
  const WeightCase cases[] = {
      // 0.5 / (1/127) = 63.5 rounds to the even 64; 0.25 * 127 = 31.75 to 32.
      {"8 bits", {0.5f, -1.0f, 0.25f}, 127, 1.0f / 127, {64, -127, 32}},
      // 0.5 * 63 = 31.5 rounds to the even 32; 0.25 * 63 = 15.75 to 16.
      {"7 bits", {0.5f, -1.0f, 0.25f}, 63, 1.0f / 63, {32, -63, 16}},
      // The largest magnitude may be negative or positive.
      {"largest positive", {2.0f, -0.5f, 0.0f}, 127, 2.0f / 127, {127, -32, 0}},
      {"a channel of zeros", {0.0f, 0.0f, 0.0f}, 127, 1.0f, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto q = int8::quantise_weights(c.weights.data(), 1, 3, c.limit);
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_FLOAT_EQ(q.scales[0], c.scale);
    EXPECT_EQ(std::vector<int>(q.values.begin(), q.values.end()), c.values);
  }
  // Each channel has its own scale: two channels of three values.
  const float two[] = {1.0f, 0.5f, -0.25f, 0.1f, 0.2f, -0.4f};
  auto q = int8::quantise_weights(two, 2, 3, 127);
  EXPECT_FLOAT_EQ(q.scales[0], 1.0f / 127);
  EXPECT_FLOAT_EQ(q.scales[1], 0.4f / 127);
  // 0.1 / 0.4 * 127 = 31.75 -> 32; 0.2 / 0.4 * 127 = 63.5 -> 64.
  EXPECT_EQ(std::vector<int>(q.values.begin(), q.values.end()), (std::vector<int>{127, 64, -32, 32, 64, -127}));
}

TEST(Int8Arithmetic, ActivationsSumsAndBias) {
  // A ReLU6 output calibrated to 6: 6 / 255 a step.
  const float s = int8::activation_scale(6.0f);
  EXPECT_FLOAT_EQ(s, 6.0f / 255);
  EXPECT_FLOAT_EQ(int8::activation_scale(0.0f), 1.0f);
  struct {
    float v;
    int q;
  } acts[] = {{0, 0}, {3.0f, 128}, {6.0f, 255}, {7.0f, 255}, {-1.0f, 0}, {0.01f, 0}, {0.0125f, 1}};
  // 3 / (6/255) = 127.5 rounds to the even 128; 0.0125 / (6/255) = 0.53 -> 1.
  for (const auto& a : acts) EXPECT_EQ(int8::quantise_activation(a.v, s), a.q) << a.v;
  // An input of steps 0.02 and a weight step of 0.01: a sum of 2500 is 0.5.
  EXPECT_FLOAT_EQ(int8::sum_multiplier(0.02f, 0.01f) * 2500, 0.5f);
  EXPECT_FLOAT_EQ(int8::bias_in_sum_units(0.5f, 0.02f, 0.01f), 2500.0f);
  // A whole channel worked through: inputs 3.0 and 1.5 (scale 6/255:
  // 128 and 64), weights 0.5 and -1.0 (7 bits: 32 and -63), bias 0.25.
  auto w = int8::quantise_weights(std::vector<float>{0.5f, -1.0f}.data(), 1, 2, 63);
  const int sum = 128 * 32 + 64 * -63;  // 64
  const float real = int8::sum_multiplier(s, w.scales[0]) *
                     (static_cast<float>(sum) + int8::bias_in_sum_units(0.25f, s, w.scales[0]));
  // Exactly: 3 * 0.5 - 1.5 + 0.25 = 0.25; quantised: (128 * 32 - 64 * 63)
  // * 6/255 / 63 + 0.25 = 0.2739.
  EXPECT_NEAR(real, 0.25f + 64 * (6.0f / 255) / 63, 1e-6);
  EXPECT_NEAR(real, 0.25f, 0.03f);
}

// ---- The precision of the device profile ----

// In a child process: the service made with the profile's precision and
// engine; the message of the refusal on stderr.
void connect_with(const std::string& engine, const std::string& precision) {
  ostrel_test::TempDir dir;
  auto p = ostrel_test::use_test_profile(dir.path());
  p.inference_engine = engine;
  p.inference_precision = precision;
  camplatform::set_device_profile(p);
  inferConnection* conn = nullptr;
  inferError* error = nullptr;
  if (inferConnect(&conn, &error)) std::exit(0);
  std::fprintf(stderr, "%s\n", error ? error->msg : "no message");
  std::exit(3);
}

// The bf16 engine, null where oneDNN makes no bf16 convolution (AVX2).
// Engines are never destroyed (their worker runs to the end).
Engine* bf16_engine_or_null() {
  static Engine* e = []() -> Engine* {
    try {
      return camplatform::infer::make_onednn_bf16_engine(1).release();
    } catch (const EngineError&) {
      return nullptr;
    }
  }();
  return e;
}
bool bf16_available() { return bf16_engine_or_null() != nullptr; }

TEST(Precision, UnknownPrecisionsAndEnginesWithoutThemAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(connect_with("onednn", "int4"), ::testing::ExitedWithCode(3),
              "the device profile names the inference precision \"int4\"; known: fp32, int8, bf16");
  EXPECT_EXIT(connect_with("torch", "int8"), ::testing::ExitedWithCode(3),
              "the inference engine \"torch\" does not run the precision \"int8\"");
  EXPECT_EXIT(connect_with("torch", "bf16"), ::testing::ExitedWithCode(3),
              "the inference engine \"torch\" does not run the precision \"bf16\"");
  EXPECT_EXIT(connect_with("onednn", "int8"), ::testing::ExitedWithCode(0), "");
  // bf16 where the processor has it; a clear refusal where it has not.
  if (bf16_available())
    EXPECT_EXIT(connect_with("onednn", "bf16"), ::testing::ExitedWithCode(0), "");
  else
    EXPECT_EXIT(connect_with("onednn", "bf16"), ::testing::ExitedWithCode(3),
                "oneDNN runs no bf16 convolution on this processor \\(it needs AVX-512\\); choose "
                "\"inference_precision\": \"fp32\"");
}

// ---- Models without a usable int8 table ----

Engine& int8_engine() {
  static Engine* e = camplatform::infer::make_onednn_int8_engine(1).release();
  return *e;
}
Engine& fp32_engine() {
  static Engine* e = camplatform::infer::make_onednn_engine(1).release();
  return *e;
}
Engine& bf16_engine() { return *bf16_engine_or_null(); }
Engine& engine_of(const std::string& precision) {
  return precision == "bf16" ? bf16_engine() : precision == "int8" ? int8_engine() : fp32_engine();
}

const char kDescription[] =
    R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 2, 2, 1]}],
        "outputs": [{"name": "y", "dtype": "float32", "shape": [1, 2, 2, 1]}]})";
const char kPlainIdentity[] =
    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "x", "op": "Input", "index": 0}], "outputs": ["x"]})";

// A model archive with the identity as its plain form and, unless empty,
// the int8 table given.
std::string archive(const std::string& int8_table) {
  torch::jit::Module m("m");
  m.define("def forward(self, x):\n  return x\n");
  torch::jit::ExtraFilesMap extra{{"infer.json", kDescription}, {"dnn.json", kPlainIdentity}, {"dnn.bin", ""}};
  if (!int8_table.empty()) extra["dnn_int8.json"] = int8_table;
  std::ostringstream out;
  m.save(out, extra);
  return out.str();
}

TEST(Int8Tables, AModelWithoutAUsableTableIsRefusedInInt8) {
  struct {
    const char* label;
    std::string table;
    const char* message;
  } cases[] = {
      {"no table", "", "model m.tflite has no int8 activation scales (dnn_int8.json) for the int8 precision"},
      {"not JSON", "{", "model m.tflite: int8 scales: dnn_int8.json is not JSON"},
      {"another format", R"({"format": "ostrel-dnn-int8-0", "scales": {}, "int8": []})",
       "dnn_int8.json is not of format ostrel-dnn-int8-1"},
      {"a layer the graph lacks", R"({"format": "ostrel-dnn-int8-1", "scales": {}, "int8": ["conv9"]})",
       "dnn_int8.json names conv9, which is no convolution of the graph"},
      {"a layer that is no convolution", R"({"format": "ostrel-dnn-int8-1", "scales": {}, "int8": ["x"]})",
       "dnn_int8.json names x, which is no convolution of the graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = archive(c.table);
    try {
      int8_engine().load(bytes, "m.tflite");
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), INFER_ERROR_LOAD_MODEL);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // fp32 does not read the table.
    EXPECT_NO_THROW(fp32_engine().load(bytes, "m.tflite"));
  }
  // An empty table: every layer in fp32.
  EXPECT_NO_THROW(int8_engine().load(archive(R"({"format": "ostrel-dnn-int8-1", "scales": {}, "int8": []})"),
                                     "m.tflite"));
}

// ---- The engine's int8 convolutions against the arithmetic ----

// Two pixels of two channels through three 1 x 1 convolutions: c0 (fp32,
// ReLU6, the identity), c1 (int8, ReLU6, two channels; its output stays
// uint8 as c2 reads it in int8), c2 (int8, no activation, float32 output).
const char kChainDescription[] =
    R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 1, 2, 2]}],
        "outputs": [{"name": "y", "dtype": "float32", "shape": [1, 1, 2, 1]}]})";
const char kChain[] = R"({"format": "ostrel-dnn-1", "nodes": [
  {"name": "x", "op": "Input", "index": 0},
  {"name": "w0", "op": "Const", "dtype": "float32", "shape": [2, 2, 1, 1], "offset": 0},
  {"name": "c0", "op": "Conv", "inputs": ["x", "w0"], "stride": [1, 1], "padding": "VALID", "depthwise": false,
   "activation": "relu6"},
  {"name": "w1", "op": "Const", "dtype": "float32", "shape": [2, 2, 1, 1], "offset": 64},
  {"name": "b1", "op": "Const", "dtype": "float32", "shape": [2], "offset": 128},
  {"name": "c1", "op": "Conv", "inputs": ["c0", "w1", "b1"], "stride": [1, 1], "padding": "VALID",
   "depthwise": false, "activation": "relu6"},
  {"name": "w2", "op": "Const", "dtype": "float32", "shape": [1, 2, 1, 1], "offset": 192},
  {"name": "c2", "op": "Conv", "inputs": ["c1", "w2"], "stride": [1, 1], "padding": "VALID", "depthwise": false,
   "activation": "none"}], "outputs": ["c2"]})";

std::string chain_blob() {
  std::string blob(256, '\0');
  const float w0[] = {1, 0, 0, 1}, w1[] = {0.5f, -1.0f, 1.0f, 0.25f}, b1[] = {0.25f, 0}, w2[] = {1.0f, -0.5f};
  std::memcpy(&blob[0], w0, sizeof w0);
  std::memcpy(&blob[64], w1, sizeof w1);
  std::memcpy(&blob[128], b1, sizeof b1);
  std::memcpy(&blob[192], w2, sizeof w2);
  return blob;
}

std::string archive_of(const char* description, const char* plain, const std::string& blob,
                       const std::string& table) {
  torch::jit::Module m("m");
  m.define("def forward(self, x):\n  return x\n");
  torch::jit::ExtraFilesMap extra{
      {"infer.json", description}, {"dnn.json", plain}, {"dnn.bin", blob}, {"dnn_int8.json", table}};
  std::ostringstream out;
  m.save(out, extra);
  return out.str();
}

std::string chain_archive(const std::string& table) { return archive_of(kChainDescription, kChain, chain_blob(), table); }

std::vector<float> run_floats(Engine& engine, const std::string& bytes, const std::vector<float>& x,
                              const std::string& dir);
std::vector<float> run_floats(Engine& engine, const std::shared_ptr<EngineModel>& model, const std::vector<float>& x,
                              const std::string& dir);

TEST(Int8Arithmetic, TheEnginesConvolutionsComputeIt) {
  // c0's output (the input, ReLU6) in steps of 6/255, c1's in steps of 4/255.
  const float s0 = 6.0f / 255, s1 = 4.0f / 255;
  const std::string table = R"({"format": "ostrel-dnn-int8-1", "scales": {"c0": 0.0235294118, "c1": 0.0156862745},
                                "int8": ["c1", "c2"]})";
  ostrel_test::TempDir dir;
  const std::vector<float> x = {3.0f, 1.5f, 0.7f, 6.5f};
  const auto got = run_floats(int8_engine(), chain_archive(table), x, dir.path());
  const auto exact = run_floats(fp32_engine(), chain_archive(table), x, dir.path());
  // The same by hand: u8 inputs, s8 weights per channel, 32-bit sums.
  const int limit = int8::weight_limit();
  const float w1[] = {0.5f, -1.0f, 1.0f, 0.25f}, b1[] = {0.25f, 0}, w2[] = {1.0f, -0.5f};
  auto q1 = int8::quantise_weights(w1, 2, 2, limit);
  auto q2 = int8::quantise_weights(w2, 1, 2, limit);
  for (int px = 0; px < 2; ++px) {
    SCOPED_TRACE("pixel " + std::to_string(px));
    uint8_t in[2], mid[2];
    for (int c = 0; c < 2; ++c) in[c] = int8::quantise_activation(std::clamp(x[px * 2 + c], 0.0f, 6.0f), s0);
    for (int o = 0; o < 2; ++o) {
      const int sum = in[0] * q1.values[o * 2] + in[1] * q1.values[o * 2 + 1];
      const float real = int8::sum_multiplier(s0, q1.scales[o]) *
                         (static_cast<float>(sum) + int8::bias_in_sum_units(b1[o], s0, q1.scales[o]));
      mid[o] = int8::quantise_activation(std::clamp(real, 0.0f, 6.0f), s1);
    }
    const int sum = mid[0] * q2.values[0] + mid[1] * q2.values[1];
    const float want = int8::sum_multiplier(s1, q2.scales[0]) * static_cast<float>(sum);
    EXPECT_NEAR(got[px], want, 1e-5f);
    // And near the float result: within a few steps.
    EXPECT_NEAR(got[px], exact[px], 3 * s0);
  }
  // Pixel 0 by hand. Float: c1 = (1.5 - 1.5 + 0.25, 3 + 0.375) = (0.25,
  // 3.375), c2 = 0.25 - 0.5 x 3.375 = -1.4375. With 7-bit weights (no VNNI):
  // inputs 128, 64 (steps of 6/255); c1's weights 32, -63 and 63, 16 (steps
  // of 1/63), sums 64 + 669.375 (the bias) and 9088, so 0.2739 and 3.3942,
  // stored 17 and 216 (steps of 4/255); c2's weights 63, -32: a sum of
  // -5841, -1.45434.
  EXPECT_NEAR(exact[0], -1.4375f, 1e-6f);
  if (limit == int8::kWeightLimitNoVnni) {
    EXPECT_NEAR(got[0], -1.45434f, 1e-4f);
  }
}

// ---- Weights shared between models ----

// The engine keeps one copy of weights that two models hold alike (the two
// PoseNet models); a model whose weights differ in a single value keeps
// its own, in every precision.
TEST(SharedWeights, AModelDifferingInOneWeightKeepsItsOwn) {
  ostrel_test::TempDir dir;
  const std::vector<float> x = {3.0f, 1.5f, 0.7f, 6.5f};
  std::string other = chain_blob();
  const float changed = 0.5f;  // w1[1][1], 0.25 in the chain
  std::memcpy(&other[64 + 12], &changed, 4);
  std::vector<std::string> precisions = {"fp32"};
  if (bf16_available()) precisions.push_back("bf16");
  for (const auto& precision : precisions) {
    SCOPED_TRACE(precision);
    Engine& engine = engine_of(precision);
    auto first = engine.load(chain_archive(""), "a.tflite");
    auto same = engine.load(chain_archive(""), "b.tflite");
    auto differing = engine.load(archive_of(kChainDescription, kChain, other, ""), "c.tflite");
    auto value = [&](const std::shared_ptr<EngineModel>& m) { return run_floats(engine, m, x, dir.path())[0]; };
    // Pixel 0: c1 = (0.25, 3 + 1.5 x 0.25) and c2 = 0.25 - 0.5 x 3.375; with
    // the changed weight c1 = (0.25, 3.75) and c2 = -1.625 (exact in bf16).
    EXPECT_NEAR(value(first), -1.4375f, 1e-6f);
    EXPECT_NEAR(value(same), -1.4375f, 1e-6f);
    EXPECT_NEAR(value(differing), -1.625f, 1e-6f);
    EXPECT_NEAR(value(first), -1.4375f, 1e-6f);
  }
}

// ---- bf16 ----

// float32 to bfloat16 and back, rounding to nearest, ties to even.
float bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(Bf16Arithmetic, EveryConvolutionRoundsItsInputAndWeightsAndSumsInFloat) {
  if (!bf16_available()) GTEST_SKIP() << "oneDNN runs no bf16 convolution on this processor";
  ostrel_test::TempDir dir;
  const std::vector<float> x = {3.0f, 1.5f, 0.7f, 6.5f};
  // The chain's layers all in bf16: c0's and c1's outputs stay bfloat16
  // (only convolutions read them), c2's is the model's float32 output.
  const auto got = run_floats(bf16_engine(), chain_archive(""), x, dir.path());
  const auto exact = run_floats(fp32_engine(), chain_archive(""), x, dir.path());
  const float w1[] = {0.5f, -1.0f, 1.0f, 0.25f}, b1[] = {0.25f, 0}, w2[] = {1.0f, -0.5f};
  auto relu6 = [](float v) { return std::clamp(v, 0.0f, 6.0f); };
  for (int px = 0; px < 2; ++px) {
    SCOPED_TRACE("pixel " + std::to_string(px));
    float c0[2], c1[2];
    for (int c = 0; c < 2; ++c) c0[c] = bf16(relu6(bf16(x[px * 2 + c])));
    for (int o = 0; o < 2; ++o) c1[o] = bf16(relu6(c0[0] * w1[o * 2] + c0[1] * w1[o * 2 + 1] + b1[o]));
    EXPECT_NEAR(got[px], c1[0] * w2[0] + c1[1] * w2[1], 1e-6f);
  }
  // Pixel 1 by hand: 0.7 is 0.69921875 in bf16; c1 = (0, 0.69921875 + 1.5
  // = 2.19921875, stored 2.203125); c2 = -0.5 x 2.203125. Float: -1.1.
  EXPECT_NEAR(exact[1], -1.1f, 1e-6f);
  EXPECT_NEAR(got[1], -1.1015625f, 1e-6f);
}

TEST(Int8Calibration, RangesAreThoseOfEachConvolutionsInput) {
  auto input = [](std::vector<float> x) {
    std::vector<uint8_t> bytes(x.size() * 4);
    std::memcpy(bytes.data(), x.data(), bytes.size());
    return bytes;
  };
  const auto ranges = camplatform::infer::onednn_conv_input_ranges(
      chain_archive(""), "chain.tflite", {input({3.0f, 1.5f, 0.7f, 6.5f}), input({-2.0f, 0.5f, 1.0f, 2.0f})}, 1);
  ASSERT_EQ(ranges.size(), 3u);
  // c0 reads the input (may be negative), c1 c0's ReLU6 output, c2 c1's.
  EXPECT_EQ(ranges[0].producer, "x");
  EXPECT_FALSE(ranges[0].non_negative);
  EXPECT_FLOAT_EQ(ranges[0].largest, 6.5f);
  EXPECT_EQ(ranges[1].layer, "c1");
  EXPECT_EQ(ranges[1].producer, "c0");
  EXPECT_TRUE(ranges[1].non_negative);
  EXPECT_FLOAT_EQ(ranges[1].largest, 6.0f);  // clipped by ReLU6
  // c1 = (0.5 a - b + 0.25, a + 0.25 b): 3.375 the largest over both inputs.
  EXPECT_EQ(ranges[2].producer, "c1");
  EXPECT_FLOAT_EQ(ranges[2].largest, 3.375f);
  // The positive values of c0's output: 3, 1.5, 0.7, 6 and 0.5, 1, 2.
  uint64_t positive = 0;
  for (uint64_t n : ranges[1].histogram) positive += n;
  EXPECT_EQ(positive, 7u);
  EXPECT_EQ(ranges[1].histogram[static_cast<size_t>(1.5f / camplatform::infer::kCalibrationBinWidth)], 1u);
}

// A 3 x 3 depthwise convolution of weights 1 on inputs of 6 (all 255 and
// 127 when quantised): 9 x 255 x 127, far beyond what pairs of 16-bit
// sums hold, so a kernel that saturated them would give about half.
const char kDepthwiseDescription[] =
    R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 3, 3, 1]}],
        "outputs": [{"name": "y", "dtype": "float32", "shape": [1, 1, 1, 1]}]})";
const char kDepthwise[] = R"({"format": "ostrel-dnn-1", "nodes": [
  {"name": "x", "op": "Input", "index": 0},
  {"name": "w0", "op": "Const", "dtype": "float32", "shape": [1, 1, 1, 1], "offset": 0},
  {"name": "c0", "op": "Conv", "inputs": ["x", "w0"], "stride": [1, 1], "padding": "VALID", "depthwise": false,
   "activation": "relu6"},
  {"name": "w1", "op": "Const", "dtype": "float32", "shape": [1, 1, 1, 3, 3], "offset": 64},
  {"name": "c1", "op": "Conv", "inputs": ["c0", "w1"], "stride": [1, 1], "padding": "VALID", "depthwise": true,
   "activation": "none"}], "outputs": ["c1"]})";

TEST(Int8Arithmetic, DepthwiseSumsDoNotSaturate) {
  std::string blob(128, '\0');
  const float one = 1.0f;
  std::memcpy(&blob[0], &one, 4);
  for (int k = 0; k < 9; ++k) std::memcpy(&blob[64 + 4 * k], &one, 4);
  const std::string table = R"({"format": "ostrel-dnn-int8-1", "scales": {"c0": 0.0235294118}, "int8": ["c1"]})";
  ostrel_test::TempDir dir;
  const auto got =
      run_floats(int8_engine(), archive_of(kDepthwiseDescription, kDepthwise, blob, table), std::vector<float>(9, 6.0f),
                 dir.path());
  EXPECT_NEAR(got[0], 54.0f, 1e-3f);
}

// The same sum in a 1 x 1 convolution of nine channels, where the 16-bit
// pairs of a processor without VNNI would saturate with 8-bit weights.
const char kPointwiseDescription[] =
    R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 1, 1, 9]}],
        "outputs": [{"name": "y", "dtype": "float32", "shape": [1, 1, 1, 1]}]})";
const char kPointwise[] = R"({"format": "ostrel-dnn-1", "nodes": [
  {"name": "x", "op": "Input", "index": 0},
  {"name": "w0", "op": "Const", "dtype": "float32", "shape": [9, 9, 1, 1], "offset": 0},
  {"name": "c0", "op": "Conv", "inputs": ["x", "w0"], "stride": [1, 1], "padding": "VALID", "depthwise": false,
   "activation": "relu6"},
  {"name": "w1", "op": "Const", "dtype": "float32", "shape": [1, 9, 1, 1], "offset": 384},
  {"name": "c1", "op": "Conv", "inputs": ["c0", "w1"], "stride": [1, 1], "padding": "VALID", "depthwise": false,
   "activation": "none"}], "outputs": ["c1"]})";

TEST(Int8Arithmetic, PointwiseSumsDoNotSaturate) {
  std::string blob(448, '\0');
  const float one = 1.0f;
  for (int k = 0; k < 9; ++k) std::memcpy(&blob[4 * (k * 9 + k)], &one, 4);  // the identity
  for (int k = 0; k < 9; ++k) std::memcpy(&blob[384 + 4 * k], &one, 4);
  const std::string table = R"({"format": "ostrel-dnn-int8-1", "scales": {"c0": 0.0235294118}, "int8": ["c1"]})";
  ostrel_test::TempDir dir;
  const auto got =
      run_floats(int8_engine(), archive_of(kPointwiseDescription, kPointwise, blob, table), std::vector<float>(9, 6.0f),
                 dir.path());
  EXPECT_NEAR(got[0], 54.0f, 1e-3f);
}

// ---- The package's PoseNet in int8 against fp32 ----

// Frames of every room clip (none of them calibrated on: the tables come
// from the lab clips), RGB: five spread over each clip.
std::vector<cv::Mat> judging_frames() {
  cv::setNumThreads(0);
  std::vector<cv::Mat> frames;
  for (const char* clip : {"S1_ADL_10", "S1_ADL_16", "S1_Fall_14", "S2_ADL_23", "S2_Fall_12", "S3_ADL_18",
                           "S3_Fall_01", "S3_Fall_16", "S4_ADL_21_rev-b75ae7e", "S4_Fall_02"}) {
    cv::VideoCapture cap(ostrel_test::testdata(std::string("rooms/") + clip + ".mp4"), cv::CAP_FFMPEG);
    const double count = cap.get(cv::CAP_PROP_FRAME_COUNT);
    for (int k = 0; k < 5; ++k) {
      cv::Mat rgb;
      if (infer_test::rgb_frame(cap, static_cast<int>(count * (k + 0.5) / 5), rgb)) frames.push_back(rgb);
    }
  }
  return frames;
}

std::vector<float> run_floats(Engine& engine, const std::shared_ptr<EngineModel>& model, const std::vector<float>& x,
                              const std::string& dir) {
  std::vector<uint8_t> input(x.size() * 4);
  std::memcpy(input.data(), x.data(), input.size());
  auto out = run(engine, model, input, dir)[0];
  std::vector<float> y(out.size() / 4);
  std::memcpy(y.data(), out.data(), out.size());
  return y;
}

std::vector<float> run_floats(Engine& engine, const std::string& bytes, const std::vector<float>& x,
                              const std::string& dir) {
  return run_floats(engine, engine.load(bytes, "chain.tflite"), x, dir);
}

// What int8 changes in PoseNet's outputs over the frames.
struct Agreement {
  size_t keypoints = 0, moved = 0;                  // strongest heatmap cell of a keypoint moved
  size_t confident = 0, confident_moved = 0;        // of keypoints scoring 0.5 or more in fp32
  size_t confident_far = 0;                         // of those, the keypoint more than 8 px away
  double worst_px = 0;                              // the farthest confident keypoint
  size_t values = 0, values_off = 0, values_over_one = 0;  // quantised output values
  int worst_step = 0;
};

constexpr int kHeatmapZeroPoint = 210;  // logit 0: score 0.5
constexpr double kShortOffsetScale = 0.7368203402;
constexpr int kShortOffsetZeroPoint = 142;

void compare_pose(const std::vector<std::vector<uint8_t>>& want, const std::vector<std::vector<uint8_t>>& got,
                  int64_t grid_w, Agreement& a) {
  for (size_t o = 0; o < 3; ++o)
    for (size_t k = 0; k < want[o].size(); ++k) {
      const int d = std::abs(int{want[o][k]} - int{got[o][k]});
      a.values_off += d > 0;
      a.values_over_one += d > 1;
      a.worst_step = std::max(a.worst_step, d);
      ++a.values;
    }
  const auto& hw = want[0];
  const auto& hg = got[0];
  const size_t cells = hw.size() / 17;
  for (size_t kp = 0; kp < 17; ++kp) {
    size_t bw = 0, bg = 0;
    for (size_t c = 0; c < cells; ++c) {
      if (hw[c * 17 + kp] > hw[bw * 17 + kp]) bw = c;
      if (hg[c * 17 + kp] > hg[bg * 17 + kp]) bg = c;
    }
    ++a.keypoints;
    a.moved += bw != bg;
    if (hw[bw * 17 + kp] < kHeatmapZeroPoint) continue;
    ++a.confident;
    a.confident_moved += bw != bg;
    // The keypoint: its cell times 16 plus its short offset, input pixels.
    auto where = [&](const std::vector<uint8_t>& offsets, size_t cell, int axis) {
      const int64_t pos = static_cast<int64_t>(axis == 0 ? cell / static_cast<size_t>(grid_w) : cell % static_cast<size_t>(grid_w));
      const int q = offsets[cell * 34 + kp + (axis == 0 ? 0 : 17)];
      return static_cast<double>(pos) * 16 + (q - kShortOffsetZeroPoint) * kShortOffsetScale;
    };
    const double dy = where(want[1], bw, 0) - where(got[1], bg, 0), dx = where(want[1], bw, 1) - where(got[1], bg, 1);
    const double px = std::hypot(dx, dy);
    a.worst_px = std::max(a.worst_px, px);
    a.confident_far += px > 8;
  }
}

struct PoseCase {
  const char* file;
  std::vector<int> turns;
  const char* label;
  const char* precision;
  // The tolerance: the shares of the confident keypoints on another cell
  // and more than 8 px away.
  double moved_pct, far_pct;
};

void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.label; }

class ReducedPrecisionPose : public ::testing::TestWithParam<PoseCase> {};

TEST_P(ReducedPrecisionPose, AgreesWithFp32OnRoomFramesTheCalibrationDidNotSee) {
  const std::string path = ostrel_test::package_dir() + GetParam().file;
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "the converted models are not in " << path;
  const std::string precision = GetParam().precision;
  if (precision == "bf16" && !bf16_available()) GTEST_SKIP() << "oneDNN runs no bf16 convolution on this processor";
  Engine& reduced = engine_of(precision);
  ostrel_test::TempDir dir;
  const std::string bytes = read_file(path);
  auto fp32 = fp32_engine().load(bytes, path);
  auto q = reduced.load(bytes, path);
  const auto& desc = fp32->description;
  const int height = static_cast<int>(desc.inputs[0].dims[1]), width = static_cast<int>(desc.inputs[0].dims[2]);
  const int64_t grid_w = desc.outputs[0].dims[2];
  auto frames = judging_frames();
  ASSERT_GE(frames.size(), 40u);
  // int8 against fp32; and, for scale, fp32 against fp32 on the picture
  // with every byte moved by -1, 0 or +1 (a camera's noise is larger).
  Agreement a, noise;
  for (const auto& f : frames)
    for (int turn : GetParam().turns) {
      cv::Mat turned = f;
      if (turn == 90) cv::rotate(f, turned, cv::ROTATE_90_CLOCKWISE);
      if (turn == 180) cv::rotate(f, turned, cv::ROTATE_180);
      if (turn == 270) cv::rotate(f, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      auto input = infer_test::fitted(turned, width, height);
      auto want = run(fp32_engine(), fp32, input, dir.path());
      compare_pose(want, run(reduced, q, input, dir.path()), grid_w, a);
      auto noisy = input;
      for (size_t k = 0; k < noisy.size(); ++k)
        noisy[k] = static_cast<uint8_t>(std::clamp(int{noisy[k]} + static_cast<int>((k * 2654435761u >> 13) % 3) - 1, 0, 255));
      compare_pose(want, run(fp32_engine(), fp32, noisy, dir.path()), grid_w, noise);
    }
  auto share = [](size_t n, size_t of) { return of ? 100.0 * static_cast<double>(n) / static_cast<double>(of) : 0.0; };
  auto report = [&](const char* what, const Agreement& r) {
    std::printf(
        "%s, %s, %zu runs: strongest cell moved for %zu of %zu keypoints (%.1f %%), for %zu of %zu scoring 0.5 or "
        "more in fp32 (%.1f %%); of those %zu more than 8 px away (%.1f %%, farthest %.1f px); output values off "
        "%.2f %%, more than one step %.2f %%, at most %d steps\n",
        GetParam().label, what, frames.size() * GetParam().turns.size(), r.moved, r.keypoints,
        share(r.moved, r.keypoints), r.confident_moved, r.confident, share(r.confident_moved, r.confident),
        r.confident_far, share(r.confident_far, r.confident), r.worst_px, share(r.values_off, r.values),
        share(r.values_over_one, r.values), r.worst_step);
  };
  report(precision.c_str(), a);
  report("fp32 on the picture +-1", noise);
  ASSERT_GT(a.confident, 100u);
  // The tolerance, from the measurements (docs/performance.md): a fault in
  // the arithmetic or the scales moves far more. It is not the acceptance
  // for choosing a precision: that is the replays, which neither passes.
  EXPECT_LE(share(a.confident_moved, a.confident), GetParam().moved_pct);
  EXPECT_LE(share(a.confident_far, a.confident), GetParam().far_pct);
}

// Measured: int8 moves 21 to 24 % of the confident keypoints to another
// cell and 6 to 7 % more than 8 px (7-bit weights, AVX2), 18 to 19 % and 5
// to 6 % (8-bit weights, VNNI); bf16 9 % and 2 %; a grey level of noise on
// the picture 3 to 4 % and under 1 %.
constexpr char kLandscape[] = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
constexpr char kPortrait[] = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
INSTANTIATE_TEST_SUITE_P(PackageModels, ReducedPrecisionPose,
                         ::testing::Values(PoseCase{kLandscape, {0, 180}, "LandscapeInt8", "int8", 30.0, 12.0},
                                           PoseCase{kPortrait, {90, 270}, "PortraitInt8", "int8", 30.0, 12.0},
                                           PoseCase{kLandscape, {0, 180}, "LandscapeBf16", "bf16", 15.0, 5.0},
                                           PoseCase{kPortrait, {90, 270}, "PortraitBf16", "bf16", 15.0, 5.0}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
