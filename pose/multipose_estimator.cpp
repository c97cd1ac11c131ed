/*
 * Runs one pose model over a camera frame and hands out its raw output. The constructor opens a
 * session, declares the tensors, reads the picture size out of the model, then binds the files and
 * creates the job. After that each runModel call scales a frame into the session's input buffer,
 * runs the job and times it, and people() reads the session's output buffer. Session errors during
 * construction leave through fail() as std::runtime_error, while runModel logs and returns false.
 */
#include "pose/multipose_estimator.h"

#include <syslog.h>

#include <stdexcept>

#include <libyuv/scale_rgb.h>

#include "app/state/app_state.h"
#include "platform/clock/cam_clock.h"
#include "pose/multipose_decoder.h"

std::unique_ptr<MultiPoseEstimator> g_multiPoseEstimator;
float g_secondDetectorThreshold = kSecondDetectorThreshold;

namespace {
constexpr const char* kErrorPrefix = "MultiPoseEstimator error: ";
}

// The message is complete before the session is dropped. What is thrown is not a
// ModelSessionError, so a call from inside the constructor's try block is not caught and wrapped a
// second time.
void MultiPoseEstimator::fail(const std::string& text) {
  const std::string message = kErrorPrefix + text;
  syslog(LOG_ERR, "%s", message.c_str());
  m_session.reset();
  throw std::runtime_error(message);
}

MultiPoseEstimator::MultiPoseEstimator(std::string modelFilepath) : m_modelFilepath(std::move(modelFilepath)) {
  const std::string model = "multi-person model " + m_modelFilepath;
  try {
    m_session = std::make_unique<ModelSession>("multi-person model");
    m_session->connect();
    m_session->openModelFile(m_modelFilepath);
    m_session->load(g_InitialParams.l_InferChipType, m_modelFilepath);
    // The two zeros in the input shape leave height and width to the model; they are read back
    // through inputDims below.
    m_session->createTensors(
        {TensorSpec{"Multi-person Input", "/tmp/infer.mpin-XXXXXX", INFER_TENSOR_DATA_TYPE_UINT8, {1, 0, 0, 3}, 0, false}},
        {TensorSpec{"Multi-person People", "/tmp/infer.mpout-XXXXXX", INFER_TENSOR_DATA_TYPE_FLOAT32,
                    {1, static_cast<size_t>(kMultiPosePeople), static_cast<size_t>(kMultiPoseValues)}, 0, false}});
    const std::vector<size_t> input = m_session->inputDims(0);
    if (input[1] > 4096 || input[2] > 4096) fail(model + " input is not a 1 x height x width x 3 picture");
    m_modelHeight = static_cast<int>(input[1]);
    m_modelWidth = static_cast<int>(input[2]);
    m_session->bindFiles();
    m_session->createJob();
  } catch (const ModelSessionError& e) {
    using Step = ModelSessionError::Step;
    // No case needs a break, because fail() does not return.
    switch (e.step()) {
      case Step::OpenFile:
        fail("Failed to open " + model + ". " + e.what());
      case Step::Load:
        fail("Failed to load " + model + ". " + e.what());
      case Step::InputCount:
      case Step::OutputCount:
      case Step::TensorShape:
        fail(model + " does not take one picture and give 6 people of 56 values (" + e.what() + ")");
      default:
        fail(model + ": " + e.what());
    }
  }
  syslog(LOG_INFO, "MultiPoseEstimator: %s loaded, input %dx%d", m_modelFilepath.c_str(), m_modelWidth,
         m_modelHeight);
}

MultiPoseEstimator::~MultiPoseEstimator() = default;

// A view into the session's buffer, not a copy: decode it before the next run, and only after a
// runModel that returned true.
const float* MultiPoseEstimator::people() const {
  return reinterpret_cast<const float*>(m_session->outputFile(0).getBuffer());
}

bool MultiPoseEstimator::runModel(ImageFrameSource& source, int frameWidth, int frameHeight) {
  const gint64 tStart = cam_clock_monotonic_us();
  const uint8_t* frame = nullptr;
  // viewFrame takes height before width, the reverse of this method's own parameters.
  if (!source.viewFrame(frameHeight, frameWidth, m_frame, &frame)) {
    syslog(LOG_ERR, "MultiPoseEstimator::runModel Unable to getFrame");
    return false;
  }
  // Each input pixel the mean of the frame pixels it covers (the box filter
  // the PoseNet runs scale with).
  if (libyuv::RGBScale(frame, frameWidth * 3, frameWidth, frameHeight, m_session->inputFile(0).getBuffer(),
                       m_modelWidth * 3, m_modelWidth, m_modelHeight, libyuv::kFilterBox) != 0) {
    syslog(LOG_ERR, "MultiPoseEstimator::runModel Unable to scale the frame");
    return false;
  }
  m_session->rewindOutputs();
  ModelSession::JobFailure failure;
  if (!m_session->run(&failure)) {
    syslog(LOG_ERR, "MultiPoseEstimator::runModel Unable to run inference: %s", failure.text.c_str());
    return false;
  }
  // The time covers fetching and scaling the frame as well as the inference. A failed run leaves
  // the earlier figure in place.
  m_lastRunUs = cam_clock_monotonic_us() - tStart;
  return true;
}
