// Which models run on which chip, and the user's EULA consent.
#pragma once

#include <string>

#include "platform/infer/infer_chip.h"

typedef struct _InitialParams {
  inferChip l_InferChipType = INFER_CHIP_INVALID;
  std::string s_LandscapeModelFileName;  // relative to the package directory
  std::string s_PortraitModelFileName;
  std::string s_validatorModelFileName;
  unsigned int i_validatorModelWidth = 0;
  unsigned int i_validatorModelHeight = 0;
  inferChip l_validatorChipType = INFER_CHIP_INVALID;
  bool b_EulaAccepted = false;
} InitialParams;
