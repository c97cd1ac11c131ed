// Logs what the inference service reports about one tensor (name, type,
// dimensions, file binding), for diagnosing a model that does not fit.
#pragma once

#include <string>

#include "platform/infer/infer.h"

void log_tensor_info(const inferTensor* tensor, const std::string& tensorName);
