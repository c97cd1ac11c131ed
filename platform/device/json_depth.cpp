/*
 * Walks the text once, byte by byte, counting open brackets outside strings and stopping at the
 * first one beyond the limit; whether brackets match in kind is not checked.
 */
#include "platform/device/json_depth.h"

namespace camplatform {

bool json_depth_within(std::string_view text, int max_depth, std::string& why) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        why = "nested more than " + std::to_string(max_depth) + " levels deep (at byte " + std::to_string(i) + ")";
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace camplatform
