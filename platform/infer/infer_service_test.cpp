// The inference service against the converted models of the package and
// against broken model files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <torch/script.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/infer/infer.h"
#include "platform/infer/test_pictures.h"
#include "platform/log/cam_log.h"
#include "tests/support/test_support.h"

namespace {

// The "bodypix" prefix matters: model_path chooses the directory by it.
const char kLandscape[] = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
const char kPortrait[] = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
const char kMoveNet[] = "movenet_single_pose_thunder_ptq.tflite";
// A graph whose only node, the input, is also its output. It matches a `forward` that returns x,
// the usual body in these tests.
const char kPlainIdentity[] =
    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "x", "op": "Input", "index": 0}], "outputs": ["x"]})";

// An unlinked temporary file that is a descriptor and a shared mapping.
class TensorFile {
 public:
  // Makes a file of exactly the given size, filled with zeros by ftruncate. Tests fill inputs and
  // read outputs through the mapping, while the service is given only the descriptor.
  TensorFile(const std::string& dir, size_t size) : m_size(size) {
    std::string tmpl = dir + "/tensor-XXXXXX";
    // mkstemp writes the chosen name over the X's, so it needs the string's own buffer.
    m_fd = mkstemp(tmpl.data());
    if (m_fd < 0 || ftruncate(m_fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("tensor file");
    // The file lives on through the descriptor and the mapping, so nothing is left behind even if
    // a test stops early.
    unlink(tmpl.c_str());
    // The mapping has to be shared: with a private one, a picture copied in would not reach the
    // file that the service sees.
    m_data = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0));
    if (m_data == MAP_FAILED) throw std::runtime_error("tensor mapping");
  }
  ~TensorFile() {
    munmap(m_data, m_size);
    close(m_fd);
  }
  // A copy would unmap and close the same resources a second time.
  TensorFile(const TensorFile&) = delete;
  TensorFile& operator=(const TensorFile&) = delete;
  int fd() const { return m_fd; }
  uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  int m_fd = -1;
  size_t m_size;
  uint8_t* m_data = nullptr;
};

// The pose models at the analysis frame's own size; the single-person model.
std::string model_path(const char* name) {
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  const bool pose = std::string(name).rfind("bodypix", 0) == 0;
  return (pose ? ostrel_test::pose_models_dir("1280x720") : ostrel_test::package_dir()) + name;
}

// One missing or unreadable file is enough to skip the tests that need models.
bool have_models() {
  for (const char* n : {kLandscape, kPortrait, kMoveNet})
    if (access(model_path(n).c_str(), R_OK) != 0) return false;
  return true;
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in, and that
// must be the test body itself.
#define REQUIRE_MODELS()                                                                  \
  do {                                                                                    \
    if (!have_models()) {                                                                 \
      GTEST_SKIP() << "the converted models are not in " << ostrel_test::package_dir()   \
                   << " (run deps/steps/10-models.sh with BUILD set to this build)";     \
    }                                                                                     \
  } while (0)

// A picture scaled to fit into width x height, centred on mid grey, RGB.
std::vector<uint8_t> fitted_picture(const std::string& path, int width, int height) {
  cv::setNumThreads(0);  // no OpenCV worker threads: one test counts threads
  cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
  // imread reports a missing or unreadable picture by an empty image, not by an exception.
  if (img.empty()) throw std::runtime_error("cannot read " + path);
  // OpenCV reads pictures as BGR, while the models take RGB.
  cv::cvtColor(img, img, cv::COLOR_BGR2RGB);
  return infer_test::fitted(img, width, height);
}

#ifdef OSTREL_TEST_ONEDNN
// The same cases under a name of their own on the other engine.
#define InferTest InferOnednnTest
#endif

// Gives each test a temporary directory, a connection and one error slot. Since the service keeps
// a pending error, a test that expects a failure must clear m_error before it looks for the next
// one.
class InferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile goes in before inferConnect, because connecting starts the engine.
    auto p = ostrel_test::use_test_profile(m_dir.path());
    p.inference_threads = 2;  // a good neighbour among parallel tests
    p.inference_engine = OSTREL_TEST_ENGINE;  // each engine has a binary of these cases
    camplatform::set_device_profile(p);
    ASSERT_TRUE(inferConnect(&m_conn, &m_error)) << (m_error ? m_error->msg : "");
  }
  void TearDown() override {
    // An error left by the test is cleared first; otherwise it would hide the one a failing
    // disconnect reports.
    inferClearError(&m_error);
    // Null if connecting failed in SetUp, which leaves nothing to disconnect.
    if (m_conn) {
      EXPECT_TRUE(inferDisconnect(&m_conn, &m_error));
    }
    inferClearError(&m_error);
  }

  // Loads a file; the model or null with m_error set.
  inferModel* load(const std::string& path, inferConnection* conn = nullptr,
                   inferAccess access = INFER_ACCESS_PUBLIC) {
    // A file that cannot be opened gives -1, which is passed on so that the service itself reports
    // it.
    int fd = open(path.c_str(), O_RDONLY);
    // The path doubles as the model's name, so it shows up in error messages, where the broken
    // file test looks for it.
    inferModel* m = inferLoadModel(conn ? conn : m_conn, fd, INFER_CHIP_TFLITE_NPU, access, path.c_str(), nullptr,
                                   &m_error);
    // Closing at once also shows that a loaded model does not need its descriptor any more.
    if (fd >= 0) close(fd);
    return m;
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    std::string path = m_dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A TorchScript file with the given forward body and description.
  // A scripted model with its description and its plain graph form (for
  // the oneDNN engine; by default the identity, as `forward` usually is).
  std::string script_model(const std::string& name, const std::string& forward, const std::string& description,
                           const std::string& plain = kPlainIdentity, const std::string& blob = "") {
    // `forward` is TorchScript source, and the descriptions travel as extra files inside the saved
    // archive. An empty description or plain form leaves its entry out altogether, which is how
    // the cases without one are made.
    torch::jit::Module m("m");
    m.define(forward);
    std::ostringstream out;
    torch::jit::ExtraFilesMap extra;
    if (!description.empty()) extra["infer.json"] = description;
    if (!plain.empty()) {
      extra["dnn.json"] = plain;
      extra["dnn.bin"] = blob;
    }
    // Saved to memory first so that write_file can put it into the test's own directory.
    m.save(out, extra);
    return write_file(name, out.str());
  }

  // A model with its tensors bound to fresh files and a job.
  struct Bound {
    // The test sets the model from load() and then calls bind(), which fills the rest; release()
    // takes it down again.
    inferModel* model = nullptr;
    inferTensor** inputs = nullptr;
    inferTensor** outputs = nullptr;
    size_t nIn = 0, nOut = 0;
    // The tensors store only descriptor numbers, so these files must stay open as long as the job
    // is run.
    std::vector<std::unique_ptr<TensorFile>> inFiles, outFiles;
    inferJobRequest* job = nullptr;
  };

  // A failed ASSERT here ends only bind(), not the test that called it, so the job may still be
  // null afterwards.
  void bind(Bound& b) {
    b.inputs = inferCreateModelInputs(b.model, &b.nIn, &m_error);
    b.outputs = inferCreateModelOutputs(b.model, &b.nOut, &m_error);
    ASSERT_NE(b.inputs, nullptr);
    ASSERT_NE(b.outputs, nullptr);
    for (size_t i = 0; i < b.nIn; ++i) {
      size_t bytes = 0;
      ASSERT_TRUE(inferGetTensorByteSize(b.inputs[i], &bytes, &m_error));
      // Each file is exactly as large as its tensor, and the offset stays at its default of 0.
      b.inFiles.push_back(std::make_unique<TensorFile>(m_dir.path(), bytes));
      ASSERT_TRUE(inferSetTensorFd(b.inputs[i], b.inFiles.back()->fd(), &m_error));
    }
    for (size_t i = 0; i < b.nOut; ++i) {
      size_t bytes = 0;
      ASSERT_TRUE(inferGetTensorByteSize(b.outputs[i], &bytes, &m_error));
      b.outFiles.push_back(std::make_unique<TensorFile>(m_dir.path(), bytes));
      ASSERT_TRUE(inferSetTensorFd(b.outputs[i], b.outFiles.back()->fd(), &m_error));
    }
    // Comes last because a job takes over the descriptors its tensors have at this moment.
    b.job = inferCreateJobRequest(b.model, b.inputs, b.nIn, b.outputs, b.nOut, nullptr, &m_error);
    ASSERT_NE(b.job, nullptr) << (m_error ? m_error->msg : "");
  }

  // Copes with a partly filled Bound: the destroy calls accept null, and a test that has already
  // destroyed its model leaves b.model null, which skips the deletion.
  void release(Bound& b) {
    inferDestroyJobRequest(&b.job);
    inferDestroyTensors(&b.inputs, b.nIn);
    inferDestroyTensors(&b.outputs, b.nOut);
    if (b.model) {
      EXPECT_TRUE(inferDeleteModel(m_conn, b.model, &m_error));
      inferDestroyModel(&b.model);
    }
  }

  ostrel_test::TempDir m_dir{"infer"};
  inferConnection* m_conn = nullptr;
  inferError* m_error = nullptr;
};

// Asks for no error text; a missing tensor gives an empty list, which then differs from any
// expected shape.
std::vector<size_t> dims_of(const inferTensor* t) {
  const inferTensorDims* d = inferGetTensorDims(t, nullptr);
  return d ? std::vector<size_t>(d->dims, d->dims + d->len) : std::vector<size_t>{};
}

// The pose models: one uint8 RGB input, six uint8 outputs on the grid in
// the order and byte sizes the pose estimator binds.
TEST_F(InferTest, PoseModelsDescribeTheirTensors) {
  REQUIRE_MODELS();
  // The grid has one cell per 16 pixels plus one: 720 / 16 + 1 = 46 and 1280 / 16 + 1 = 81.
  struct Case {
    const char* file;
    size_t height, width, gridH, gridW;
  } cases[] = {{kLandscape, 720, 1280, 46, 81}, {kPortrait, 1280, 720, 81, 46}};
  const size_t channels[] = {17, 34, 64, 1, 24, 34};
  // Cells times channels at one byte each: 46 * 81 = 3726, and 3726 * 17 = 63342. Portrait has as
  // many cells, so one table serves both models.
  const size_t bytes[] = {63342, 126684, 238464, 3726, 89424, 126684};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    inferModel* m = load(model_path(c.file));
    // The text after << is evaluated only when the check fails, and load() has set m_error in that
    // case.
    ASSERT_NE(m, nullptr) << m_error->msg;
    size_t nIn = 0, nOut = 0;
    inferTensor** in = inferCreateModelInputs(m, &nIn, &m_error);
    inferTensor** out = inferCreateModelOutputs(m, &nOut, &m_error);
    ASSERT_EQ(nIn, 1u);
    ASSERT_EQ(nOut, 6u);
    EXPECT_EQ(in[1], nullptr);  // the arrays end with a null entry
    EXPECT_EQ(dims_of(in[0]), (std::vector<size_t>{1, c.height, c.width, 3}));
    EXPECT_EQ(inferGetTensorDataType(in[0], &m_error), INFER_TENSOR_DATA_TYPE_UINT8);
    EXPECT_EQ(inferGetTensorLayout(in[0], &m_error), INFER_TENSOR_LAYOUT_NHWC);
    // The three maps that are read declare how; the picture and the unused
    // maps hold plain bytes.
    struct Quantized {
      bool declared;
      float scale;
      int32_t zeroPoint;
    } quantized[] = {{true, 0.0817426294f, 210}, {true, 0.7368203402f, 142}, {true, 1.4407081604f, 123},
                     {false, 0, 0}, {false, 0, 0}, {false, 0, 0}};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(dims_of(out[i]), (std::vector<size_t>{1, c.gridH, c.gridW, channels[i]})) << "output " << i;
      size_t n = 0;
      ASSERT_TRUE(inferGetTensorByteSize(out[i], &n, &m_error));
      EXPECT_EQ(n, bytes[i]) << "output " << i;
      EXPECT_EQ(inferGetTensorDataType(out[i], &m_error), INFER_TENSOR_DATA_TYPE_UINT8);
      // Starting values that no case expects, so a call that succeeds without writing them would
      // be noticed.
      float scale = -1;
      int32_t zeroPoint = -1;
      EXPECT_EQ(inferGetTensorQuantization(out[i], &scale, &zeroPoint, &m_error), quantized[i].declared) << i;
      if (quantized[i].declared) {
        // Compared exactly, as the scale should arrive just as the model declares it.
        EXPECT_EQ(scale, quantized[i].scale) << "output " << i;
        EXPECT_EQ(zeroPoint, quantized[i].zeroPoint) << "output " << i;
      } else {
        ASSERT_NE(m_error, nullptr);
        EXPECT_EQ(m_error->code, INFER_ERROR_NOT_QUANTIZED);
        // Cleared in each round, or the next undeclared output would be judged by this old error.
        inferClearError(&m_error);
      }
    }
    float scale = 0;
    int32_t zeroPoint = 0;
    // The input picture declares no quantisation either, so this must fail as well.
    EXPECT_FALSE(inferGetTensorQuantization(in[0], &scale, &zeroPoint, &m_error));
    inferClearError(&m_error);
    inferDestroyTensors(&in, nIn);
    inferDestroyTensors(&out, nOut);
    // The destroy calls also reset the caller's pointer, which guards against using it again.
    EXPECT_EQ(in, nullptr);
    EXPECT_TRUE(inferDeleteModel(m_conn, m, &m_error));
    inferDestroyModel(&m);
    EXPECT_EQ(m, nullptr);
  }
}

// Every convolution of every converted model is oneDNN's own call: left to
// libtorch's choice, a 1 x 1 convolution on one compute thread takes its
// slow fallback at about half the speed.
TEST_F(InferTest, EveryConvolutionIsOneDnnsOwnCall) {
  REQUIRE_MODELS();
#ifdef OSTREL_TEST_ONEDNN
  // The TorchScript files, read by libtorch on this thread, which would
  // start libtorch's own threads here (the thread test counts them).
  GTEST_SKIP() << "a check of the torch engine's files";
#endif
  std::vector<std::string> files;
  for (const char* n : {kLandscape, kPortrait, kMoveNet}) {
    // The pose models exist twice, at the analysis frame's size and in the package directory, and
    // both are checked. For the single-person model the two paths are the same file.
    files.push_back(model_path(n));
    files.push_back(ostrel_test::package_dir() + n);
  }
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    torch::jit::Module m = torch::jit::load(file);
    int direct = 0, chosen = 0;
    // Walks the top level of the graph of `forward`; nodes inside nested blocks are not visited.
    for (const torch::jit::Node* node : m.get_method("forward").graph()->nodes()) {
      if (node->kind() == c10::Symbol::fromQualString("aten::mkldnn_convolution")) ++direct;
      // The two forms that leave the choice of implementation to libtorch.
      if (node->kind() == c10::Symbol::fromQualString("aten::_convolution") ||
          node->kind() == c10::Symbol::fromQualString("aten::conv2d"))
        ++chosen;
    }
    // Without this a graph in which no convolution was recognised would pass the next check for
    // nothing.
    EXPECT_GT(direct, 0);
    EXPECT_EQ(chosen, 0);
  }
}

// A pose job on a real picture writes every output into its file, at the
// start of the file whatever the descriptor's position, and a person's nose
// lies above the ankles.
TEST_F(InferTest, PoseJobWritesAllOutputsIntoTheMappings) {
  REQUIRE_MODELS();
  Bound b;
  b.model = load(model_path(kLandscape));
  ASSERT_NE(b.model, nullptr) << m_error->msg;
  bind(b);
  auto picture = fitted_picture(ostrel_test::testdata("stills/basketball1.png"), 1280, 720);
  // 1280 * 720 * 3 = 2764800 bytes, so the copy below fills the input exactly.
  ASSERT_EQ(picture.size(), b.inFiles[0]->size());
  std::memcpy(b.inFiles[0]->data(), picture.data(), picture.size());
  for (auto& f : b.outFiles) {
    // A pattern that is not zero, so that the outputs expected to be all zero prove they were
    // really written.
    std::memset(f->data(), 0xAB, f->size());
    // Moves the shared file position to the end; output written at the current position would land
    // behind the mapped bytes.
    lseek(f->fd(), 0, SEEK_END);
  }
  ASSERT_TRUE(inferRunJob(m_conn, b.job, &m_error)) << m_error->msg;

  for (size_t i = 3; i < 6; ++i)  // heads the public weights do not have
    EXPECT_TRUE(std::all_of(b.outFiles[i]->data(), b.outFiles[i]->data() + b.outFiles[i]->size(),
                            [](uint8_t v) { return v == 0; }))
        << "output " << i;
  // Strongest cell of a part: its row in pixels (cell * 16 + short offset),
  // the bytes read as the model declares.
  const uint8_t* heat = b.outFiles[0]->data();
  const uint8_t* off = b.outFiles[1]->data();
  float heatScale = 0, offScale = 0;
  int32_t heatZero = 0, offZero = 0;
  ASSERT_TRUE(inferGetTensorQuantization(b.outputs[0], &heatScale, &heatZero, &m_error));
  ASSERT_TRUE(inferGetTensorQuantization(b.outputs[1], &offScale, &offZero, &m_error));
  // Values are stored cell by cell, so a part's score is at cell * 17 + part. The sigmoid turns it
  // into 0 to 1: a byte of 222 with zero point 210 and scale 0.0817 gives 0.98, hence a score of
  // about 0.73.
  auto part_row = [&](int part, float* score) {
    int best = 0;
    // The strict comparison keeps the first of equally strong cells.
    for (int cell = 0; cell < 46 * 81; ++cell)
      if (heat[cell * 17 + part] > heat[best * 17 + part]) best = cell;
    *score = 1.0f / (1.0f + std::exp(-(heat[best * 17 + part] - heatZero) * heatScale));
    // Row offsets are the first 17 of the 34 channels. Cell 1000 lies in grid row 1000 / 81 = 12,
    // pixel row 192; an offset byte of 152 adds (152 - 142) * 0.7368, about 7.4 pixels.
    return (best / 81) * 16.0f + (off[best * 34 + part] - offZero) * offScale;
  };
  float nose_score = 0, ankle_score = 0;
  float nose = part_row(0, &nose_score);
  float ankle = part_row(15, &ankle_score);
  EXPECT_GT(nose_score, 0.5f);
  EXPECT_GT(ankle_score, 0.2f);
  // Rows count downwards, so the ankle must lie more than 100 pixels below the nose.
  EXPECT_LT(nose + 100, ankle);

  // The same picture again gives the same bytes.
  std::vector<uint8_t> first(b.outFiles[2]->data(), b.outFiles[2]->data() + b.outFiles[2]->size());
  // Wiped so that the comparison cannot succeed on bytes left from the first run.
  std::memset(b.outFiles[2]->data(), 0, b.outFiles[2]->size());
  ASSERT_TRUE(inferRunJob(m_conn, b.job, &m_error)) << m_error->msg;
  EXPECT_EQ(0, std::memcmp(first.data(), b.outFiles[2]->data(), first.size()));
  release(b);
}

// The single-person model: 17 (row, column, score) floats, 204 bytes, with
// an upright person's eyes above the shoulders, hips and ankles.
TEST_F(InferTest, SinglePersonModelFindsAnUprightPerson) {
  REQUIRE_MODELS();
  Bound b;
  b.model = load(model_path(kMoveNet));
  ASSERT_NE(b.model, nullptr) << m_error->msg;
  bind(b);
  ASSERT_EQ(b.nOut, 1u);
  // 17 points * 3 values * 4 bytes = 204.
  ASSERT_EQ(b.outFiles[0]->size(), 204u);
  EXPECT_EQ(inferGetTensorDataType(b.outputs[0], &m_error), INFER_TENSOR_DATA_TYPE_FLOAT32);
  float scale = 0;
  int32_t zeroPoint = 0;
  EXPECT_FALSE(inferGetTensorQuantization(b.outputs[0], &scale, &zeroPoint, &m_error));  // plain floats
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_NOT_QUANTIZED);
  inferClearError(&m_error);
  auto picture = fitted_picture(ostrel_test::testdata("stills/basketball2.png"), 256, 256);
  std::memcpy(b.inFiles[0]->data(), picture.data(), picture.size());
  ASSERT_TRUE(inferRunJob(m_conn, b.job, &m_error)) << m_error->msg;
  float k[17][3];
  // Copied out as floats; k has the same 204 bytes as the output.
  std::memcpy(k, b.outFiles[0]->data(), sizeof(k));
  std::vector<float> scores;
  for (auto& p : k) {
    // Rows and columns are fractions of the picture's height and width, not pixels.
    EXPECT_GE(p[0], 0.0f);
    EXPECT_LE(p[0], 1.0f);
    EXPECT_GE(p[1], 0.0f);
    EXPECT_LE(p[1], 1.0f);
    scores.push_back(p[2]);
  }
  // Puts the median of the 17 scores at index 8, so the next check asks that at least nine points
  // score above 0.3.
  std::nth_element(scores.begin(), scores.begin() + 8, scores.end());
  EXPECT_GT(scores[8], 0.3f);
  // Averages the left and right point of each pair, using the row only. Row 0 is the top, so a
  // smaller value is higher in the picture.
  float eyes = (k[1][0] + k[2][0]) / 2, shoulders = (k[5][0] + k[6][0]) / 2;
  float hips = (k[11][0] + k[12][0]) / 2, ankles = (k[15][0] + k[16][0]) / 2;
  EXPECT_LT(eyes, shoulders);
  EXPECT_LT(shoulders, hips);
  EXPECT_LT(hips, ankles);
  release(b);
}

// Files that are not usable models fail with a clear error and no crash.
TEST_F(InferTest, BrokenModelFilesAreRefused) {
  REQUIRE_MODELS();
  // The broken variants are cut or altered from a real model, so each differs from a good file in
  // one respect only.
  const std::string real = read_file(model_path(kMoveNet));
  std::string damaged = real;  // the middle of the file is weights
  // Flips a single bit and leaves the size as it was, so only a check of the content can notice
  // it.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
  const std::string identity = "def forward(self, x):\n    return x\n";
  // Left open on purpose: each case appends its own list of outputs and the closing brace.
  const std::string u8in =
      R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint8", "shape": [1, 4]}], "outputs": )";
  // A refusal must carry this code, and its message must contain this text as well as the file's
  // path.
  struct Case {
    const char* label;
    std::string path;
    int code;
    const char* text;
  } cases[] = {
      {"empty", write_file("empty.tflite", ""), INFER_ERROR_LOAD_MODEL, "is empty"},
      {"truncated", write_file("half.tflite", real.substr(0, real.size() / 2)), INFER_ERROR_LOAD_MODEL,
       "not a usable model file"},
      {"cut at the end", write_file("cut.tflite", real.substr(0, real.size() - 100)), INFER_ERROR_LOAD_MODEL,
       "not a usable model file"},
      {"a damaged weight", write_file("damaged.tflite", damaged), INFER_ERROR_LOAD_MODEL, "fails its checksum"},
      {"a picture", write_file("picture.tflite", read_file(ostrel_test::testdata("stills/basketball1.png"))),
       INFER_ERROR_LOAD_MODEL, "not a usable model file"},
      {"no description", script_model("plain.tflite", identity, ""), INFER_ERROR_LOAD_MODEL,
       "no tensor description"},
      {"description not JSON", script_model("badjson.tflite", identity, "{oops"), INFER_ERROR_LOAD_MODEL,
       "not JSON"},
      {"unknown element type",
       script_model("type.tflite", identity,
                    R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "uint16", "shape": [1]}],
                        "outputs": [{"name": "y", "dtype": "uint8", "shape": [1]}]})"),
       INFER_ERROR_LOAD_MODEL, "uint16"},
      {"output shape unlike declared",
       script_model("shape.tflite", identity, u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 5]}]})"),
       INFER_ERROR_MODEL_OUTPUT, "output 0 (y) is 1x4 uint8 but is declared 1x5 uint8"},
      {"output type unlike declared",
       script_model("dtype.tflite", identity, u8in + R"([{"name": "y", "dtype": "float32", "shape": [1, 4]}]})"),
       INFER_ERROR_MODEL_OUTPUT, "declared 1x4 float32"},
      {"fewer outputs than declared",
       script_model("count.tflite", identity,
                    u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 4]},
                               {"name": "z", "dtype": "uint8", "shape": [1, 4]}]})"),
       INFER_ERROR_MODEL_OUTPUT, "produces 1 outputs but declares 2"},
      {"does not run on its input",
       script_model("fails.tflite", "def forward(self, x):\n    return x.view(3)\n",
                    u8in + R"([{"name": "y", "dtype": "uint8", "shape": [3]}]})",
                    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "x", "op": "Input", "index": 0},
                        {"name": "y", "op": "Reshape", "inputs": ["x"], "shape": [3]}], "outputs": ["y"]})"),
       INFER_ERROR_LOAD_MODEL, "does not run on its declared inputs"},
#ifdef OSTREL_TEST_ONEDNN
      // What only the oneDNN engine reads: the plain graph form.
      {"no plain form", script_model("noplain.tflite", identity, u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 4]}]})", ""),
       INFER_ERROR_LOAD_MODEL, "has no plain graph form"},
      {"plain form of an unknown op",
       script_model("op.tflite", identity, u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 4]}]})",
                    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "x", "op": "Softmax"}], "outputs": ["x"]})"),
       INFER_ERROR_LOAD_MODEL, "plain graph form: layer x: op Softmax is not supported"},
      {"plain form reading a later layer",
       script_model("order.tflite", identity, u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 4]}]})",
                    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "y", "op": "Identity", "inputs": ["x"]},
                        {"name": "x", "op": "Input", "index": 0}], "outputs": ["y"]})"),
       INFER_ERROR_LOAD_MODEL, "reads x, which no earlier layer makes"},
      {"plain form weights outside the blob",
       script_model("blob.tflite", identity, u8in + R"([{"name": "y", "dtype": "uint8", "shape": [1, 4]}]})",
                    R"({"format": "ostrel-dnn-1", "nodes": [{"name": "w", "op": "Const", "dtype": "float32",
                        "shape": [4], "offset": 0}], "outputs": ["w"]})"),
       INFER_ERROR_LOAD_MODEL, "weights lie outside dnn.bin"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    inferModel* m = load(c.path);
    EXPECT_EQ(m, nullptr);
    ASSERT_NE(m_error, nullptr);
    EXPECT_EQ(m_error->code, c.code);
    EXPECT_NE(std::string(m_error->msg).find(c.text), std::string::npos) << m_error->msg;
    EXPECT_NE(std::string(m_error->msg).find(c.path), std::string::npos) << m_error->msg;
    // Needed for the next case, whose own error would otherwise not be stored.
    inferClearError(&m_error);
  }
  // A descriptor that is not open.
  EXPECT_EQ(inferLoadModel(m_conn, -1, INFER_CHIP_TFLITE_NPU, INFER_ACCESS_PUBLIC, "none", nullptr, &m_error),
            nullptr);
  // This last error may stay pending, since TearDown clears it.
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_LOAD_MODEL);
}

#ifdef OSTREL_TEST_ONEDNN
// The layers of the multi-person model's post-processing, each on a small
// input with the result worked out by hand: x is 1x2x3x1,
// [[-1, -5, -2], [-4, 0, -3]]; dnn.bin holds the float 9 at offset 0.
TEST_F(InferTest, PlainFormPostProcessingLayers) {
  // These nodes are put in front of the layers of each case, which refer to them by name.
  const std::string input = R"({"name": "x", "op": "Input", "index": 0})";
  const std::string nine = R"({"name": "nine", "op": "Const", "dtype": "float32", "shape": [], "offset": 0})";
  struct Case {
    const char* label;
    std::string layers;  // after x and nine; the last one is the output
    // The shape the model declares for y; its product must equal the number of values in want.
    std::vector<int> shape;
    // Two traces: x >= -2 holds for -1, -2 and 0, so the select gives -1, 9, -2, 9, 0, 9. The
    // slice starts at column 1 with stride 2 and would go on at column 3, which is past the end,
    // so only -5 and 0 remain.
    std::vector<float> want;
  } cases[] = {
      // max(x, -2) is [-1, -2, -2, -2, 0, -2]: of equal values the first;
      // values, then indices as floats.
      {"top 3 with a tie",
       R"({"name": "m", "op": "Maximum", "inputs": ["x", "minus2"]},
          {"name": "r", "op": "Reshape", "inputs": ["m"], "shape": [1, 6]},
          {"name": "t", "op": "TopK", "inputs": ["r"], "k": 3},
          {"name": "i", "op": "Cast", "inputs": ["t:1"], "to": "float32"},
          {"name": "y", "op": "Concat", "inputs": ["t", "i"], "axis": 1})",
       {1, 6}, {0, -1, -2, 4, 0, 1}},
      // A 1x2 window with SAME padding: the padding on the right only,
      // and it is no value (the last column keeps its negative maximum).
      {"max pooling", R"({"name": "y", "op": "MaxPool", "inputs": ["x"], "size": [1, 2], "stride": [1, 1],
                          "padding": "SAME"})",
       {1, 2, 3, 1}, {-1, -2, -2, 0, 0, -3}},
      {"select by a comparison, the scalar broadcast",
       R"({"name": "c", "op": "GreaterEqual", "inputs": ["x", "minus2"]},
          {"name": "y", "op": "Select", "inputs": ["c", "x", "nine"]})",
       {1, 2, 3, 1}, {-1, 9, -2, 9, 0, 9}},
      {"logical and of two comparisons, as floats",
       R"({"name": "a", "op": "Less", "inputs": ["x", "minus2"]},
          {"name": "b", "op": "Equal", "inputs": ["x", "x"]},
          {"name": "c", "op": "LogicalAnd", "inputs": ["a", "b"]},
          {"name": "y", "op": "Cast", "inputs": ["c"], "to": "float32"})",
       {1, 2, 3, 1}, {0, 1, 0, 1, 0, 1}},
      {"every second column from the second, a dimension added",
       R"({"name": "y", "op": "Slice", "inputs": ["x"], "begin": [0, 0, 1, 0], "end": [1, 2, 3, 1],
           "stride": [1, 1, 2, 1], "shape": [1, 2, 1, 1, 1]})",
       {1, 2, 1, 1, 1}, {-5, 0}},
      {"tiled along the columns", R"({"name": "y", "op": "Tile", "inputs": ["x"], "multiples": [1, 1, 2, 1]})",
       {1, 2, 6, 1}, {-1, -5, -2, -1, -5, -2, -4, 0, -3, -4, 0, -3}},
      {"sum of each row", R"({"name": "y", "op": "Sum", "inputs": ["x"], "axes": [2, -1], "keep_dims": false})",
       {1, 2}, {-8, -7}},
      {"maximum of all, dimensions kept",
       R"({"name": "y", "op": "Max", "inputs": ["x"], "axes": [1, 2], "keep_dims": true})", {1, 1, 1, 1}, {0}},
      {"clipped, its magnitude's reciprocal",
       R"({"name": "lo", "op": "Maximum", "inputs": ["x", "minus2"]},
          {"name": "hi", "op": "Minimum", "inputs": ["lo", "nine"]},
          {"name": "a", "op": "Abs", "inputs": ["hi"]},
          {"name": "y", "op": "Reciprocal", "inputs": ["a"]})",
       {1, 2, 3, 1}, {1, 0.5f, 0.5f, 0.5f, INFINITY, 0.5f}},
      {"exp", R"({"name": "y", "op": "Exp", "inputs": ["x"]})", {1, 2, 3, 1},
       {std::exp(-1.0f), std::exp(-5.0f), std::exp(-2.0f), std::exp(-4.0f), 1, std::exp(-3.0f)}},
  };
  // minus2 = 9 - 11.
  const std::string minus2 = R"({"name": "eleven", "op": "Const", "dtype": "float32", "shape": [], "offset": 64},
      {"name": "minus2", "op": "Sub", "inputs": ["nine", "eleven"]})";
  // Room for two floats, at bytes 0 to 3 and 64 to 67; the rest is filling. The positions must
  // agree with the offsets that nine and eleven declare.
  std::string blob(68, '\0');
  const float values[2] = {9.0f, 11.0f};
  std::memcpy(blob.data(), &values[0], 4);
  std::memcpy(blob.data() + 64, &values[1], 4);
  const float x[6] = {-1, -5, -2, -4, 0, -3};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string shape;
    // Joins the dimensions for the JSON text, for example "1, 2, 3, 1", with a separator before
    // all but the first.
    for (int d : c.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    const std::string desc =
        R"({"format": "ostrel-infer-1", "inputs": [{"name": "x", "dtype": "float32", "shape": [1, 2, 3, 1]}],
            "outputs": [{"name": "y", "dtype": "float32", "shape": [)" + shape + "]}]}";
    // A layer may read only layers that stand before it, so x, nine and minus2 come ahead of the
    // layers of the case.
    const std::string plain = R"({"format": "ostrel-dnn-1", "nodes": [)" + input + ", " + nine + ", " + minus2 + ", " +
                              c.layers + R"(], "outputs": ["y"]})";
    Bound b;
    // `forward` stays the identity in all cases. The expected values can come only from the plain
    // form, which is what this engine reads.
    b.model = load(script_model("layers" + std::to_string(k++) + ".tflite", "def forward(self, x):\n    return x\n",
                                desc, plain, blob));
    ASSERT_NE(b.model, nullptr) << m_error->msg;
    bind(b);
    std::memcpy(b.inFiles[0]->data(), x, sizeof x);
    ASSERT_TRUE(inferRunJob(m_conn, b.job, &m_error)) << m_error->msg;
    std::vector<float> got(c.want.size());
    // Checked before the copy, which takes its length from the file and writes into got.
    ASSERT_EQ(b.outFiles[0]->size(), got.size() * sizeof(float));
    std::memcpy(got.data(), b.outFiles[0]->data(), b.outFiles[0]->size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Infinity, from the reciprocal of 0, needs an exact comparison: the difference of two
      // infinities is not a number and would fail any tolerance.
      if (std::isinf(c.want[i])) EXPECT_EQ(got[i], c.want[i]) << "value " << i;
      else EXPECT_NEAR(got[i], c.want[i], 1e-6f) << "value " << i;
    }
    // Each case takes its model down before the next one is loaded.
    release(b);
  }
}
#endif

TEST_F(InferTest, ChipsOtherThanTheAcceleratorAreRefused) {
  REQUIRE_MODELS();
  // A good model behind an open descriptor, so that the chip is the only reason left for a
  // refusal.
  int fd = open(model_path(kMoveNet).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // 0 has a check and a message of its own, while 7 stands for any value the service does not
  // know; both give the same code.
  for (int chip : {static_cast<int>(INFER_CHIP_INVALID), 7}) {
    EXPECT_EQ(inferLoadModel(m_conn, fd, static_cast<inferChip>(chip), INFER_ACCESS_PUBLIC, "m", nullptr, &m_error),
              nullptr);
    ASSERT_NE(m_error, nullptr);
    EXPECT_EQ(m_error->code, INFER_ERROR_INVALID_CHIP);
    inferClearError(&m_error);
  }
  close(fd);
}

// Bindings that do not fit the model: refused when the job is made, or when
// it runs if a file changed since.
TEST_F(InferTest, BindingsThatDoNotFitAreRefused) {
  REQUIRE_MODELS();
  inferModel* pose = load(model_path(kLandscape));
  inferModel* portrait = load(model_path(kPortrait));
  ASSERT_NE(pose, nullptr);
  ASSERT_NE(portrait, nullptr);
  size_t nIn = 0, nOut = 0, nPin = 0, nPout = 0;
  inferTensor** in = inferCreateModelInputs(pose, &nIn, &m_error);
  inferTensor** out = inferCreateModelOutputs(pose, &nOut, &m_error);
  inferTensor** pin = inferCreateModelInputs(portrait, &nPin, &m_error);
  inferTensor** pout = inferCreateModelOutputs(portrait, &nPout, &m_error);
  // Both inputs take the same number of bytes, so only the shapes tell the portrait tensor from
  // the landscape one.
  TensorFile input(m_dir.path(), 1280 * 720 * 3);
  TensorFile portraitInput(m_dir.path(), 1280 * 720 * 3);
  std::vector<std::unique_ptr<TensorFile>> files;
  // The byte sizes of the six outputs in order, the same for both models.
  for (size_t size : {63342, 126684, 238464, 3726, 89424, 126684})
    files.push_back(std::make_unique<TensorFile>(m_dir.path(), size));
  // Far too small for output 2, which needs 238464 bytes.
  TensorFile small(m_dir.path(), 204);
  ASSERT_TRUE(inferSetTensorFd(in[0], input.fd(), &m_error));
  ASSERT_TRUE(inferSetTensorFd(pin[0], portraitInput.fd(), &m_error));
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(inferSetTensorFd(out[i], files[i]->fd(), &m_error));
    // The portrait outputs can share these files because no job is ever made with them.
    ASSERT_TRUE(inferSetTensorFd(pout[i], files[i]->fd(), &m_error));
  }

  // Tries to make a job on the landscape model and expects no job, the given code and a message
  // containing the text. The error is cleared at the end so that the next call starts fresh.
  auto expect_refused = [&](inferTensor** i, size_t ni, inferTensor** o, size_t no, int code, const char* text) {
    inferJobRequest* job = inferCreateJobRequest(pose, i, ni, o, no, nullptr, &m_error);
    EXPECT_EQ(job, nullptr);
    ASSERT_NE(m_error, nullptr);
    EXPECT_EQ(m_error->code, code);
    EXPECT_NE(std::string(m_error->msg).find(text), std::string::npos) << m_error->msg;
    inferClearError(&m_error);
    // Does nothing for the expected null, and releases the job if one was made after all.
    inferDestroyJobRequest(&job);
  };
  // Too few outputs, tensors of another model, a file of the wrong size,
  // a tensor without a descriptor.
  expect_refused(in, 1, out, 1, INFER_ERROR_INVALID_ARGUMENT, "the model has 6 outputs, the job gives 1");
  // One input is the right count, so the check goes on to the shapes and fails there.
  expect_refused(pin, 1, out, 6, INFER_ERROR_INVALID_ARGUMENT, "is given as 1x1280x720x3 uint8");
  ASSERT_TRUE(inferSetTensorFd(out[2], small.fd(), &m_error));
  expect_refused(in, 1, out, 6, INFER_ERROR_INVALID_FD, "output 2 (mid_offsets): the bound file holds 204 bytes");
  // Bound to its right file again, so the refusals that follow have a cause of their own.
  ASSERT_TRUE(inferSetTensorFd(out[2], files[2]->fd(), &m_error));
  size_t nFresh = 0;
  // New tensors have no descriptor until one is set.
  inferTensor** fresh = inferCreateModelOutputs(pose, &nFresh, &m_error);
  expect_refused(in, 1, fresh, nFresh, INFER_ERROR_INVALID_FD, "output 0 (heatmaps) has no file descriptor");
  inferDestroyTensors(&fresh, nFresh);
  // A refused descriptor leaves the earlier binding of out[0] in place, and the job made below
  // depends on that.
  EXPECT_FALSE(inferSetTensorFd(out[0], -1, &m_error));
  EXPECT_EQ(m_error->code, INFER_ERROR_INVALID_FD);
  inferClearError(&m_error);

  // A file shrunk after the job was made: the run fails and says why.
  inferJobRequest* job = inferCreateJobRequest(pose, in, nIn, out, nOut, nullptr, &m_error);
  ASSERT_NE(job, nullptr) << m_error->msg;
  // The job already exists, so only a check at the time of the run can notice that 100 bytes are
  // left of the 126684 needed.
  ASSERT_EQ(ftruncate(files[1]->fd(), 100), 0);
  EXPECT_FALSE(inferRunJob(m_conn, job, &m_error));
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_INVALID_FD);
  EXPECT_NE(std::string(m_error->msg).find("output 1 (short_offsets)"), std::string::npos) << m_error->msg;
  inferClearError(&m_error);

  inferDestroyJobRequest(&job);
  inferDestroyTensors(&in, nIn);
  inferDestroyTensors(&out, nOut);
  inferDestroyTensors(&pin, nPin);
  inferDestroyTensors(&pout, nPout);
  EXPECT_TRUE(inferDeleteModel(m_conn, pose, &m_error));
  EXPECT_TRUE(inferDeleteModel(m_conn, portrait, &m_error));
  inferDestroyModel(&pose);
  inferDestroyModel(&portrait);
}

// Models belong to the service: a deleted model runs no more jobs, a
// private one is seen only by its connection and goes with it.
TEST_F(InferTest, DeletedAndPrivateModelsRunNoJobs) {
  REQUIRE_MODELS();
  Bound b;
  b.model = load(model_path(kMoveNet), nullptr, INFER_ACCESS_PRIVATE);
  ASSERT_NE(b.model, nullptr);
  bind(b);
  inferConnection* other = nullptr;
  ASSERT_TRUE(inferConnect(&other, &m_error));
  // The job itself is sound; it is refused because the model is private and this connection is not
  // its owner.
  EXPECT_FALSE(inferRunJob(other, b.job, &m_error));
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_UNKNOWN_MODEL);
  inferClearError(&m_error);
  // Only the connection that loaded a model may delete it, and the refusal must leave it
  // registered.
  EXPECT_FALSE(inferDeleteModel(other, b.model, &m_error));
  inferClearError(&m_error);
  // Shows that the refused calls did the model no harm.
  EXPECT_TRUE(inferRunJob(m_conn, b.job, &m_error));

  EXPECT_TRUE(inferDeleteModel(m_conn, b.model, &m_error));
  // The handle and the job still hold the model in memory; the run fails because its id is no
  // longer registered.
  EXPECT_FALSE(inferRunJob(m_conn, b.job, &m_error));
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_UNKNOWN_MODEL);
  inferClearError(&m_error);
  // Deleting twice is an error, not a silent success.
  EXPECT_FALSE(inferDeleteModel(m_conn, b.model, &m_error));
  inferClearError(&m_error);
  // Only the handle is left to free. This also sets b.model to null, so release() below does not
  // try to delete the model again.
  inferDestroyModel(&b.model);

  // Disconnecting takes the connection's private models with it.
  inferModel* mine = load(model_path(kMoveNet), other, INFER_ACCESS_PRIVATE);
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(inferDisconnect(&other, &m_error));
  EXPECT_EQ(other, nullptr);
  size_t n = 0;
  // The handle outlives the registration, so its descriptions can still be read after the
  // disconnect.
  inferTensor** ins = inferCreateModelInputs(mine, &n, &m_error);
  inferTensor** outs = inferCreateModelOutputs(mine, &n, &m_error);
  // The tensors have no files, yet the error must name the unknown model, because the registration
  // is checked before the bindings.
  EXPECT_EQ(inferCreateJobRequest(mine, ins, 1, outs, 1, nullptr, &m_error), nullptr);
  ASSERT_NE(m_error, nullptr);
  EXPECT_EQ(m_error->code, INFER_ERROR_UNKNOWN_MODEL);
  inferDestroyTensors(&ins, 1);
  inferDestroyTensors(&outs, 1);
  inferDestroyModel(&mine);
  release(b);
}

// The service's threads (the worker and the threads it started) are batch
// work at a lower priority, so that spinning compute threads yield to the
// video threads and the main loop.
TEST_F(InferTest, ComputeThreadsGiveWayToTheRestOfTheProcess) {
  REQUIRE_MODELS();
  Bound b;
  b.model = load(model_path(kMoveNet));
  ASSERT_NE(b.model, nullptr);
  bind(b);
  // A run first, so that the compute threads have been started by the time they are counted.
  ASSERT_TRUE(inferRunJob(m_conn, b.job, &m_error));
  int mine = getpriority(PRIO_PROCESS, 0);
  std::string main_name;
  // A new thread inherits the name of the thread that starts it. Threads with this name other than
  // the main one would therefore have been started by the caller.
  std::getline(std::ifstream("/proc/self/comm"), main_name);
  int service_threads = 0, like_main = 0;
  // Linux lists each thread of the process here as a directory named by its thread id.
  DIR* dir = opendir("/proc/self/task");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    // Skips the entries "." and "..".
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == main_name) ++like_main;
    // The service's threads are recognised by the name "infer".
    if (name != "infer") continue;
    ++service_threads;
    pid_t tid = std::atoi(e->d_name);
    EXPECT_EQ(sched_getscheduler(tid), SCHED_BATCH) << "thread " << tid;
    // On Linux a thread id given here selects that one thread. The nice value must be at least 10
    // above the caller's, with 19 as the ceiling: 0 asks for 10, and 12 asks for 19.
    EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), std::min(19, mine + 10)) << "thread " << tid;
  }
  closedir(dir);
  EXPECT_GE(service_threads, 2);  // the worker and at least one compute thread
  // The caller's thread started no compute threads of its own (they would
  // carry its name and its scheduling).
  EXPECT_EQ(like_main, 1);
  // Thread id 0 means the calling thread, whose normal scheduling the service must not change.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // the caller is left alone
  release(b);
}

// Needs no model files, as all the calls fail on their arguments.
TEST_F(InferTest, ErrorsAreKeptUntilCleared) {
  // The connection is valid here, so the missing job is what gets reported.
  EXPECT_FALSE(inferRunJob(m_conn, nullptr, &m_error));
  ASSERT_NE(m_error, nullptr);
  const inferError* first = m_error;
  // Alone this call would report INFER_ERROR_CONNECTION, so finding the earlier code below shows
  // that the first error was kept.
  EXPECT_FALSE(inferRunJob(nullptr, nullptr, &m_error));
  EXPECT_EQ(m_error, first);  // the pending error is not replaced
  EXPECT_EQ(m_error->code, INFER_ERROR_INVALID_ARGUMENT);
  inferClearError(&m_error);
  EXPECT_EQ(m_error, nullptr);
  // Clearing with nothing pending, or without an error slot at all, must do nothing.
  inferClearError(&m_error);
  inferClearError(nullptr);
  EXPECT_FALSE(inferRunJob(nullptr, nullptr, nullptr));  // no error wanted
}

}  // namespace
