/* Parameter service: named text values kept per application, persistent
 * across restarts and updates. */
#pragma once
#include <glib.h>

G_BEGIN_DECLS

typedef struct _CamParam CamParam;

#define CAM_PARAM_ERROR (cam_param_error_quark())
GQuark cam_param_error_quark(void);

typedef enum {
  CAM_PARAM_STORE_ERROR = 1,      /* the state database failed */
  CAM_PARAM_NOT_FOUND_ERROR = 2,  /* no parameter of that name */
  CAM_PARAM_READ_ONLY_ERROR = 3,  /* a camera parameter cannot be set */
  CAM_PARAM_INVALID_ERROR = 4,    /* a name or value that cannot be stored */
  CAM_PARAM_ADDED_ERROR = 13      /* the parameter exists already */
} CamParamError;

/* Opens the parameters of app_name. Parameters declared in the package
 * (parameters.json in the package directory) are created with their initial
 * values when they do not exist yet. NULL with an error when the state
 * database cannot be opened or is damaged; it is never reset. */
CamParam *cam_param_new(const gchar *app_name, GError **error);
void cam_param_free(CamParam *handle);

/* Creates a parameter with an initial value; type is informational and may
 * be NULL. CAM_PARAM_ADDED_ERROR when it exists (its value is kept). */
gboolean cam_param_add(CamParam *handle, const gchar *name, const gchar *initial_value,
                       const gchar *type, GError **error);

/* Stores a value; with do_sync it is on disk when the call returns. */
gboolean cam_param_set(CamParam *handle, const gchar *name, const gchar *value,
                       gboolean do_sync, GError **error);

/* A group of sets stored as one: after cam_param_begin, the sets (and adds)
 * on this handle are held in one transaction until cam_param_commit stores
 * all of them at once. If any of them failed, or the commit fails (a full
 * disk), or the process ends before the commit, none of them is stored and
 * the values before the group stay. Reads on this handle during the group
 * see its sets. One group at a time per handle. */
gboolean cam_param_begin(CamParam *handle, GError **error);
/* FALSE with an error (none of the group is stored) when a set of the group
 * failed or the group could not be written. */
gboolean cam_param_commit(CamParam *handle, GError **error);
/* Drops the sets of the group. */
void cam_param_rollback(CamParam *handle);

/* Reads a value into a newly allocated text (free with g_free). Besides the
 * application's own parameters, the camera's "root.Video.Rotation" and
 * "root.Device.ModelName" can be read. */
gboolean cam_param_get(CamParam *handle, const gchar *name, gchar **value, GError **error);

G_END_DECLS
