// The model session under the estimator and the validator: models whose
// description lacks or contradicts the quantisation the estimator reads,
// a model read with the quantisation it declares, and sessions that leave
// nothing behind however often they are made and whichever step fails.
#include "pose/model_session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <torch/script.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "app/state/app_state.h"
#include "platform/device/device_profile.h"
#include "platform/log/cam_log.h"
#include "pose/bodypix_pose_estimator.h"
#include "pose/validator.h"
#include "tests/support/test_support.h"
#include "video/VideoStreamSource.h"

namespace {

const std::string kMovenet = "movenet_single_pose_thunder_ptq.tflite";
const std::string kLandscape = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";

// A pose model of a 64 x 32 input (grid 5 x 3) whose six maps hold one byte
// each: heatmaps 212, short offsets 116, mid offsets 100, the rest 0 (the
// maps take the input's element type, uint8).
const char kTinyPoseForward[] = R"(
def forward(self, x):
    h = x.new_full([1, 3, 5, 17], 212)
    s = x.new_full([1, 3, 5, 34], 116)
    m = x.new_full([1, 3, 5, 64], 100)
    z1 = x.new_zeros([1, 3, 5, 1])
    z2 = x.new_zeros([1, 3, 5, 24])
    z3 = x.new_zeros([1, 3, 5, 34])
    return (h, s, m, z1, z2, z3)
)";

// The tiny model's description, with the given "quantization" members of
// the heatmaps, short and mid offsets ("" for none).
std::string tinyPoseDescription(const std::string& heat, const std::string& shortOffsets, const std::string& mid) {
  auto output = [](const char* name, int channels, const std::string& q) {
    return std::string(R"({"name": ")") + name + R"(", "dtype": "uint8", "shape": [1, 3, 5, )" +
           std::to_string(channels) + "]" + (q.empty() ? "" : ", \"quantization\": " + q) + "}";
  };
  return std::string(R"({"format": "ostrel-infer-1",
    "inputs": [{"name": "image", "dtype": "uint8", "shape": [1, 32, 64, 3], "layout": "NHWC"}],
    "outputs": [)") +
         output("heatmaps", 17, heat) + ", " + output("short_offsets", 34, shortOffsets) + ", " +
         output("mid_offsets", 64, mid) + ", " + output("segments", 1, "") + ", " + output("part_heatmaps", 24, "") +
         ", " + output("long_offsets", 34, "") + "]}";
}

// The quantisation the estimator reads the maps with.
const std::string kHeatQ = R"({"scale": 0.0817426294, "zero_point": 210})";
const std::string kShortQ = R"({"scale": 0.7368203402, "zero_point": 142})";
const std::string kMidQ = R"({"scale": 1.4407081604, "zero_point": 123})";

class ModelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = ostrel_test::use_test_profile(dir.path());
    // The models below are TorchScript made here, without the plain graph
    // form the oneDNN engine reads.
    profile.inference_engine = "torch";
    camplatform::set_device_profile(profile);
    g_InitialParams.l_InferChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.l_validatorChipType = INFER_CHIP_TFLITE_NPU;
    g_InitialParams.s_validatorModelFileName = kMovenet;
  }

  // A TorchScript file with the given forward and description.
  std::string scriptModel(const std::string& name, const std::string& forward, const std::string& description) {
    torch::jit::Module m("m");
    m.define(forward);
    std::ostringstream out;
    torch::jit::ExtraFilesMap extra{{"infer.json", description}};
    m.save(out, extra);
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << out.str();
    return path;
  }

  // The estimator's error for a model, or "" when it loads.
  static std::string constructionError(const std::string& path) {
    try {
      BodypixPoseEstimator e(path);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  ostrel_test::TempDir dir{"pose-session"};
};

TEST_F(ModelSessionTest, AModelDeclaringTheEstimatorsQuantisationIsReadWithIt) {
  BodypixPoseEstimator e(scriptModel("tiny.tflite", kTinyPoseForward, tinyPoseDescription(kHeatQ, kShortQ, kMidQ)));
  EXPECT_EQ(e.gridWidth(), 5);
  EXPECT_EQ(e.gridHeight(), 3);
  ConstantStreamSource grey(128);
  ASSERT_TRUE(e.runModel(grey, 0));
  // (212 - 210) logits; offsets in cells: (116 - 142) px / 16 and
  // (100 - 123) px / 16, each times its scale.
  EXPECT_FLOAT_EQ(e.dequantizedHeatmaps()[0], 2 * 0.0817426294f);
  EXPECT_FLOAT_EQ(e.dequantizedHeatmaps()[3 * 5 * 17 - 1], 2 * 0.0817426294f);
  EXPECT_FLOAT_EQ(e.dequantizedShortOffsets()[0], -26 * 0.7368203402f / 16);
  EXPECT_FLOAT_EQ(e.dequantizedMidOffsets()[3 * 5 * 64 - 1], -23 * 1.4407081604f / 16);
}

// A pose model whose maps do not say how to read them, or say it in a way
// its values cannot have, is refused at load with an error that names the
// model and the output: its poses would be wrong without a word.
TEST_F(ModelSessionTest, ModelsLackingOrContradictingTheQuantisationAreRefused) {
  struct Case {
    const char* what;
    std::string heat, shortOffsets, mid;
    std::string text;
  } cases[] = {
      {"no quantisation at all (a model described before quantisations were)", "", "", "",
       "output 0 (Output Heatmaps): tensor heatmaps declares no quantisation, so its values cannot be read"},
      {"short offsets without", kHeatQ, "", kMidQ, "output 1 (Output Short Offsets): tensor short_offsets declares no"},
      {"mid offsets without", kHeatQ, kShortQ, "", "output 2 (Output Mid Offsets): tensor mid_offsets declares no"},
      {"a zero point no uint8 has", R"({"scale": 0.5, "zero_point": 256})", kShortQ, kMidQ,
       "outputs[0]: the quantisation zero point 256 is outside 0..255 (uint8)"},
      {"a scale of 0", kHeatQ, R"({"scale": 0, "zero_point": 100})", kMidQ,
       "outputs[1]: the quantisation scale must be a finite number above 0"},
      {"a negative scale", kHeatQ, kShortQ, R"({"scale": -0.25, "zero_point": 90})",
       "outputs[2]: the quantisation scale must be a finite number above 0"},
      {"a scale beyond float", R"({"scale": 1e40, "zero_point": 200})", kShortQ, kMidQ,
       "outputs[0]: the quantisation scale must be a finite number above 0"},
      {"a zero point that is no integer", R"({"scale": 0.5, "zero_point": 200.5})", kShortQ, kMidQ,
       "outputs[0]: the quantisation zero point must be an integer"},
      {"a zero point left out", R"({"scale": 0.5})", kShortQ, kMidQ, "\"quantization\" has no \"zero_point\""},
      {"heatmaps of another scale", R"({"scale": 0.5, "zero_point": 210})", kShortQ, kMidQ,
       "output 0 (Output Heatmaps) is quantised with scale 0.5, zero point 210; the estimator reads scale 0.081742629, zero point 210"},
      {"short offsets of another zero point", kHeatQ, R"({"scale": 0.7368203402, "zero_point": 128})", kMidQ,
       "output 1 (Output Short Offsets) is quantised with scale 0.73682034, zero point 128; the estimator reads scale 0.73682034, zero point 142"},
      {"mid offsets of another scale", kHeatQ, kShortQ, R"({"scale": 1.45, "zero_point": 123})",
       "output 2 (Output Mid Offsets) is quantised with scale 1.45, zero point 123; the estimator reads scale 1.4407082, zero point 123"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        scriptModel("q" + std::to_string(n++) + ".tflite", kTinyPoseForward, tinyPoseDescription(c.heat, c.shortOffsets, c.mid));
    camplatform::log_capture_start();
    const std::string error = constructionError(path);
    EXPECT_EQ(error.rfind("BodypixPoseEstimator::BodypixPoseEstimator error:", 0), 0u) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_TRUE(camplatform::log_contains(LOG_ERR, error));
    camplatform::log_capture_stop();
  }
  // A quantisation on a tensor of floats contradicts it: the service
  // refuses the description.
  const std::string floats = scriptModel(
      "floats.tflite", "def forward(self, x):\n    return x\n",
      R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 4]}],
          "outputs": [{"name": "y", "dtype": "float32", "shape": [1, 4], "quantization": {"scale": 1, "zero_point": 0}}]})");
  EXPECT_NE(constructionError(floats).find("a \"quantization\" is only for integer tensors, not float32"),
            std::string::npos);
}

// What a process holds of a session: open descriptors, mappings of tensor
// files, and models the service has loaded but not yet unloaded.
struct Held {
  int fds = 0;
  int tensorMappings = 0;

  static Held now() {
    Held h;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++h.fds;
      closedir(d);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      for (const char* t : {"/tmp/infer.", "/tmp/validator.", "/tmp/crop."})
        if (line.find(t) != std::string::npos) ++h.tensorMappings;
    return h;
  }
};

// Models loaded minus models unloaded, by name, in the captured log.
std::map<std::string, int> modelsStillLoaded() {
  std::map<std::string, int> loaded;
  const std::string load = "infer: loaded model ", unload = "infer: unloaded model ";
  for (const auto& line : camplatform::log_captured()) {
    if (line.text.rfind(load, 0) == 0) ++loaded[line.text.substr(load.size(), line.text.find(" (") - load.size())];
    if (line.text.rfind(unload, 0) == 0) --loaded[line.text.substr(unload.size())];
  }
  for (auto it = loaded.begin(); it != loaded.end();) it = it->second == 0 ? loaded.erase(it) : std::next(it);
  return loaded;
}

TEST_F(ModelSessionTest, RepeatedSessionsLeaveNothingBehind) {
  ASSERT_TRUE(ostrel_test::models_installed());
  const std::string tiny = scriptModel("tiny.tflite", kTinyPoseForward, tinyPoseDescription(kHeatQ, kShortQ, kMidQ));
  const std::string unquantised = scriptModel("plain.tflite", kTinyPoseForward, tinyPoseDescription("", "", ""));
  // A grid that is not the input's at stride 16: refused by the estimator's
  // own checks, after the session has made its tensors.
  std::string wrongGrid = tinyPoseDescription(kHeatQ, kShortQ, kMidQ);
  for (size_t at; (at = wrongGrid.find("[1, 3, 5, ")) != std::string::npos;) wrongGrid.replace(at, 10, "[1, 3, 4, ");
  std::string forward = kTinyPoseForward;
  for (size_t at; (at = forward.find("[1, 3, 5, ")) != std::string::npos;) forward.replace(at, 10, "[1, 3, 4, ");
  const std::string grid = scriptModel("grid.tflite", forward, wrongGrid);
  ConstantStreamSource grey(128);

  // Each way a session is made and let go: whole and run, or failing at the
  // tensor checks, the estimator's checks, the load, or the validator's
  // output count; a validator made twice without a release in between.
  auto cycle = [&] {
    {
      BodypixPoseEstimator e(tiny);
      EXPECT_TRUE(e.runModel(grey, 0));
    }
    EXPECT_NE(constructionError(unquantised), "");
    EXPECT_NE(constructionError(grid), "");
    EXPECT_NE(constructionError(ostrel_test::package_dir() + kMovenet), "");  // 1 output, not 6
    EXPECT_NE(constructionError(dir.file("missing.tflite")), "");
    Validator v;
    EXPECT_TRUE(v.init(g_app_name, 0, &grey));
    EXPECT_TRUE(v.init(g_app_name, 0, &grey));
    v.release();
    g_InitialParams.s_validatorModelFileName = kLandscape;
    EXPECT_FALSE(v.init(g_app_name, 0, &grey));
    g_InitialParams.s_validatorModelFileName = kMovenet;
  };
  camplatform::log_capture_start();
  cycle();  // the first brings the service and its threads up
  const Held before = Held::now();
  for (int i = 0; i < 3; ++i) cycle();
  const Held after = Held::now();
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.tensorMappings, 0);
  EXPECT_EQ(modelsStillLoaded(), (std::map<std::string, int>{}));
  EXPECT_FALSE(camplatform::log_contains(LOG_ERR, "Failed to delete"));
  EXPECT_FALSE(camplatform::log_contains(LOG_ERR, "Failed to disconnect"));
  camplatform::log_capture_stop();
}

// The validator takes the picture size its model takes, read from the
// model's input tensor; a model of other tensors is refused at load with
// the reason.
TEST_F(ModelSessionTest, ValidatorTakesItsPictureSizeFromTheModel) {
  struct Case {
    const char* what;
    const char* input;  // the description's input shape
    int width, height;  // 0: refused
    const char* log;    // an error line of the refusal
  } cases[] = {
      {"a wide picture", "[1, 96, 160, 3]", 160, 96, nullptr},
      {"four channels", "[1, 96, 160, 4]", 0, 0, "input 0 (validator input) is 1x96x160x4 uint8"},
      {"too small to see a person", "[1, 8, 8, 3]", 0, 0, "takes 8x8 pictures, outside 32..4096"},
  };
  camplatform::DeviceProfile profile = ostrel_test::use_test_profile(dir.path());
  profile.package_dir = dir.path() + "/";
  profile.inference_engine = "torch";  // TorchScript models made here, as in SetUp
  camplatform::set_device_profile(profile);
  ConstantStreamSource grey(128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string description = std::string(R"({"format": "ostrel-infer-1",
      "inputs": [{"name": "image", "dtype": "uint8", "shape": )") + c.input + R"(, "layout": "NHWC"}],
      "outputs": [{"name": "keypoints", "dtype": "float32", "shape": [1, 1, 17, 3], "layout": "UNSPECIFIED"}]})";
    scriptModel("validator.tflite", "def forward(self, x):\n    return torch.zeros([1, 1, 17, 3])\n", description);
    g_InitialParams.s_validatorModelFileName = "validator.tflite";
    Validator v;
    camplatform::log_capture_start();
    EXPECT_EQ(v.init(g_app_name, 0, &grey), c.width != 0);
    if (c.width) {
      EXPECT_EQ(v.modelWidth(), c.width);
      EXPECT_EQ(v.modelHeight(), c.height);
    } else {
      EXPECT_TRUE(camplatform::log_contains(LOG_ERR, c.log));
    }
    camplatform::log_capture_stop();
  }
}

TEST_F(ModelSessionTest, TheShippedValidatorTakes256By256) {
  ASSERT_TRUE(ostrel_test::models_installed());
  ConstantStreamSource grey(128);
  Validator v;
  ASSERT_TRUE(v.init(g_app_name, 0, &grey));
  EXPECT_EQ(v.modelWidth(), 256);
  EXPECT_EQ(v.modelHeight(), 256);
}

}  // namespace
