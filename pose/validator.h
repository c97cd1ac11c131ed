// Confirms the people found by the turned runs with a single-person pose
// model: a square around the skeleton is cut from a high-quality frame,
// turned so that the person should stand upright, and the skeleton is kept
// only when the model finds a head or shoulder point above a foot or hip
// point.
//
// Takes: at init, g_InitialParams (the chip and the model file, relative to
//        the package directory) and the camera's rotation; at each cycle
//        the skeletons and the frame size they are in (arguments), a frame
//        of the high-quality source (g_videoHQStreamSource or the one given
//        to init), g_CalibrationParams.f_Sensitivity (the score a point
//        needs) and g_IsDevMode (rejected people stay, marked).
// Gives: the skeletons that were confirmed (in developer mode all, the
//        rejected marked); g_videoHQStreamSource, made by init.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/infer/infer.h"
#include "pose/model_session.h"
#include "pose/skeleton.h"
#include "video/ImageFrameSource.h"
#include "video/VideoStreamSource.h"
#include "video/mmfile.h"

// One point of the single-person model, in model-input pixels: X runs down
// the picture (the model's row), Y across it.
typedef struct _movenet_keypoint {
  int32_t X = 0;
  int32_t Y = 0;
  float score = 0.0f;
} movenet_keypoint;

// 17 entries indexed by BodyPart (pose/skeleton.h).
using t_keypoint_list = std::vector<movenet_keypoint>;

bool setAveragePoint(const movenet_keypoint& p1, const movenet_keypoint& p2, movenet_keypoint& average);
bool setPoint(const movenet_keypoint& p0, movenet_keypoint& p);

class Validator {
 public:
  Validator();
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  // Opens the model, prepares the high-quality stream of the camera turned
  // by rotation (0, 90, 180, 270), the three buffers and the inference job.
  // False (logged) on any failure. The model must take one picture (uint8,
  // 1 x rows x columns x 3; its size is read from the model) and give 17
  // (row, column, score) float triples. With hqSource, another source of
  // high-quality frames (a still picture in the pose tool and in tests);
  // g_videoHQStreamSource is then left alone. The source must outlive the
  // validator's use of it.
  bool init(const std::string& app_name, int rotation, ImageFrameSource* hqSource = nullptr);
  // Confirms every skeleton of a turned run and removes the rejected ones
  // (in developer mode they stay, marked). The sizes are those of the frame
  // the coordinates are in. False only when no high-quality frame could be
  // read; the list is then unchanged.
  bool validateAndRemove(Skeletons& skeletons, int originalFrameWidth, int originalFrameHeight);
  // Runs the model on one skeleton, on the high-quality frame read by the
  // last validateAndRemove; true when it is confirmed as a person.
  bool validateOne(Skeleton& skeleton, int originalFrameWidth, int originalFrameHeight);

  // The square cut around a high-quality rectangle, inside the frame.
  bool findBestCropParameters(int rect_x_hq, int rect_y_hq, int rect_w_hq, int rect_h_hq, int& crop_x, int& crop_y,
                              int& crop_w, int& crop_h) const;
  // The crop_w x crop_h rectangle at (crop_x, crop_y) of an image_w x
  // image_h picture of channels bytes a pixel, copied into a buffer of its
  // own. Empty when the rectangle has no pixels or does not lie wholly
  // inside the picture.
  static std::vector<uint8_t> cropInterleaved(const uint8_t* image, int image_w, int image_h, int channels,
                                              int crop_x, int crop_y, int crop_w, int crop_h);
  // Nearest-neighbour scaling of 3-byte pixels.
  static void resizeImage(const uint8_t* src, uint8_t* dest, int nSourceRows, int nSourceCols, int nDestRows,
                          int nDestCols);
  // Turns of a width x height picture of 3-byte pixels into dest, the video
  // module's turns (VideoStreamSource::turnQuarterClockwise,
  // turnHalf, turnQuarterCounterClockwise): whole pixels move, so each keeps
  // its R, G, B order.
  static void rotate90(const uint8_t* src, uint8_t* dest, int width, int height);
  static void rotate180(const uint8_t* src, uint8_t* dest, int width, int height);
  static void rotate270(const uint8_t* src, uint8_t* dest, int width, int height);
  bool confirmPerson(const t_keypoint_list& points) const;
  bool getSuperior(const t_keypoint_list& points, movenet_keypoint& superior) const;
  bool getInferior(const t_keypoint_list& points, movenet_keypoint& inferior) const;
  static int getSkeletonRotation(const movenet_keypoint& superior, const movenet_keypoint& inferior);

  // Diagnostics, never called during operation.
  static bool writePixelBuffer(const std::string& outputFilename, const uint8_t* buf, int w, int h);
  static void logTensorInfo(const inferTensor* tensor, const std::string& tensorName);

  // How often the high-quality frame was read and the model run since
  // start-up (for tests and diagnostics).
  // Sets the high-quality frame size that init would choose (for tests of
  // the crop arithmetic without a model).
  void setHQStreamSize(uint32_t width, uint32_t height) {
    m_HQStreamWidth = width;
    m_HQStreamHeight = height;
  }
  int framesRead() const { return m_framesRead; }
  int modelRuns() const { return m_modelRuns; }
  int modelWidth() const { return m_validatorModelWidth; }
  int modelHeight() const { return m_validatorModelHeight; }
  unsigned int hqWidth() const { return m_HQStreamWidth; }
  unsigned int hqHeight() const { return m_HQStreamHeight; }

 // Releases the inference resources and the buffers (also done by the
  // destructor); init may be called again afterwards.
  void release();

 private:
  bool inferSetup();

  std::string m_validatorModelFileName;
  std::string m_app_name;
  std::string m_validatorModelPath;
  const std::string m_validatorInputFileName;
  const std::string m_validatorOutputFileName;
  int32_t m_validatorModelWidth = 0;  // read from the model's input tensor
  int32_t m_validatorModelHeight = 0;
  uint32_t m_HQStreamWidth = 0;
  uint32_t m_HQStreamHeight = 0;
  int32_t m_cropFileFd = -1;
  // The high-quality picture of the last validation (the source's own, or
  // m_hqCopy for a source that keeps none), HQ width x height x 3 bytes.
  const uint8_t* m_cropAddr = nullptr;
  std::vector<uint8_t> m_hqCopy;
  inferChip m_validatorChipType = INFER_CHIP_INVALID;
  // The connection, the model file and the model, its input and output
  // tensors in files from the two templates above, and the job.
  std::unique_ptr<ModelSession> m_session;
  bool m_isPortrait = false;
  ImageFrameSource* m_hqSource = nullptr;  // g_videoHQStreamSource or a given one
  std::vector<uint8_t> m_resized;  // the resized crop, model input size
  int m_framesRead = 0;
  int m_modelRuns = 0;
};

extern Validator g_validator;
// The high-quality frames (1920 x 1080 in the camera's orientation),
// created by Validator::init.
extern std::unique_ptr<VideoStreamSource> g_videoHQStreamSource;
