/*
 * Prepares a quantised pose model once and then turns each camera frame into skeletons.
 * Construction goes through load, which checks the model's input size, output grid and
 * quantisation before it sizes the buffers and creates the job. Each runModel then fills the input
 * tensor, runs the job, dequantises three of the six outputs, decodes them and maps the points
 * back to the unturned frame. The getters read the member arrays that the last successful run left
 * behind, so they have nothing to give before one. Estimators share one scaled copy of the frame,
 * which ties runModel to a single thread.
 */
#include "pose/bodypix_pose_estimator.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <stdexcept>

#include <libyuv/scale_rgb.h>

#include "app/state/app_state.h"
#include "platform/clock/cam_clock.h"
#include "pose/tensor_log.h"
#include "pose/posenet_decoder.h"
#include "video/VideoStreamSource.h"

// A value of 210 becomes logit 0, 255 becomes 45 * 0.0817426 = 3.68 and 0 becomes -17.17.
const Dequantizer heatmapDequantizer(210, 0.0817426294f, 1.0f);
const Dequantizer shortOffsetDequantizer(142, 0.7368203402f, BodypixPoseEstimator::kOffsetExtraScale);
const Dequantizer midOffsetDequantizer(123, 1.4407081604f, BodypixPoseEstimator::kOffsetExtraScale);

// The leading :: is needed: an unqualified AllEdges would be looked up in the class first and bind
// the reference to itself.
const EdgeSpecificationVector& BodypixPoseEstimator::AllEdges = ::AllEdges;

std::unique_ptr<BodypixPoseEstimator> g_bodypixPoseEstimatorNS;
std::unique_ptr<BodypixPoseEstimator> g_bodypixPoseEstimatorEW;

namespace {

constexpr const char* kErrorPrefix = "BodypixPoseEstimator::BodypixPoseEstimator error:";
// Lower than the default pose threshold of 0.1, which runModel applies to the decoded scores
// afterwards through countPoses.
constexpr float kDecoderScoreThreshold = 0.01f;
constexpr int kRefinementSteps = 5;
// The last frame scaled for a model smaller than the frame, shared by the
// estimators (all runs are made on the main loop's thread).
struct ScaledFrame {
  uint64_t generation = 0;  // of the source it was read from; 0: none
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Built on the first call and then the same object for every estimator, which is how one run can
// reuse the pixels another has scaled.
ScaledFrame& scaledFrame() {
  static ScaledFrame frame;
  return frame;
}

constexpr const char* kInputLabel = "Input Image";
constexpr const char* kInputFile = "/tmp/infer.in0-XXXXXX";

// The six outputs in the model's order: channels, the name the tensor is
// bound with, its file, and whether the estimator reads its values (those
// three must declare their quantisation).
struct OutputSpec {
  size_t channels;
  const char* label;
  const char* fileTemplate;
  bool read;
};
// The position in this table is the tensor index and also the value of the Output enum, so the two
// must be changed together. The channel counts here also size the dequantised buffers.
constexpr OutputSpec kOutputs[] = {
    {17, "Output Heatmaps", "/tmp/infer.out0-XXXXXX", true},
    {34, "Output Short Offsets", "/tmp/infer.out1-XXXXXX", true},
    {64, "Output Mid Offsets", "/tmp/infer.out2-XXXXXX", true},
    {1, "Output Segments", "/tmp/infer.out3-XXXXXX", false},
    {24, "Output Part Heatmaps", "/tmp/infer.out4-XXXXXX", false},
    {34, "Output Long Offsets", "/tmp/infer.out5-XXXXXX", false},
};

}  // namespace

// The message goes through "%s" so that a percent sign in a model path is not taken as a format.
// The session is released before the throw, so callers must have finished reading m_session when
// they call this.
void BodypixPoseEstimator::fail(const std::string& text) {
  const std::string message = kErrorPrefix + text;
  syslog(LOG_ERR, "%s", message.c_str());
  release();
  throw std::runtime_error(message);
}

// Turns the step at which the session failed into a readable message. The cases need no break
// because each ends in a throw, either its own or that of the noreturn overload for strings.
void BodypixPoseEstimator::fail(const ModelSessionError& e) {
  using Step = ModelSessionError::Step;
  const std::string what = e.what();
  const std::string model = "Model " + m_modelFilepath;
  switch (e.step()) {
    case Step::Connect:
      fail("Failed to create infer connection. " + what);
    case Step::OpenFile:
      fail("Failed to open model file " + m_modelFilepath + ". " + what);
    case Step::Load:
      fail("Failed to load model " + m_modelFilepath + ". " + what);
    case Step::CreateInputs:
      fail("Failed to create model input tensor array. " + what);
    case Step::CreateOutputs:
      fail("Failed to create model output tensor array. " + what);
    // The counts are read from the session while the argument is being built, which is before fail
    // releases it.
    case Step::InputCount:
    case Step::OutputCount:
      // The tensors are bound by position: one picture in, six maps out.
      fail(model + " has " + std::to_string(m_session->numInputs()) + " inputs and " +
           std::to_string(m_session->numOutputs()) + " outputs, expected 1 and 6");
    case Step::TensorShape:
      if (e.input()) fail(model + " input is not a 1 x height x width x 3 picture (" + what + ")");
      fail(model + " output " + std::to_string(e.index()) + " is not a 1 x grid x " +
           std::to_string(kOutputs[e.index()].channels) + " map (" + what + ")");
    case Step::Quantization:
      fail(model + " " + what);
    case Step::CreateFile:
      fail("Failed to create tensor file. " + what);
    // Logs and throws on its own because this message goes out without kErrorPrefix, which fail
    // would put in front.
    case Step::Bind: {
      const std::string message = std::string("Failed to set tensor file descriptor for ") +
                                  (e.input() ? kInputLabel : kOutputs[e.index()].label) + ". " + what;
      syslog(LOG_ERR, "%s", message.c_str());
      release();
      throw std::runtime_error(message);
    }
    case Step::CreateJob:
      fail("Failed to create infer job request. " + what);
  }
  // Catches any step without a case above, so that this noreturn function cannot run off its end.
  fail(what);
}

// Only session errors are translated here. The checks inside load call fail themselves, and their
// std::runtime_error passes this handler already logged.
BodypixPoseEstimator::BodypixPoseEstimator(std::string modelFilepath) : m_modelFilepath(std::move(modelFilepath)) {
  try {
    load();
  } catch (const ModelSessionError& e) {
    fail(e);
  }
  syslog(LOG_INFO, "Model loaded successfully");
}

void BodypixPoseEstimator::load() {
  m_session = std::make_unique<ModelSession>("infer model");
  ModelSession& session = *m_session;
  session.connect();
  session.openModelFile(m_modelFilepath);
  session.load(g_InitialParams.l_InferChipType, m_modelFilepath);

  // Height and width are given as 0 here, and the real sizes are read back from the session below.
  // Batch size and channels are fixed.
  std::vector<TensorSpec> outputs;
  for (const OutputSpec& o : kOutputs)
    outputs.push_back(TensorSpec{o.label, o.fileTemplate, INFER_TENSOR_DATA_TYPE_UINT8, {1, 0, 0, o.channels}, 0, o.read});
  session.createTensors({TensorSpec{kInputLabel, kInputFile, INFER_TENSOR_DATA_TYPE_UINT8, {1, 0, 0, 3}, 0, false}},
                        std::move(outputs));

  const std::vector<size_t> input = session.inputDims(0);
  // Checked before the casts to int, which could otherwise cut a huge size_t down to a plausible
  // small number.
  if (input[1] > 8192 || input[2] > 8192) fail("Model " + m_modelFilepath + " input is not a 1 x height x width x 3 picture");
  m_modelWidth = static_cast<int>(input[2]);
  m_modelHeight = static_cast<int>(input[1]);
  // A square input counts as landscape and gets the 1280 x 720 frame.
  const bool landscape = m_modelWidth >= m_modelHeight;
  m_frameWidth = landscape ? kFrameLongSide : kFrameShortSide;
  m_frameHeight = landscape ? kFrameShortSide : kFrameLongSide;
  // Frames are only ever copied or scaled down to the input, so neither side of the model may
  // exceed the matching side of the frame.
  if (m_modelWidth > m_frameWidth || m_modelHeight > m_frameHeight)
    fail("Model " + m_modelFilepath + " input " + std::to_string(m_modelWidth) + "x" + std::to_string(m_modelHeight) +
         " is larger than the analysis frame");

  // Every output is the same grid of cells; its size comes from the model.
  const std::vector<size_t> grid = session.outputDims(kHeatmaps);
  m_gridHeight = static_cast<int>(grid[1]);
  m_gridWidth = static_cast<int>(grid[2]);
  // Starts at 1 because output 0, the heatmaps, supplied the grid the others are compared with.
  // The decoder is given a single grid size for all maps.
  for (int i = 1; i < kNumOutputs; ++i) {
    const std::vector<size_t> od = session.outputDims(i);
    if (od[1] != grid[1] || od[2] != grid[2])
      fail("Model " + m_modelFilepath + " output " + std::to_string(i) + " is not a 1 x grid x " +
           std::to_string(kOutputs[i].channels) + " map");
  }
  // Grid cell (row, column) times the stride is a pixel of the input.
  if (m_gridWidth != m_modelWidth / kOutputStride + 1 || m_gridHeight != m_modelHeight / kOutputStride + 1)
    fail("Model " + m_modelFilepath + " grid " + std::to_string(m_gridWidth) + "x" + std::to_string(m_gridHeight) +
         " does not match its input at stride 16");
  syslog(LOG_INFO, "BodypixPoseEstimator::BodypixPoseEstimator: model size %dx%d, grid %dx%d, frame %dx%d",
         m_modelWidth, m_modelHeight, m_gridWidth, m_gridHeight, m_frameWidth, m_frameHeight);

  // The maps must be quantised as the decoder reads them: heatmaps in
  // logits, offsets in pixels of the input (read as grid cells).
  auto check = [&](Output output, const Dequantizer& reads, float extraScale) {
    const TensorQuantization q = session.outputQuantization(output);
    const float scale = reads._scale / extraScale;
    if (q.zeroPoint != reads._zeroPoint || !(std::fabs(q.scale - scale) <= 1e-6f * scale)) {
      char text[256];
      std::snprintf(text, sizeof text, "is quantised with scale %.8g, zero point %d; the estimator reads scale %.8g, zero point %d",
                    static_cast<double>(q.scale), q.zeroPoint, static_cast<double>(scale), reads._zeroPoint);
      fail("Model " + m_modelFilepath + " output " + std::to_string(output) + " (" + kOutputs[output].label + ") " + text);
    }
  };
  check(kHeatmaps, heatmapDequantizer, 1.0f);
  check(kShortOffsets, shortOffsetDequantizer, kOffsetExtraScale);
  check(kMidOffsets, midOffsetDequantizer, kOffsetExtraScale);

  // These sizes are later the element counts for dequantize, so they must match the output
  // tensors. A 1280 x 720 model has 81 * 46 = 3726 cells, hence 3726 * 17 = 63342 heatmap values.
  const size_t cells = static_cast<size_t>(m_gridWidth) * m_gridHeight;
  m_BodypixOutputHeatmapsDequantized.assign(cells * kOutputs[kHeatmaps].channels, 0.0f);
  m_BodypixOutputShortOffsetsDequantized.assign(cells * kOutputs[kShortOffsets].channels, 0.0f);
  m_BodypixOutputMidOffsetsDequantized.assign(cells * kOutputs[kMidOffsets].channels, 0.0f);
  m_scalesFrame = m_modelWidth != m_frameWidth || m_modelHeight != m_frameHeight;

  // Left to the end so that a model refused by the checks above gets neither bound files nor a
  // job.
  session.bindFiles();
  session.createJob();
}

BodypixPoseEstimator::~BodypixPoseEstimator() { release(); }

// Harmless when repeated, since resetting an empty unique_ptr does nothing. It is called only on
// failed construction and destruction, so the other methods can use m_session without a null
// check.
void BodypixPoseEstimator::release() { m_session.reset(); }

// Both coordinates are read before either is written, because a quarter turn exchanges them. With
// a 720 x 1280 input at rotation 90, the pair y 100, x 200 becomes y 720 - 200 = 520, x 100.
// Rotations other than 90, 180 and 270 change nothing.
void BodypixPoseEstimator::turnBack(float* yx, int numPairs, int rotation, int W, int H) {
  const float w = static_cast<float>(W);
  const float h = static_cast<float>(H);
  for (int i = 0; i < numPairs; ++i) {
    const float y = yx[2 * i];
    const float x = yx[2 * i + 1];
    switch (rotation) {
      case 90:
        yx[2 * i] = w - x;
        yx[2 * i + 1] = y;
        break;
      case 180:
        yx[2 * i] = h - y;
        yx[2 * i + 1] = w - x;
        break;
      case 270:
        yx[2 * i] = x;
        yx[2 * i + 1] = h - y;
        break;
      default:
        break;
    }
  }
}

// The half pixel is added before scaling and removed after it, because a coordinate names a
// pixel's centre. From 640 to 1280 wide, x 0 becomes 0.5 * 2 - 0.5 = 0.5 and x 639 becomes 1278.5.
void BodypixPoseEstimator::scaleToFrame(float* yx, int numPairs, int modelWidth, int modelHeight, int frameWidth,
                                        int frameHeight) {
  if (modelWidth == frameWidth && modelHeight == frameHeight) return;
  const float sx = static_cast<float>(frameWidth) / static_cast<float>(modelWidth);
  const float sy = static_cast<float>(frameHeight) / static_cast<float>(modelHeight);
  for (int i = 0; i < numPairs; ++i) {
    yx[2 * i] = (yx[2 * i] + 0.5f) * sy - 0.5f;
    yx[2 * i + 1] = (yx[2 * i + 1] + 0.5f) * sx - 0.5f;
  }
}

void BodypixPoseEstimator::dropOutsidePicture(float* yx, float* scores, int numKeypoints, const PictureArea& area) {
  // An empty area leaves every point as it is; std::clamp below also requires a lower bound no
  // greater than the upper one.
  if (area.width() <= 0 || area.height() <= 0) return;
  const float left = static_cast<float>(area.left), top = static_cast<float>(area.top);
  const float right = static_cast<float>(area.right - 1), bottom = static_cast<float>(area.bottom - 1);
  for (int i = 0; i < numKeypoints; ++i) {
    float& y = yx[2 * i];
    float& x = yx[2 * i + 1];
    // The pixel a point falls in is its coordinate truncated (Skeleton).
    if (area.contains(static_cast<int>(x), static_cast<int>(y))) continue;
    // With a picture from column 160 up to but not including 1120, a point at x 100 moves to 160
    // and one at x 1200 to 1119. The zero score then keeps the point out of getEdges at any
    // threshold of 0 or more.
    scores[i] = 0.0f;
    x = std::clamp(x, left, right);
    y = std::clamp(y, top, bottom);
  }
}

// Up to kMaxPoses scores are read whatever n is, so the array must hold that many; runModel clears
// it before decoding. Scores 0.9, 0.4, 0.05 with threshold 0.1 give 2. When no score is below the
// threshold, n is returned.
int BodypixPoseEstimator::countPoses(const float* poseScores, int n, float threshold) {
  for (int i = 0; i < kMaxPoses; ++i) {
    if (poseScores[i] < threshold) return i;
  }
  return n;
}

// When this returns false, the keypoints, scores and pose count of the previous run are still in
// place, while m_rotation and m_runTimes already belong to this call. Callers must therefore test
// the result before they ask for skeletons.
bool BodypixPoseEstimator::runModel(ImageFrameSource& imageFrameSource, int rotation) {
  m_rotation = rotation;
  m_runTimes = RunTimes{};
  const gint64 tStart = cam_clock_monotonic_us();
  bool haveFrame = false;
  if (!m_scalesFrame) {
    // No scaling is needed here, so the source writes the turned frame straight into the input
    // tensor and the shared copy is not touched.
    haveFrame = imageFrameSource.getFrame(m_modelHeight, m_modelWidth, rotation, m_session->inputFile(0).getBuffer());
  } else {
    // The frame as delivered, scaled to the model's input turned back (each
    // input pixel the mean of the frame pixels it covers, libyuv's box
    // filter), then turned: the
    // small picture is cheaper to turn, and the four runs of a cycle scale
    // the same frame to the same size once.
    const bool quarter = isQuarterTurn(rotation);
    const int deliveredWidth = quarter ? m_frameHeight : m_frameWidth;
    const int deliveredHeight = quarter ? m_frameWidth : m_frameHeight;
    const int smallWidth = quarter ? m_modelHeight : m_modelWidth;
    const int smallHeight = quarter ? m_modelWidth : m_modelHeight;
    ScaledFrame& scaled = scaledFrame();
    // The copy is reused only for the same source generation and the same size before turning. The
    // rotation is not part of the key because the pixels are stored unturned.
    haveFrame = scaled.generation == imageFrameSource.generation() && scaled.width == smallWidth &&
                scaled.height == smallHeight;
    if (!haveFrame) {
      // Marked as empty before the pixels are overwritten. The generation and size are set again
      // only after scaling succeeds, so a failure in between cannot leave old or half-written
      // pixels that look current.
      scaled.generation = 0;
      const uint8_t* frame = nullptr;
      haveFrame = imageFrameSource.viewFrame(deliveredHeight, deliveredWidth, m_framePixels, &frame);
      if (haveFrame) {
        scaled.pixels.resize(static_cast<size_t>(smallWidth) * smallHeight * 3);
        haveFrame = libyuv::RGBScale(frame, deliveredWidth * 3, deliveredWidth, deliveredHeight,
                                     scaled.pixels.data(), smallWidth * 3, smallWidth, smallHeight,
                                     libyuv::kFilterBox) == 0;
        if (!haveFrame) syslog(LOG_ERR, "BodypixPoseEstimator::runModel Unable to scale the frame");
      }
      if (haveFrame) {
        scaled.generation = imageFrameSource.generation();
        scaled.width = smallWidth;
        scaled.height = smallHeight;
      }
    }
    if (haveFrame) {
      uint8_t* input = m_session->inputFile(0).getBuffer();
      const uint8_t* small = scaled.pixels.data();
      // After a quarter turn the small picture's height becomes the input's width, so the result
      // fills the tensor exactly. Each branch writes into the input buffer, leaving the shared
      // copy unturned for the next run.
      if (rotation == 90)
        VideoStreamSource::turnQuarterClockwise(small, smallHeight, smallWidth, input);
      else if (rotation == 270)
        VideoStreamSource::turnQuarterCounterClockwise(small, smallHeight, smallWidth, input);
      else if (rotation == 180)
        VideoStreamSource::turnHalf(small, smallHeight, smallWidth, input);
      else
        VideoStreamSource::turnCopy(small, smallHeight, smallWidth, input);
    }
  }
  const gint64 tFrame = cam_clock_monotonic_us();
  m_runTimes.frameUs = tFrame - tStart;
  if (!haveFrame) {
    syslog(LOG_ERR, "BodypixPoseEstimator::runModel Unable to getFrame");
    return false;
  }
  m_session->rewindOutputs();

  ModelSession::JobFailure failure;
  if (!m_session->run(&failure)) {
    syslog(LOG_ERR, "BodypixPoseEstimator::runModel Unable to run inference: %s", failure.text.c_str());
    return false;
  }
  const gint64 tInfer = cam_clock_monotonic_us();
  m_runTimes.inferUs = tInfer - tFrame;

  // Only the first three outputs are converted; segments, part heatmaps and long offsets are not
  // used for poses.
  heatmapDequantizer.dequantize(m_session->outputFile(kHeatmaps).getBuffer(),
                                  m_BodypixOutputHeatmapsDequantized.data(), m_BodypixOutputHeatmapsDequantized.size());
  shortOffsetDequantizer.dequantize(m_session->outputFile(kShortOffsets).getBuffer(),
                                      m_BodypixOutputShortOffsetsDequantized.data(),
                                      m_BodypixOutputShortOffsetsDequantized.size());
  midOffsetDequantizer.dequantize(m_session->outputFile(kMidOffsets).getBuffer(),
                                    m_BodypixOutputMidOffsetsDequantized.data(),
                                    m_BodypixOutputMidOffsetsDequantized.size());
  const int gridHeight = m_gridHeight;
  const int gridWidth = m_gridWidth;

  // Cleared in full because fewer than 20 poses may be found, and countPoses and writePoseData
  // look at slots past the last one.
  m_PoseKeypoints.fill(0.0f);
  m_PoseKeypointScores.fill(0.0f);
  m_PoseScores.fill(0.0f);

  PosenetDecoder::PoseKeypoints keypoints[kMaxPoses];
  PosenetDecoder::PoseKeypointScores keypointScores[kMaxPoses];
  const int n = PosenetDecoder::DecodeAllPoses(
      m_BodypixOutputHeatmapsDequantized.data(), m_BodypixOutputShortOffsetsDequantized.data(),
      m_BodypixOutputMidOffsetsDequantized.data(), gridHeight, gridWidth, kMaxPoses, kDecoderScoreThreshold,
      kRefinementSteps, kNmsRadiusCells, kOutputStride, keypoints, keypointScores, m_PoseScores.data());
  // Flattens the poses into 34 floats each, y before x. Keypoint 5 of pose 2 has its y at 2 * 34 +
  // 5 * 2 = 78, its x at 79 and its score at 2 * 17 + 5 = 39.
  for (int p = 0; p < n; ++p) {
    for (int k = 0; k < 17; ++k) {
      m_PoseKeypoints[p * 34 + k * 2] = keypoints[p].keypoint[k].y;
      m_PoseKeypoints[p * 34 + k * 2 + 1] = keypoints[p].keypoint[k].x;
      m_PoseKeypointScores[p * 17 + k] = keypointScores[p].keypoint[k];
    }
  }

  m_nPoses = countPoses(m_PoseScores.data(), n, m_poseThreshold);
  // The order of the next three steps matters: turnBack works with the model's input size,
  // scaleToFrame expects points already unturned, and dropOutsidePicture compares with an area in
  // frame pixels. All 20 slots are converted, so unused ones need not stay at 0, 0 and are
  // recognised by m_nPoses.
  if (rotation == 90 || rotation == 180 || rotation == 270)
    turnBack(m_PoseKeypoints.data(), kMaxPoses * 17, rotation, m_modelWidth, m_modelHeight);
  // A model turned by a quarter takes the frame with width and height exchanged.
  const bool quarter = isQuarterTurn(rotation);
  scaleToFrame(m_PoseKeypoints.data(), kMaxPoses * 17, quarter ? m_modelHeight : m_modelWidth,
               quarter ? m_modelWidth : m_modelHeight, quarter ? m_frameHeight : m_frameWidth,
               quarter ? m_frameWidth : m_frameHeight);
  if (const std::optional<PictureArea> area = imageFrameSource.pictureArea())
    dropOutsidePicture(m_PoseKeypoints.data(), m_PoseKeypointScores.data(), kMaxPoses * 17, *area);
  m_runTimes.decodeUs = cam_clock_monotonic_us() - tInfer;
  return true;
}

Point BodypixPoseEstimator::getKeypoint(int poseIndex, BodyPart bodyPart) const {
  const int i = poseIndex * 34 + static_cast<int>(bodyPart) * 2;
  return Point(static_cast<int32_t>(m_PoseKeypoints[i + 1]), static_cast<int32_t>(m_PoseKeypoints[i]));
}

float BodypixPoseEstimator::getKeypointScore(int poseIndex, BodyPart bodyPart) const {
  return m_PoseKeypointScores[poseIndex * 17 + static_cast<int>(bodyPart)];
}

float BodypixPoseEstimator::getPoseScore(int poseIndex) const { return m_PoseScores[poseIndex]; }

// Every body part is included, even one with a score of 0; only the edges are filtered by the
// keypoint threshold.
BodypixPoseEstimator::Keypoints BodypixPoseEstimator::getKeypoints(int poseIndex) const {
  Keypoints k;
  for (BodyPart b : BodyParts) k[b] = Keypoint(getKeypoint(poseIndex, b), b, getKeypointScore(poseIndex, b));
  return k;
}

Edges BodypixPoseEstimator::getEdges(int poseIndex) const {
  Edges edges;
  for (const auto& [first, second] : AllEdges) {
    const float s1 = getKeypointScore(poseIndex, first);
    const float s2 = getKeypointScore(poseIndex, second);
    if (s1 > m_keypointThreshold && s2 > m_keypointThreshold)
      edges.emplace_back(Keypoint(getKeypoint(poseIndex, first), first, s1),
                         Keypoint(getKeypoint(poseIndex, second), second, s2));
  }
  return edges;
}

Skeleton BodypixPoseEstimator::getSkeleton(int poseIndex) const {
  return Skeleton(getKeypoints(poseIndex), getEdges(poseIndex), m_rotation, getPoseScore(poseIndex));
}

// Looks only at the poses that passed the pose threshold and drops those isValid refuses, so the
// result can be shorter than getNumPoses. The size passed is in the model's orientation, 720 x
// 1280 for a portrait model, although the points are in the unturned frame.
Skeletons BodypixPoseEstimator::getSkeletons() const {
  Skeletons skeletons;
  for (int i = 0; i < m_nPoses; ++i) {
    Skeleton s = getSkeleton(i);
    if (s.isValid(m_frameWidth, m_frameHeight)) skeletons.push_back(std::move(s));
  }
  return skeletons;
}

// Writes a plain-text greymap from the first of each pixel's three bytes: in a 640-wide input, row
// 1, column 2 is read at (640 + 2) * 3 = 1926. The picture is the input as the model saw it,
// scaled and turned.
bool BodypixPoseEstimator::writeInputTensor(const std::string& outputFilename) const {
  std::ofstream out(outputFilename, std::ios::trunc);
  if (!out) return false;
  const uint8_t* pixels = m_session->inputFile(0).getBuffer();
  out << " P2\n " << m_modelWidth << " " << m_modelHeight << "\n 255\n";
  for (int r = 0; r < m_modelHeight; ++r) {
    for (int c = 0; c < m_modelWidth; ++c) out << std::setw(4) << static_cast<int>(pixels[(r * m_modelWidth + c) * 3]);
    out << "\n";
  }
  return static_cast<bool>(out);
}

// Writes all 20 slots, including those beyond m_nPoses, one line per pose in each of the three
// files. Points are whole pixels because they come through getKeypoint, and scores have five
// decimals. Returns false if a file cannot be opened or a stream has failed by the end.
bool BodypixPoseEstimator::writePoseData(const std::string& outputPathBase) const {
  std::ofstream keypoints(outputPathBase + "_keypoints.txt", std::ios::trunc);
  std::ofstream keypointScores(outputPathBase + "_keypointScores.txt", std::ios::trunc);
  std::ofstream poseScores(outputPathBase + "_poseScores.txt", std::ios::trunc);
  if (!keypoints || !keypointScores || !poseScores) return false;
  keypointScores << std::fixed << std::setprecision(5);
  poseScores << std::fixed << std::setprecision(5);
  for (int p = 0; p < kMaxPoses; ++p) {
    for (int k = 0; k < 17; ++k) {
      const Point pt = getKeypoint(p, static_cast<BodyPart>(k));
      keypoints << "(" << std::setw(4) << pt.x << "," << std::setw(4) << pt.y << ")\t";
      keypointScores << std::setw(8) << m_PoseKeypointScores[p * 17 + k];
    }
    keypoints << "\n";
    keypointScores << "\n";
    poseScores << std::setw(8) << m_PoseScores[p] << "\n";
  }
  return keypoints && keypointScores && poseScores;
}

void BodypixPoseEstimator::logTensorInfo(const inferTensor* tensor, const std::string& tensorName) {
  log_tensor_info(tensor, tensorName);
}
