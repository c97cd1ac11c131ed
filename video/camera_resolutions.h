// The stream resolutions the camera offers, from the platform's video
// service.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct Resolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator<(const Resolution& other) const {
    return width < other.width || (width == other.width && height < other.height);
  }
  bool operator==(const Resolution&) const = default;
};
using ResolutionSet = std::set<Resolution>;

// Every resolution of every video channel.
ResolutionSet getCameraResolutions();
// "640x480,800x450,..." in ascending order, each followed by ",".
std::string getCamerasResolutionsAsCsv();
