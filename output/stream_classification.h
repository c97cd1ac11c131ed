// Which video streams carry drawings.
//
// Takes: the overlay and anonymized stream sizes from the settings, as text
//        ("1920x1080"; "0x0" for off) or as numbers; a stream's width and
//        height as the overlay service reports them (before rotation).
// Gives: g_OverlayInfo, the overlay's user data in the overlay service,
//        holding the three sizes; getStreamType, the kind of a stream.
#pragma once

#include <cstdint>
#include <string>

enum StreamType { OtherStream = 0, ApplicationStream = 1, OverlayStream = 2, AnonymizedStream = 3 };

typedef struct _OverlayInfo {
  uint32_t appStreamWidth = 800;
  uint32_t appStreamHeight = 450;
  uint32_t overlayStreamWidth = 0;
  uint32_t overlayStreamHeight = 0;
  uint32_t anonymizedStreamWidth = 0;
  uint32_t anonymizedStreamHeight = 0;
  // Which of the three sizes a stream has (before rotation); the earlier one
  // wins when sizes coincide, and 0 x 0 matches no stream.
  StreamType getStreamType(unsigned width, unsigned height) const;
} OverlayInfo;

extern OverlayInfo g_OverlayInfo;

// "WIDTHxHEIGHT": each side read as a decimal number after leading blanks,
// up to its first non-digit; the height ends at a second "x". A side
// without digits, or beyond any stream size, turns the stream off (0 x 0).
void SetOverlayStreamResolutionFromString(const std::string& text);
void SetAnonymizedStreamResolutionFromString(const std::string& text);
void SetOverlayStreamResolution(unsigned width, unsigned height);
void SetAnonymizedStreamResolution(unsigned width, unsigned height);
