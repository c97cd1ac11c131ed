// The picture a ward station shows with a new alarm: on each alarm start the
// next anonymized composition of the overlay service (people behind their
// boxes), about 480 pixels wide, goes to the broker as the camera's retained
// "snapshot" (JPEG). When no stream is drawn anonymized (the "Anonymized
// stream" is off) the overlay service draws an anonymized picture for it;
// the plain video is never sent. Main loop thread only.
#pragma once

#include <glib.h>

namespace camplatform {

// An event turned active at time_us (platform clock). Nothing happens when
// no broker is configured.
void alarm_snapshot_alarm_started(gint64 time_us);

// Width of the snapshots in pixels (at most; smaller streams stay as they
// are).
constexpr int kSnapshotWidth = 480;
// What a snapshot is.
constexpr char kSnapshotContentType[] = "image/jpeg";

}  // namespace camplatform
