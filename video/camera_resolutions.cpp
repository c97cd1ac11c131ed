/*
 * Merges the stream sizes reported by every video channel into one ordered set, and formats that
 * set as text.
 */
#include "video/camera_resolutions.h"

#include <syslog.h>

#include <sstream>

#include "platform/video/vidstream.h"

ResolutionSet getCameraResolutions() {
  ResolutionSet set;
  GError* error = nullptr;
  GList* channels = vid_channel_get_all(&error);
  if (!channels) {
    g_clear_error(&error);
    syslog(LOG_INFO, "getCameraResolutions: Failed to get all channels.");
    return set;
  }
  syslog(LOG_INFO, "getCameraResolutions: Successfully got all channels.");
  for (GList* it = channels; it; it = it->next) {
    VidResolutionSet* list = vid_channel_get_resolutions(VID_CHANNEL(it->data), nullptr, &error);
    if (!list) {
      // Resets error to null, as GLib requires before it is passed to another call; a channel that
      // fails is skipped.
      g_clear_error(&error);
      continue;
    }
    // Sizes shared by several channels end up in the set once.
    for (gsize i = 0; i < list->count; ++i)
      set.insert(Resolution{list->resolutions[i].width, list->resolutions[i].height});
    g_free(list);
  }
  g_list_free_full(channels, g_object_unref);
  return set;
}

std::string getCamerasResolutionsAsCsv() {
  std::ostringstream out;
  for (const Resolution& r : getCameraResolutions()) out << r.width << "x" << r.height << ",";
  return out.str();
}
