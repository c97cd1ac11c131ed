// Runs one quantised multi-person pose model through the inference service
// on the analysis frame turned by 0, 90, 180 or 270 degrees, decodes up to
// 20 poses and hands them out as skeletons in the coordinates of the
// unturned frame.
//
// Takes: the model file (argument) and g_InitialParams.l_InferChipType at
//        construction; a frame source and a rotation at each run.
// Gives: the skeletons of the run and its times; the two estimators of the
//        application are g_bodypixPoseEstimatorNS and ...EW (made at start-up).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/infer/infer.h"
#include "pose/model_session.h"
#include "pose/skeleton.h"
#include "video/ImageFrameSource.h"

// A uint8 tensor value q becomes (q - zero point) * scale * extra scale.
class Dequantizer {
 public:
  Dequantizer() = default;
  Dequantizer(uint8_t zeroPoint, float scale, float extraScale) : _zeroPoint(zeroPoint), _scale(scale * extraScale) {}
  float operator()(uint8_t q) const { return static_cast<float>(static_cast<int>(q) - static_cast<int>(_zeroPoint)) * _scale; }
  void dequantize(const uint8_t* in, float* out, size_t n) const {
    for (size_t i = 0; i < n; ++i) out[i] = (*this)(in[i]);
  }

  uint8_t _zeroPoint = 0;
  float _scale = 0.0f;
};

// The quantisation both pose models are made with: logits, and offsets in
// output-grid cells (pixels / 16). A model is loaded only when its
// description declares these for its heatmaps, short and mid offsets.
extern const Dequantizer heatmapDequantizer;
extern const Dequantizer shortOffsetDequantizer;
extern const Dequantizer midOffsetDequantizer;

class BodypixPoseEstimator {
 public:
  using BodyPart = ::BodyPart;
  using Keypoints = ::Keypoints;
  static const EdgeSpecificationVector& AllEdges;

  static constexpr int kMaxPoses = 20;
  static constexpr int kOutputStride = 16;
  // The decoder works in grid cells: the offset maps, in pixels of the
  // model's input, are scaled by this on dequantisation.
  static constexpr float kOffsetExtraScale = 1.0f / kOutputStride;
  // The analysis frame the poses are given in: 1280 x 720 for a landscape
  // model, 720 x 1280 for a portrait one, whatever the model's input size.
  static constexpr int kFrameLongSide = 1280;
  static constexpr int kFrameShortSide = 720;
  // Root suppression radius of the decoder, in cells of the model's own
  // grid whatever its input size: the heatmaps of one body part of one
  // person spread over about two cells at any scale.
  static constexpr float kNmsRadiusCells = 2.0f;

  // Loads the model; throws std::runtime_error (after logging it) when the
  // service, the file or the model fails. The model's input size and output
  // grid are read from the tensors it declares: the picture it takes is the
  // analysis frame scaled to that size, and the poses are mapped back. The
  // heatmaps, short and mid offsets must declare the quantisation of the
  // three dequantisers above; a model that declares none or another one is
  // refused, since its values would be read wrongly.
  explicit BodypixPoseEstimator(std::string modelFilepath);
  ~BodypixPoseEstimator();
  BodypixPoseEstimator(const BodypixPoseEstimator&) = delete;
  BodypixPoseEstimator& operator=(const BodypixPoseEstimator&) = delete;

  // One inference on the frame turned by rotation (0, 90, 180, 270). False
  // (logged) when no frame or no inference could be had. Never throws.
  bool runModel(ImageFrameSource& imageFrameSource, int rotation);

  // How long the parts of the last runModel took, in microseconds of the
  // platform's monotonic clock; a part that failed or was not reached stays 0.
  struct RunTimes {
    int64_t frameUs = 0;   // reading and converting the frame
    int64_t inferUs = 0;   // the inference job
    int64_t decodeUs = 0;  // dequantising and decoding the maps
  };
  const RunTimes& lastRunTimes() const { return m_runTimes; }

  // The valid skeletons of the last run, in decoder order.
  Skeletons getSkeletons() const;
  Skeleton getSkeleton(int poseIndex) const;
  Keypoints getKeypoints(int poseIndex) const;
  Edges getEdges(int poseIndex) const;
  Point getKeypoint(int poseIndex, BodyPart bodyPart) const;
  float getKeypointScore(int poseIndex, BodyPart bodyPart) const;
  float getPoseScore(int poseIndex) const;
  int getNumPoses() const { return m_nPoses; }
  int getRotation() const { return m_rotation; }
  // The model's input size.
  void getModelSize(int& width, int& height) const {
    width = m_modelWidth;
    height = m_modelHeight;
  }
  // The frame (in the model's orientation) the poses are given in.
  void getFrameSize(int& width, int& height) const {
    width = m_frameWidth;
    height = m_frameHeight;
  }
  int gridWidth() const { return m_gridWidth; }
  int gridHeight() const { return m_gridHeight; }
  // The decoder's root suppression radius in grid cells.
  float nmsRadiusCells() const { return kNmsRadiusCells; }
  void setPoseThreshold(float threshold) { m_poseThreshold = threshold; }
  void setKeypointThreshold(float threshold) { m_keypointThreshold = threshold; }

  // Diagnostics, never called during operation.
  bool writeInputTensor(const std::string& outputFilename) const;
  bool writePoseData(const std::string& outputPathBase) const;
  static void logTensorInfo(const inferTensor* tensor, const std::string& tensorName);

  // The dequantised maps of the last run (gridWidth x gridHeight cells; for
  // diagnostics and benchmarks of the decoder).
  const float* dequantizedHeatmaps() const { return m_BodypixOutputHeatmapsDequantized.data(); }
  const float* dequantizedShortOffsets() const { return m_BodypixOutputShortOffsetsDequantized.data(); }
  const float* dequantizedMidOffsets() const { return m_BodypixOutputMidOffsetsDequantized.data(); }

  // Rewrites the (y, x) pixel pairs of a model turned by rotation into the
  // unturned frame; W x H is the model's input size.
  static void turnBack(float* yx, int numPairs, int rotation, int modelWidth, int modelHeight);
  // Rewrites (y, x) pixel pairs of a picture of modelWidth x modelHeight into
  // a frame of frameWidth x frameHeight the picture was scaled from (pixel
  // centres kept). Equal sizes leave them as they are.
  static void scaleToFrame(float* yx, int numPairs, int modelWidth, int modelHeight, int frameWidth, int frameHeight);
  // Keypoints (y, x pixel pairs of the frame, and their scores) outside the
  // camera's picture, in the black bands of a picture of another aspect,
  // are no body part: their score becomes 0 and their point the nearest
  // pixel of the picture, so no box, line or footing reaches into a band.
  static void dropOutsidePicture(float* yx, float* scores, int numKeypoints, const PictureArea& area);
  // Cuts a list of decreasing pose scores at the first below threshold.
  static int countPoses(const float* poseScores, int n, float threshold);

 private:
  // The outputs in the model's order.
  enum Output { kHeatmaps, kShortOffsets, kMidOffsets, kSegments, kPartHeatmaps, kLongOffsets, kNumOutputs };

  void release();
  void load();
  [[noreturn]] void fail(const std::string& text);
  [[noreturn]] void fail(const ModelSessionError& e);

  std::string m_modelFilepath;
  int m_modelWidth = 0;
  int m_modelHeight = 0;
  int m_frameWidth = 0;
  int m_frameHeight = 0;
  int m_gridWidth = 0;
  int m_gridHeight = 0;
  float m_poseThreshold = 0.1f;
  float m_keypointThreshold = 0.1f;
  int m_nPoses = 0;
  int m_rotation = 0;
  RunTimes m_runTimes;

  // The model, its seven tensors bound to "/tmp/infer.in0-XXXXXX" and
  // "/tmp/infer.out0-XXXXXX" to "/tmp/infer.out5-XXXXXX", and the job.
  std::unique_ptr<ModelSession> m_session;

  // Whether the frame as delivered is scaled to the model's input, and its
  // copy for a source that keeps no picture of its own (ImageFrameSource::
  // viewFrame).
  bool m_scalesFrame = false;
  std::vector<uint8_t> m_framePixels;
  std::vector<float> m_BodypixOutputHeatmapsDequantized;
  std::vector<float> m_BodypixOutputShortOffsetsDequantized;
  std::vector<float> m_BodypixOutputMidOffsetsDequantized;
  std::array<float, kMaxPoses * 17 * 2> m_PoseKeypoints{};
  std::array<float, kMaxPoses * 17> m_PoseKeypointScores{};
  std::array<float, kMaxPoses> m_PoseScores{};
};

// The estimator for rotations 0 and 180 (input shaped like the delivered
// frame) and the one for 90 and 270; created at start-up.
extern std::unique_ptr<BodypixPoseEstimator> g_bodypixPoseEstimatorNS;
extern std::unique_ptr<BodypixPoseEstimator> g_bodypixPoseEstimatorEW;
