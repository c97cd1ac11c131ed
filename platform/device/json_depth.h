// A bound on the nesting of JSON text, checked before the text is parsed:
// the JSON parser recurses once per level, so text nested deeply enough
// (a file of 100,000 "[") would overflow the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace camplatform {

// Deeper than any file of the camera or the application needs.
constexpr int kJsonMaxDepth = 64;

// True when no object or array of text is nested deeper than max_depth
// (strings are skipped); otherwise false, with why saying where.
bool json_depth_within(std::string_view text, int max_depth, std::string& why);

}  // namespace camplatform
