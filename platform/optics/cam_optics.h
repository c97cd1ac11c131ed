/* Optics service: facts about the camera's lens. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

#define CAM_OPTICS_ERROR (cam_optics_error_quark())
GQuark cam_optics_error_quark(void);

typedef enum {
  CAM_OPTICS_UNAVAILABLE_ERROR = 1 /* the lens does not report the value */
} CamOpticsError;

/* The lens focal length in micrometres. FALSE with an error when the lens
 * does not report it. */
gboolean cam_optics_get_focal_length(gint *focal_length_um, GError **error);

G_END_DECLS
