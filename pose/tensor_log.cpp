/*
 * Queries the inference library for one tensor's properties in turn and sends each to syslog at
 * once, behind the caller's label; a failed query does not stop the ones after it.
 */
#include "pose/tensor_log.h"

#include <syslog.h>

#include <cstdint>

void log_tensor_info(const inferTensor* tensor, const std::string& tensorName) {
  const char* n = tensorName.c_str();
  inferError* error = nullptr;
  const char* name = inferGetTensorName(tensor, &error);
  // One error variable serves all the queries, so it is cleared after each before being passed on
  // again. The error text itself is not logged.
  inferClearError(&error);
  syslog(LOG_INFO, "[%s] Name          : %s", n, name ? name : "");
  syslog(LOG_INFO, "[%s] Data Type     : %d", n, static_cast<int>(inferGetTensorDataType(tensor, &error)));
  inferClearError(&error);
  const inferTensorDims* dims = inferGetTensorDims(tensor, &error);
  inferClearError(&error);
  // Without dimensions the count is 0, so the loop below does not run and dims is not
  // dereferenced.
  const int len = dims ? static_cast<int>(dims->len) : 0;
  syslog(LOG_INFO, "[%s] Num Dims      : %d", n, len);
  for (int i = 0; i < len; ++i) syslog(LOG_INFO, "[%s]   Dim(%d)      : %d", n, i, static_cast<int>(dims->dims[i]));
  syslog(LOG_INFO, "[%s] FD            : %d", n, inferGetTensorFd(tensor, &error));
  inferClearError(&error);
  syslog(LOG_INFO, "[%s] FD Offset     : %d", n, static_cast<int>(inferGetTensorFdOffset(tensor, &error)));
  inferClearError(&error);
  uint32_t props = 0;
  inferGetTensorFdProps(tensor, &props, &error);
  inferClearError(&error);
  syslog(LOG_INFO, "[%s] FD Prop Flags  : %d", n, static_cast<int>(props));
  size_t size = 0;
  inferGetTensorFdSize(tensor, &size, &error);
  inferClearError(&error);
  syslog(LOG_INFO, "[%s] FD Size        : %d", n, static_cast<int>(size));
  syslog(LOG_INFO, "[%s] Layout         : %d", n, static_cast<int>(inferGetTensorLayout(tensor, &error)));
  inferClearError(&error);
}
