// The table of user circles; see user_circles.h.
#include "output/user_circles.h"

#include <syslog.h>

#include "output/overlay_manager.h"

UserCircle g_UserCircles[MAX_USER_CIRCLES];
int g_nUserCircles = 0;

void OverlayManager::addUserCircle(int cx, int cy, int radius, int colorIndex, int lineWidth) {
  // A full table keeps its circles and drops the new one, so the index below stays within 0 to
  // 255.
  if (g_nUserCircles >= MAX_USER_CIRCLES) {
    syslog(LOG_ERR, "OverlayManager::addUserCircle too many user circles");
    return;
  }
  g_UserCircles[g_nUserCircles++] = UserCircle{cx, cy, radius, colorIndex, lineWidth};
}

// Old entries stay in place until addUserCircle overwrites them.
void OverlayManager::clearUserOverlays() { g_nUserCircles = 0; }
