/* Chip identifiers of the inference service. */
#pragma once

typedef enum {
  INFER_CHIP_INVALID = 0,
  INFER_CHIP_TFLITE_NPU = 12
} inferChip;
