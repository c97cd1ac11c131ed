// The second detector: the multi-person model (MoveNet MultiPose
// Lightning) run once a cycle on the unturned analysis frame, scaled to the
// model's input.
//
// Takes: the model file (its input size is read from the tensor it
// declares: 1 x H x W x 3 uint8; its output must be 1 x 6 x 56 float32) and
// a frame source. Gives: the raw output of the last run (decoded by
// decodeMultiPose) and how long the run took.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pose/model_session.h"
#include "video/ImageFrameSource.h"

class MultiPoseEstimator {
 public:
  // Loads the model; throws std::runtime_error (after logging it) when the
  // service, the file or the model fails, naming the file.
  explicit MultiPoseEstimator(std::string modelFilepath);
  ~MultiPoseEstimator();
  MultiPoseEstimator(const MultiPoseEstimator&) = delete;
  MultiPoseEstimator& operator=(const MultiPoseEstimator&) = delete;

  // One inference on the frame as delivered (frameWidth x frameHeight),
  // scaled to the model's input. False (logged) when no frame or no
  // inference could be had. Never throws.
  bool runModel(ImageFrameSource& source, int frameWidth, int frameHeight);
  // kMultiPosePeople x kMultiPoseValues floats of the last run.
  const float* people() const;
  int modelWidth() const { return m_modelWidth; }
  int modelHeight() const { return m_modelHeight; }
  int64_t lastRunUs() const { return m_lastRunUs; }

 private:
  [[noreturn]] void fail(const std::string& text);
  std::string m_modelFilepath;
  std::unique_ptr<ModelSession> m_session;
  int m_modelWidth = 0;
  int m_modelHeight = 0;
  int64_t m_lastRunUs = 0;
  std::vector<uint8_t> m_frame;  // the frame's copy for a source that keeps no picture of its own
};

// Created at start-up.
extern std::unique_ptr<MultiPoseEstimator> g_multiPoseEstimator;
// The person threshold the cycle decodes with: kSecondDetectorThreshold,
// changed only by the measuring tools.
extern float g_secondDetectorThreshold;
