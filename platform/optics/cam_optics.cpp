/*
 * Answers the focal length query from the device profile and turns a missing value into a GError
 * that names the profile.
 */
#include "platform/optics/cam_optics.h"

#include "platform/device/device_profile.h"

G_DEFINE_QUARK(cam-optics-error-quark, cam_optics_error)

gboolean cam_optics_get_focal_length(gint* focal_length_um, GError** error) {
  const camplatform::DeviceProfile& profile = camplatform::device_profile_or_exit();
  if (!profile.focal_length_um) {
    g_set_error(error, CAM_OPTICS_ERROR, CAM_OPTICS_UNAVAILABLE_ERROR,
                "the lens focal length is not known (device profile %s has no focal_length_um)",
                profile.origin.c_str());
    return FALSE;
  }
  // The pointer may be null when a caller only asks whether the value is known.
  if (focal_length_um) *focal_length_um = *profile.focal_length_um;
  return TRUE;
}
