// Stream sizes from the settings and the classification of streams by size;
// see stream_classification.h.
#include "output/stream_classification.h"

#include <cctype>

OverlayInfo g_OverlayInfo;

namespace {

// The lenient reading of a size. The settings check a value before it is
// stored (parse_resolution in settings/keys/settings_keys.h), so what arrives here
// is "", "0", "0x0" or a well-formed size, on which both readings agree
// (stream_classification_test.cpp); other text is read as it always was.

// Reads a decimal number after leading blanks; stops at the first non-digit.
// 0 when there are no digits or the number is beyond any stream size.
unsigned parseSide(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned long value = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > 100000) return 0;
  }
  return digits ? static_cast<unsigned>(value) : 0;
}

void parseResolution(const std::string& text, unsigned& width, unsigned& height) {
  const std::size_t x = text.find('x');
  width = parseSide(text.substr(0, x));
  height = 0;
  if (x != std::string::npos) {
    const std::size_t next = text.find('x', x + 1);
    height = parseSide(text.substr(x + 1, next == std::string::npos ? std::string::npos : next - x - 1));
  }
  // A size with one side 0 names no stream.
  if (width == 0 || height == 0) width = height = 0;
}

}  // namespace

StreamType _OverlayInfo::getStreamType(unsigned width, unsigned height) const {
  auto is = [&](uint32_t w, uint32_t h) { return w != 0 && h != 0 && w == width && h == height; };
  if (is(appStreamWidth, appStreamHeight)) return ApplicationStream;
  if (is(overlayStreamWidth, overlayStreamHeight)) return OverlayStream;
  if (is(anonymizedStreamWidth, anonymizedStreamHeight)) return AnonymizedStream;
  return OtherStream;
}

void SetOverlayStreamResolution(unsigned width, unsigned height) {
  g_OverlayInfo.overlayStreamWidth = width;
  g_OverlayInfo.overlayStreamHeight = height;
}

void SetAnonymizedStreamResolution(unsigned width, unsigned height) {
  g_OverlayInfo.anonymizedStreamWidth = width;
  g_OverlayInfo.anonymizedStreamHeight = height;
}

void SetOverlayStreamResolutionFromString(const std::string& text) {
  unsigned w, h;
  parseResolution(text, w, h);
  SetOverlayStreamResolution(w, h);
}

void SetAnonymizedStreamResolutionFromString(const std::string& text) {
  unsigned w, h;
  parseResolution(text, w, h);
  SetAnonymizedStreamResolution(w, h);
}
