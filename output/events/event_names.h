// The display names of the application's events: declared at start-up,
// raised by the cycle and the analysis, read back by the status line and
// the replay's evaluation.
#pragma once

inline constexpr char kEventOutOfBed[] = "Patient Out of Bed";
inline constexpr char kEventFall[] = "Fall Detected";
inline constexpr char kEventVideoInaccessible[] = "Video Stream Inaccessible";
