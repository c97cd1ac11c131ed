#include "platform/device/cam_device.h"

#include "platform/device/device_profile.h"

gchar* cam_device_package_dir(const gchar* app_name) {
  (void)app_name;  // the host installs a single application
  return g_strdup(camplatform::device_profile_or_exit().package_dir.c_str());
}
