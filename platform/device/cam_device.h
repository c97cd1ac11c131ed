/* Facts about the camera the application runs on. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

/* Directory in which the package of the application app_name is installed
 * (models, web page, parameter declarations), with a trailing '/'.
 * Newly allocated; free with g_free. */
gchar *cam_device_package_dir(const gchar *app_name);

G_END_DECLS
