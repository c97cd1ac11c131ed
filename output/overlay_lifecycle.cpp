// The overlay's life in the platform's overlay service: set-up with the three
// callbacks, creation, the redraw request of every cycle and the teardown.
//
// Takes: the overlay service (camoverlay); g_OverlayInfo as the overlay's
//        user data.
// Gives: OverlayManager's constructor and destructor, renderFindings,
//        createOverlay, m_OverlayID, the adjustment callback (the overlay
//        sized to the stream, turned with it) and the select callback
//        (every stream; the render callback picks the streams it paints);
//        the owner g_overlayManager.
#include <syslog.h>

#include "output/overlay_manager.h"
#include "video/ImageFrameSource.h"

std::unique_ptr<OverlayManager> g_overlayManager;
int OverlayManager::m_OverlayID = 0;

namespace {

void logAndClear(const char* format, GError** error) {
  if (*error) syslog(LOG_ERR, format, (*error)->message);
  g_clear_error(error);
}

}  // namespace

OverlayManager::OverlayManager() {
  GError* error = nullptr;
  if (!camoverlay_is_backend_supported(CAMOVERLAY_CAIRO_IMAGE_BACKEND))
    syslog(LOG_ERR, "CAMOVERLAY_CAIRO_IMAGE_BACKEND is not supported");

  camoverlay_settings settings;
  camoverlay_init_camoverlay_settings(&settings);
  settings.render_callback = renderCallback;
  settings.adjustment_callback = adjustmentCallback;
  settings.select_callback = selectStreamCallback;
  settings.backend = CAMOVERLAY_CAIRO_IMAGE_BACKEND;
  if (!camoverlay_init(&settings, &error))
    logAndClear("OverlayManager::OverlayManager Failed to initialize camoverlay: %s", &error);

  const gint maxWidth = camoverlay_get_max_resolution_width(1, &error);
  g_clear_error(&error);
  const gint maxHeight = camoverlay_get_max_resolution_height(1, &error);
  g_clear_error(&error);

  m_OverlayID = createOverlay(maxWidth, maxHeight);

  if (!camoverlay_redraw(&error)) {
    logAndClear("OverlayManager::OverlayManager failed to do initial draw of overlays: %s", &error);
    camoverlay_destroy_overlay(m_OverlayID, &error);
    g_clear_error(&error);
    camoverlay_cleanup();
  }
}

OverlayManager::~OverlayManager() {
  GError* error = nullptr;
  camoverlay_destroy_overlay(m_OverlayID, &error);
  g_clear_error(&error);
  camoverlay_cleanup();
}

bool OverlayManager::renderFindings() const {
  GError* error = nullptr;
  if (!camoverlay_redraw(&error)) {
    syslog(LOG_ERR, "OverlayManager::renderFindings Failed to redraw overlay (%d): %s", error ? error->code : 0,
           error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  return true;
}

void OverlayManager::adjustmentCallback(gint id, camoverlay_stream_data* stream, camoverlay_position_type* postype,
                                        gfloat* overlay_x, gfloat* overlay_y, gint* overlay_width,
                                        gint* overlay_height, gpointer user_data) {
  if (!stream || !overlay_width || !overlay_height) return;
  if (isQuarterTurn(stream->rotation)) {
    *overlay_width = stream->height;
    *overlay_height = stream->width;
  } else {
    *overlay_width = stream->width;
    *overlay_height = stream->height;
  }
}

gboolean OverlayManager::selectStreamCallback(gint camera, guint width, guint height, guint rotation,
                                              gboolean is_mirrored, camoverlay_stream_type stream_type) {
  return TRUE;
}

int OverlayManager::createOverlay(int width, int height) {
  camoverlay_overlay_data data;
  camoverlay_init_overlay_data(&data);
  data.anchor_point = CAMOVERLAY_ANCHOR_TOP_LEFT;
  data.postype = CAMOVERLAY_TOP_LEFT;
  data.x = 0;
  data.y = 0;
  data.width = width;
  data.height = height;
  data.colorspace = CAMOVERLAY_COLORSPACE_ARGB32;
  data.scale_to_stream = FALSE;
  GError* error = nullptr;
  const gint id = camoverlay_create_overlay(&data, &g_OverlayInfo, &error);
  if (error) {
    logAndClear("OverlayManager::createOverlayFindings failed to create overlay: %s", &error);
    return 0;
  }
  return id;
}
