// Which models run on which chip, and the user's EULA consent.
#pragma once

#include <string>

#include "platform/infer/infer_chip.h"

// The package's model files, relative to its directory, as
// tools/convert_models.py writes them: the pose model for a landscape and
// for a portrait picture, the single-person model of the validator (whose
// input size is read from the model itself) and the multi-person model of
// the second detector.
inline constexpr const char* kLandscapeModelFile = "bodypix_mobilenet_v1_075_1280_720_16_per_tensor_quant.tflite";
inline constexpr const char* kPortraitModelFile = "bodypix_mobilenet_v1_075_720_1280_16_per_tensor_quant.tflite";
inline constexpr const char* kValidatorModelFile = "movenet_single_pose_thunder_ptq.tflite";
inline constexpr const char* kSecondDetectorModelFile = "movenet_multipose_lightning.tflite";

typedef struct _InitialParams {
  inferChip l_InferChipType = INFER_CHIP_INVALID;
  std::string s_LandscapeModelFileName = kLandscapeModelFile;
  std::string s_PortraitModelFileName = kPortraitModelFile;
  std::string s_validatorModelFileName = kValidatorModelFile;
  std::string s_secondDetectorModelFileName = kSecondDetectorModelFile;
  inferChip l_validatorChipType = INFER_CHIP_INVALID;
  bool b_EulaAccepted = false;
} InitialParams;
