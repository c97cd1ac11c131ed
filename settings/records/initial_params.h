// Which models run on which chip, and the user's EULA consent.
#pragma once

#include <string>

#include "platform/infer/infer_chip.h"

// The model files of the package, by their names on the camera: the one
// place they are written down.
struct PackageModelFiles {
  const char* landscape;       // PoseNet, landscape input
  const char* portrait;        // PoseNet, portrait input
  const char* validator;       // MoveNet SinglePose Thunder
  const char* secondDetector;  // MoveNet MultiPose Lightning
};
inline constexpr PackageModelFiles kPackageModelFiles = {
    "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite",
    "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite",
    "movenet_single_pose_thunder_ptq.tflite",
    "movenet_multipose_lightning.tflite",
};

typedef struct _InitialParams {
  inferChip l_InferChipType = INFER_CHIP_INVALID;
  std::string s_LandscapeModelFileName;  // relative to the package directory
  std::string s_PortraitModelFileName;
  std::string s_validatorModelFileName;
  std::string s_secondDetectorModelFileName;
  unsigned int i_validatorModelWidth = 0;
  unsigned int i_validatorModelHeight = 0;
  inferChip l_validatorChipType = INFER_CHIP_INVALID;
  bool b_EulaAccepted = false;
} InitialParams;
