// The gateway-style reply of an application handler (header lines, an empty
// line, the body) turned into the parts of an HTTP response.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace camplatform {

struct GatewayReply {
  bool valid = true;         // false: the reply could not be read (see error)
  std::string error;         // why it could not be read
  unsigned status = 200;     // from the "Status" line; 200 without one
  std::string reason;        // text after the code; empty: the standard one
  std::string content_type;  // from "Content-Type"; may be empty
  std::vector<std::pair<std::string, std::string>> headers;  // the others
  std::string body;
};

// Reads a reply. Nothing at all is an empty 200. Header lines end in "\r\n"
// (a bare "\n" is accepted); a reply that stops before the empty line has
// headers only. Length and framing headers of the handler are ignored, the
// server sets them.
GatewayReply parse_gateway_reply(const char* data, std::size_t length);

}  // namespace camplatform
