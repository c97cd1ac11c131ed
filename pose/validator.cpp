/*
 * Takes a second look at people found by a turned detector and drops those that a separate pose
 * model does not see standing upright. init opens the model, sizes the buffers and picks the
 * high-quality picture source. After that, validateAndRemove fetches one picture per call and runs
 * validateOne on the skeletons: crop a square around the box, scale it, turn it upright, run the
 * model and judge its 17 points. The crop source, the scaled picture and the model's input and
 * output are shared members, so skeletons must be handled one after another.
 */
#include "pose/validator.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <stdexcept>

#include "app/state/app_state.h"
#include "pose/tensor_log.h"
#include "platform/device/cam_device.h"

Validator g_validator;
// Owns the stream that init makes when the caller supplies none; m_hqSource then only points to
// it, and release() drops that pointer without ending the stream.
std::unique_ptr<VideoStreamSource> g_videoHQStreamSource;

namespace {

// A quarter of the box's side is added at each end, so a side of 400 becomes 100 + 400 + 100 =
// 600.
constexpr int kMarginFactor = 4;
constexpr int kOutputFloats = 17 * 3;  // 204 bytes
// The sides of a picture the validator's model may take.
constexpr size_t kMinInputSide = 32;
// Limits the scaled picture to 4096 x 4096 x 3 bytes, about 50 million, whatever size the model
// reports.
constexpr size_t kMaxInputSide = 4096;
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kQuarterPi = kPi / 4;
constexpr float kThreeQuarterPi = 3 * kPi / 4;

// A model output coordinate in 0..1 scaled to pixels; anything that is not
// a finite number lands on 0.
int32_t toPixels(float v, int size) {
  // The checks come before the cast because converting a non-number or a value too large for
  // int32_t is undefined in C++. Values outside 0..1 are not clamped: 0.5 of 192 gives 96 and 1.5
  // gives 288.
  if (!std::isfinite(v)) return 0;
  const float p = v * static_cast<float>(size);
  if (p > 1e9f || p < -1e9f) return 0;
  return static_cast<int32_t>(p);
}

}  // namespace

// Averages the score as well as the position. The constant true lets getSuperior and getInferior
// return this call's result directly.
bool setAveragePoint(const movenet_keypoint& p1, const movenet_keypoint& p2, movenet_keypoint& average) {
  average.X = (p1.X + p2.X) / 2;
  average.Y = (p1.Y + p2.Y) / 2;
  average.score = (p1.score + p2.score) / 2;
  return true;
}

bool setPoint(const movenet_keypoint& p0, movenet_keypoint& p) {
  p = p0;
  return true;
}

// Opens nothing; the names are kept for init, which hands them over with the tensor descriptions.
Validator::Validator()
    : m_validatorInputFileName("/tmp/validator.in.test-XXXXXX"),
      m_validatorOutputFileName("/tmp/validator.out.test-XXXXXX") {}

Validator::~Validator() { release(); }

void Validator::release() {
  // The job, the tensors, the model, the connection, the model file, then
  // the output and input files; the picture last.
  m_session.reset();
  // This pointer may lead into m_hqCopy, so it is cleared before the copy is emptied. The source
  // is only forgotten, not destroyed, since it may belong to the caller.
  m_cropAddr = nullptr;
  m_hqCopy = {};
  m_hqSource = nullptr;
}

// Runs after init has opened the model file. The steps are connection, chip check and load; each
// failure is logged and ends in false, so a ModelSessionError from connect or load does not leave
// this method.
bool Validator::inferSetup() {
  try {
    m_session->connect();
  } catch (const ModelSessionError& e) {
    syslog(LOG_ERR, "%s: Could not connect to infer: %s", "inferSetup", e.what());
    return false;
  }
  if (m_validatorChipType == INFER_CHIP_INVALID) {
    syslog(LOG_ERR, "Validator chip type is invalid");
    return false;
  }
  try {
    m_session->load(m_validatorChipType, m_validatorModelFileName);
  } catch (const ModelSessionError& e) {
    syslog(LOG_INFO, "%s: Unable to load validator model: %s", "inferSetup", e.what());
    return false;
  }
  syslog(LOG_INFO, "Validator Model loaded successfully");
  return true;
}

// Returns false at the first step that fails, after logging it. The sizes are reset early, so a
// failed attempt does not keep those of a previous model. A supplied hqSource remains the caller's
// and must outlive its use here.
bool Validator::init(const std::string& app_name, int rotation, ImageFrameSource* hqSource) {
  syslog(LOG_INFO, "Validator::init()");
  // A second init starts from nothing.
  release();
  m_app_name = app_name;
  m_validatorChipType = g_InitialParams.l_validatorChipType;
  m_HQStreamWidth = 0;
  m_HQStreamHeight = 0;
  m_validatorModelWidth = 0;
  m_validatorModelHeight = 0;
  m_validatorModelFileName = g_InitialParams.s_validatorModelFileName;

  // A null directory becomes an empty string, because building a std::string from null is
  // undefined. The two parts are joined without a separator, so one of them has to bring the
  // slash. g_free accepts null.
  gchar* package = cam_device_package_dir(m_app_name.c_str());
  m_validatorModelPath = std::string(package ? package : "") + m_validatorModelFileName;
  g_free(package);

  m_session = std::make_unique<ModelSession>("validator model");
  try {
    m_session->openModelFile(m_validatorModelPath);
  } catch (const ModelSessionError& e) {
    syslog(LOG_INFO, "Unable to open validator model file %s: %s", m_validatorModelPath.c_str(), e.what());
    return false;
  }
  syslog(LOG_INFO, "Setting up infer connection with chip %d", static_cast<int>(m_validatorChipType));
  if (!inferSetup()) {
    syslog(LOG_ERR, "Failed to setup infer connection");
    return false;
  }
  // A quarter turn swaps the sides, so the picture is 1080 wide and 1920 high. validateOne scales
  // boxes with these sizes, so they must describe the turned picture.
  m_isPortrait = isQuarterTurn(rotation);
  if (m_isPortrait) {
    m_HQStreamWidth = 1080;
    m_HQStreamHeight = 1920;
  } else {
    m_HQStreamWidth = 1920;
    m_HQStreamHeight = 1080;
  }
  if (hqSource) {
    m_hqSource = hqSource;
  } else {
    try {
      g_videoHQStreamSource = std::make_unique<VideoStreamSource>(1080, 1920, rotation);
    } catch (const std::exception& e) {
      // The source has logged why.
      syslog(LOG_ERR, "Validator::init() no high-quality stream: %s", e.what());
      return false;
    }
    m_hqSource = g_videoHQStreamSource.get();
  }

  // One picture in, of the size the model takes (1 x rows x columns x 3
  // bytes), 17 (row, column, score) floats out.
  try {
    // Rows and columns are given as 0 here and read back from the model just below, while one
    // picture and three channels are fixed. The output is described only by its 51 floats.
    m_session->createTensors(
        {TensorSpec{"validator input", m_validatorInputFileName, INFER_TENSOR_DATA_TYPE_UINT8, {1, 0, 0, 3}, 0, false}},
        {TensorSpec{"validator output", m_validatorOutputFileName, INFER_TENSOR_DATA_TYPE_FLOAT32, {},
                    static_cast<size_t>(kOutputFloats), false}});
    const std::vector<size_t> dims = m_session->inputDims(0);
    // Checked before m_resized is allocated and before the sizes are used as divisors in
    // resizeImage.
    if (dims[1] < kMinInputSide || dims[2] < kMinInputSide || dims[1] > kMaxInputSide || dims[2] > kMaxInputSide) {
      syslog(LOG_ERR, "Validator::init() model %s takes %zux%zu pictures, outside %zu..%zu", m_validatorModelPath.c_str(),
             dims[2], dims[1], kMinInputSide, kMaxInputSide);
      return false;
    }
    m_validatorModelHeight = static_cast<int32_t>(dims[1]);
    m_validatorModelWidth = static_cast<int32_t>(dims[2]);
    // Sized once for all runs: a 192 x 192 model needs 110592 bytes. resizeImage writes straight
    // into it, so a change of model size must pass through here.
    m_resized.assign(static_cast<size_t>(m_validatorModelWidth) * m_validatorModelHeight * 3, 0);
    m_session->bindFiles();
    m_session->createJob();
  } catch (const ModelSessionError& e) {
    using Step = ModelSessionError::Step;
    // The failed step only selects the wording and level of the log entry; every branch ends in
    // the same false.
    switch (e.step()) {
      case Step::CreateInputs:
        syslog(LOG_INFO, "Failed retrieving validator input tensors: %s", e.what());
        break;
      case Step::CreateOutputs:
        syslog(LOG_INFO, "Failed retrieving validator output tensors: %s", e.what());
        break;
      case Step::InputCount:
        syslog(LOG_INFO, "Model has %zu inputs, app only supports 1 input tensor.", m_session->numInputs());
        break;
      case Step::OutputCount:
        syslog(LOG_INFO, "Pose Model has %zu outputs, need exactly 1 output tensor.", m_session->numOutputs());
        break;
      case Step::Bind:
        // One step covers both directions of binding, so the exception says whether the input or
        // the output failed.
        if (e.input())
          syslog(LOG_ERR, "Failed setting pose input tensor fd: %s", e.what());
        else
          syslog(LOG_INFO, "Failed setting validator output(0) tensor fd: %s", e.what());
        break;
      case Step::CreateJob:
        syslog(LOG_INFO, "Failed to create job request: %s", e.what());
        break;
      case Step::TensorShape:
      case Step::Quantization:
        syslog(LOG_ERR, "Validator::init() model %s: %s", m_validatorModelPath.c_str(), e.what());
        break;
      default:
        syslog(LOG_ERR, "Validator::init() %s", e.what());
        break;
    }
    return false;
  }
  syslog(LOG_INFO, "Validator::init() completed successfully");
  return true;
}

// With no skeleton from a turned detector it returns true at once and touches neither the source
// nor the model. False means that no picture or no ready model was available, and the list is then
// unchanged. True says that the check took place, not that everyone was confirmed.
bool Validator::validateAndRemove(Skeletons& skeletons, int originalFrameWidth, int originalFrameHeight) {
  bool anyTurned = false;
  for (const Skeleton& s : skeletons) {
    if (s.detectorRotation == 180 || s.detectorRotation == 270 || s.detectorRotation == 90) {
      anyTurned = true;
      break;
    }
  }
  if (!anyTurned) return true;

  if (!m_hqSource || !m_session || !m_session->ready()) {
    syslog(LOG_ERR, "Validator::validateAndRemoveSouth Unable to getFrame");
    return false;
  }
  m_hqSource->setDirty();
  // The high-quality picture as the source keeps it (or its copy), read
  // by the crops below.
  m_cropAddr = nullptr;
  const uint8_t* picture = nullptr;
  // The height goes first, then the width. One picture serves every skeleton of this call, so all
  // are judged on the same moment.
  if (!m_hqSource->viewFrame(static_cast<int>(m_HQStreamHeight), static_cast<int>(m_HQStreamWidth), m_hqCopy,
                             &picture)) {
    syslog(LOG_ERR, "Validator::validateAndRemoveSouth Unable to getFrame");
    return false;
  }
  m_cropAddr = picture;
  ++m_framesRead;

  // Confirmed skeletons are copied, not moved, since the given list must stay whole if it turns
  // out that nobody is dropped.
  Skeletons kept;
  kept.reserve(skeletons.size());
  for (Skeleton& s : skeletons) {
    // Only orientation 0 skips the model. Once the loop runs, other values go through validateOne,
    // including -1 for merged skeletons.
    if (s.detectorRotation == 0) {
      kept.push_back(s);
      continue;
    }
    // False also covers a missing crop or a failed job, so a skeleton that could not be checked is
    // treated like one the model turned down.
    const bool confirmed = validateOne(s, originalFrameWidth, originalFrameHeight);
    // Developer mode removes nobody. It marks the skeleton in the caller's list instead, and a
    // confirmation clears the mark for that orientation.
    if (g_IsDevMode) {
      if (s.detectorRotation == 90) s.isWestEmbryo = !confirmed;
      if (s.detectorRotation == 180) s.isSouthEmbryo = !confirmed;
      if (s.detectorRotation == 270) s.isEastEmbryo = !confirmed;
    } else if (confirmed) {
      kept.push_back(s);
    }
  }
  // The list is replaced only when someone was dropped; the survivors keep their order.
  if (!g_IsDevMode && kept.size() < skeletons.size()) skeletons = std::move(kept);
  return true;
}

// Needs m_cropAddr from validateAndRemove and a ready session. Each failure on the way gives
// false, the same answer as a person who is not confirmed.
bool Validator::validateOne(Skeleton& skeleton, int originalFrameWidth, int originalFrameHeight) {
  if (originalFrameWidth <= 0 || originalFrameHeight <= 0 || !m_cropAddr || !m_session || !m_session->ready())
    return false;
  // The box is in analysis pixels and the crop in stream pixels. From 1280 x 720 to 1920 x 1080
  // both factors are 1.5, so a box 200 wide and 400 high becomes 300 by 600. Each axis has its own
  // factor because the two pictures may differ in shape.
  const float scaleX = static_cast<float>(m_HQStreamWidth) / static_cast<float>(originalFrameWidth);
  const float scaleY = static_cast<float>(m_HQStreamHeight) / static_cast<float>(originalFrameHeight);
  const BoundingBox& box = skeleton.boundingBox;
  const float boxW = static_cast<float>(box.bottomRight.x - box.topLeft.x);
  const float boxH = static_cast<float>(box.bottomRight.y - box.topLeft.y);
  const int rectX = static_cast<int>(static_cast<float>(box.topLeft.x) * scaleX);
  const int rectY = static_cast<int>(static_cast<float>(box.topLeft.y) * scaleY);
  const int rectW = static_cast<int>(boxW * scaleX);
  const int rectH = static_cast<int>(boxH * scaleY);

  int cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  if (!findBestCropParameters(rectX, rectY, rectW, rectH, cropX, cropY, cropW, cropH)) {
    syslog(LOG_ERR, "validateOne failed to find valid crop parameters");
    return false;
  }
  const std::vector<uint8_t> crop = cropInterleaved(m_cropAddr, static_cast<int>(m_HQStreamWidth),
                                                    static_cast<int>(m_HQStreamHeight), 3, cropX, cropY, cropW, cropH);
  if (crop.empty()) {
    syslog(LOG_ERR, "validateOne failed to find valid crop parameters");
    return false;
  }
  resizeImage(crop.data(), m_resized.data(), cropH, cropW, m_validatorModelHeight, m_validatorModelWidth);

  // The turn follows the skeleton's own angle, not the detector's orientation, as the two may
  // differ by a quarter turn. Without an angle the picture is passed on as it stands.
  int rotation = 0;
  if (!skeleton.getRotation(rotation)) rotation = 0;
  uint8_t* input = m_session->inputFile(0).getBuffer();
  // The turn brings the head to the top: at 90 it points left and a clockwise turn raises it, at
  // 270 it points right and the turn goes the other way. Source and destination are separate
  // buffers, and the default branch must still copy, or the model would see the previous person.
  switch (rotation) {
    case 180:
      rotate180(m_resized.data(), input, m_validatorModelWidth, m_validatorModelHeight);
      break;
    case 90:
      rotate90(m_resized.data(), input, m_validatorModelWidth, m_validatorModelHeight);
      break;
    case 270:
      rotate270(m_resized.data(), input, m_validatorModelWidth, m_validatorModelHeight);
      break;
    default:
      std::memcpy(input, m_resized.data(), m_resized.size());
      break;
  }

  m_session->outputFile(0).rewind();
  // Counted before the run, so failed jobs are included.
  ++m_modelRuns;
  ModelSession::JobFailure failure;
  if (!m_session->run(&failure)) {
    syslog(LOG_ERR, "Unable to run job on model %s: %s (%d)", m_validatorModelPath.c_str(), failure.text.c_str(),
           failure.code);
    return false;
  }

  // Copied into a real float array instead of reading the byte buffer through a cast pointer.
  float values[kOutputFloats];
  std::memcpy(values, m_session->outputFile(0).getBuffer(), sizeof values);
  t_keypoint_list points(17);
  // Point i belongs to the body part numbered i, which lets getSuperior and getInferior index by
  // BodyPart. A score that is not finite becomes 0 and so cannot exceed a sensitivity of 0 or
  // more.
  for (int i = 0; i < 17; ++i) {
    points[i].X = toPixels(values[3 * i], m_validatorModelWidth);
    points[i].Y = toPixels(values[3 * i + 1], m_validatorModelHeight);
    points[i].score = std::isfinite(values[3 * i + 2]) ? values[3 * i + 2] : 0.0f;
  }
  return confirmPerson(points);
}

// Turns a box in stream pixels into a square with a margin that lies inside the picture. For a box
// at (800, 300) of 200 x 400, the margins move the corner to (750, 200), the height sets the side
// to 400 + 200 = 600 and x becomes 750 + 100 - 300 = 550. The result spans 550..1150 by 200..800.
bool Validator::findBestCropParameters(int x, int y, int w, int h, int& crop_x, int& crop_y, int& crop_w,
                                       int& crop_h) const {
  const int width = static_cast<int>(m_HQStreamWidth);
  const int height = static_cast<int>(m_HQStreamHeight);
  x -= w / kMarginFactor;
  y -= h / kMarginFactor;
  int side;
  // The longer side decides the square; only the other axis is then shifted to suit the larger
  // side.
  if (w > h) {
    side = w + 2 * (w / kMarginFactor);
    y = y + h / 2 - side / 2;
  } else {
    side = h + 2 * (h / kMarginFactor);
    x = x + w / 2 - side / 2;
  }
  crop_w = crop_h = side;
  const int maxSide = std::min(width, height);
  // A square larger than the picture's shorter side shrinks to one pixel less, such as 1079 for
  // 1080.
  if (maxSide < side) crop_w = crop_h = maxSide - 1;
  crop_x = x;
  crop_y = y;
  // A square past the right or bottom border is pushed back, keeping its size: 600 wide at x 1400
  // in 1920 moves to 1319. The test against 0 comes last, so a start is never negative.
  if (crop_x + crop_w >= width) crop_x = width - crop_w - 1;
  if (crop_y + crop_h >= height) crop_y = height - crop_h - 1;
  if (crop_x < 0) crop_x = 0;
  if (crop_y < 0) crop_y = 0;
  // A square of no pixels cannot be scaled to the model input.
  if (crop_x >= 0 && crop_x + crop_w <= width && crop_y >= 0 && crop_y + crop_h <= height && crop_w > 0) return true;
  // A box without area ends here, since its side is 0.
  syslog(LOG_INFO, "Invalid crop square: x1=%d, y1=%d, x2=%d, y2=%d from a stream of: %dx%d", crop_x, crop_y,
         crop_x + crop_w, crop_y + crop_h, width, height);
  return false;
}

// Returns a tightly packed copy, or an empty vector when the rectangle is not wholly inside the
// image, which the caller must check. The source rows are taken to follow each other without
// padding.
std::vector<uint8_t> Validator::cropInterleaved(const uint8_t* image, int image_w, int image_h, int channels,
                                                int crop_x, int crop_y, int crop_w, int crop_h) {
  // The sums are made in 64 bits so that a huge offset cannot wrap round and pass as inside.
  const bool inside = image && channels > 0 && crop_w > 0 && crop_h > 0 && crop_x >= 0 && crop_y >= 0 &&
                      int64_t{crop_x} + crop_w <= image_w && int64_t{crop_y} + crop_h <= image_h;
  if (!inside) return {};
  const size_t rowBytes = static_cast<size_t>(crop_w) * channels;
  std::vector<uint8_t> out(rowBytes * crop_h);
  for (int r = 0; r < crop_h; ++r) {
    // The row is widened to size_t before multiplying, so large pictures do not overflow an int.
    // Row 10, column 20 of a 1920-wide RGB picture starts at (19200 + 20) * 3 = 57660.
    const uint8_t* src = image + (static_cast<size_t>(crop_y + r) * image_w + crop_x) * channels;
    std::memcpy(out.data() + r * rowBytes, src, rowBytes);
  }
  return out;
}

// Nearest-pixel scaling without blending: each target pixel takes the source pixel at its scaled
// position, rounded down. From 900 rows to 192 the factor is 4.6875, so row 191 reads row 895.
// Rows and columns scale separately, and both buffers hold three bytes per pixel.
void Validator::resizeImage(const uint8_t* src, uint8_t* dest, int nSourceRows, int nSourceCols, int nDestRows,
                            int nDestCols) {
  const float alphaR = static_cast<float>(nSourceRows) / static_cast<float>(nDestRows);
  const float alphaC = static_cast<float>(nSourceCols) / static_cast<float>(nDestCols);
  for (int r = 0; r < nDestRows; ++r) {
    // The limit keeps a product that rounds up in float from reading beyond the last source row.
    const int sr = std::min(static_cast<int>(static_cast<float>(r) * alphaR), nSourceRows - 1);
    for (int c = 0; c < nDestCols; ++c) {
      const int sc = std::min(static_cast<int>(static_cast<float>(c) * alphaC), nSourceCols - 1);
      const uint8_t* s = src + (static_cast<size_t>(sr) * nSourceCols + sc) * 3;
      uint8_t* d = dest + (static_cast<size_t>(r) * nDestCols + c) * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

// The video module's turns take the picture as rows x columns.
void Validator::rotate90(const uint8_t* src, uint8_t* dest, int width, int height) {
  VideoStreamSource::turnQuarterClockwise(src, height, width, dest);
}

void Validator::rotate180(const uint8_t* src, uint8_t* dest, int width, int height) {
  VideoStreamSource::turnHalf(src, height, width, dest);
}

void Validator::rotate270(const uint8_t* src, uint8_t* dest, int width, int height) {
  VideoStreamSource::turnQuarterCounterClockwise(src, height, width, dest);
}

// A score must be strictly above the sensitivity. Two good shoulders give their centre; otherwise
// the first good part in the list wins, head before shoulders. The output is left untouched when
// this returns false.
bool Validator::getSuperior(const t_keypoint_list& p, movenet_keypoint& superior) const {
  const float t = g_CalibrationParams.f_Sensitivity;
  auto counts = [&](BodyPart b) { return t < p[b].score; };
  if (counts(LeftShoulder) && counts(RightShoulder)) return setAveragePoint(p[LeftShoulder], p[RightShoulder], superior);
  for (BodyPart b : {Nose, LeftEye, RightEye, LeftEar, RightEar, RightShoulder, LeftShoulder}) {
    if (counts(b)) return setPoint(p[b], superior);
  }
  return false;
}

// Unlike a Skeleton's inferior point, this one needs scores above the sensitivity and may fall
// back on the hips, so a person whose ankles are hidden can still be judged by the torso.
bool Validator::getInferior(const t_keypoint_list& p, movenet_keypoint& inferior) const {
  const float t = g_CalibrationParams.f_Sensitivity;
  auto counts = [&](BodyPart b) { return t < p[b].score; };
  if (counts(RightAnkle) && counts(LeftAnkle)) return setAveragePoint(p[RightAnkle], p[LeftAnkle], inferior);
  if (counts(RightAnkle)) return setPoint(p[RightAnkle], inferior);
  if (counts(LeftAnkle)) return setPoint(p[LeftAnkle], inferior);
  if (counts(RightHip) && counts(LeftHip)) return setAveragePoint(p[RightHip], p[LeftHip], inferior);
  if (counts(RightHip)) return setPoint(p[RightHip], inferior);
  if (counts(LeftHip)) return setPoint(p[LeftHip], inferior);
  return false;
}

// X holds the row and Y the column, so an upright person has a negative dx. With the head at row
// 20 and the ankles at row 180 in one column, atan2(0, -160) is pi and gives 0. A slight lean to
// the left gives an angle near -pi, which is why two ranges return 0. Two equal points give angle
// 0 and thus 180, not upright.
int Validator::getSkeletonRotation(const movenet_keypoint& superior, const movenet_keypoint& inferior) {
  const float dx = static_cast<float>(superior.X - inferior.X);
  const float dy = static_cast<float>(superior.Y - inferior.Y);
  const float angle = std::atan2(dy, dx);
  if (angle >= kQuarterPi && angle < kThreeQuarterPi) return 90;
  if (angle >= kThreeQuarterPi && angle <= kPi) return 0;
  if (angle >= -kPi && angle < -kThreeQuarterPi) return 0;
  if (angle >= -kThreeQuarterPi && angle < -kQuarterPi) return 270;
  if (angle >= -kQuarterPi && angle < kQuarterPi) return 180;
  return -1;
}

// The picture was already turned by the skeleton's angle, so a real person should now stand within
// about 45 degrees of upright. A missing end or any other direction means no confirmation.
bool Validator::confirmPerson(const t_keypoint_list& points) const {
  if (points.size() < 17) return false;
  movenet_keypoint superior, inferior;
  if (!getSuperior(points, superior)) return false;
  if (!getInferior(points, inferior)) return false;
  return getSkeletonRotation(superior, inferior) == 0;
}

// Writes a plain-text grey picture (PGM, type P2) from the first of every three bytes, so buf must
// hold w * h * 3 bytes. An existing file is overwritten.
bool Validator::writePixelBuffer(const std::string& outputFilename, const uint8_t* buf, int w, int h) {
  std::ofstream out(outputFilename, std::ios::trunc);
  if (!out) return false;
  out << " P2\n " << w << " " << h << "\n 255\n";
  for (int r = 0; r < h; ++r) {
    // A width of 4 leaves at least one space before values up to 255, which keeps neighbouring
    // numbers apart.
    for (int c = 0; c < w; ++c) out << std::setw(4) << static_cast<int>(buf[(static_cast<size_t>(r) * w + c) * 3]);
    out << "\n";
  }
  return static_cast<bool>(out);
}

void Validator::logTensorInfo(const inferTensor* tensor, const std::string& tensorName) {
  log_tensor_info(tensor, tensorName);
}
