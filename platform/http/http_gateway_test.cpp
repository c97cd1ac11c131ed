/*
 * Checks parse_gateway_reply against a table of raw replies and the fields each should give. A
 * separate test covers the list of remaining headers, which the table has no column for.
 */
#include "platform/http/http_gateway.h"

#include <gtest/gtest.h>

namespace camplatform {
namespace {

// One raw reply and its expected reading. For a reply that should be refused only valid is
// compared, so the table leaves its other columns at 0 or empty.
struct Case {
  const char* name;
  std::string raw;
  bool valid;
  unsigned status;
  std::string reason;
  std::string content_type;
  std::string body;
};

class GatewayReplyTest : public ::testing::TestWithParam<Case> {};

TEST_P(GatewayReplyTest, ReadsTheReply) {
  const Case& c = GetParam();
  GatewayReply r = parse_gateway_reply(c.raw.data(), c.raw.size());
  EXPECT_EQ(r.valid, c.valid) << r.error;
  if (!c.valid) return;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.content_type, c.content_type);
  EXPECT_EQ(r.body, c.body);
}

// The names become part of the test names, so they are unique and made of letters only. The
// literal in ControlCharInValue is split because a hex escape takes in every hex digit after it:
// written in one piece, \x01b would be the single character 0x1b.
INSTANTIATE_TEST_SUITE_P(
    Replies, GatewayReplyTest,
    ::testing::Values(
        Case{"Nothing", "", true, 200, "", "", ""},
        Case{"PlainOk", "Content-Type: text/plain\r\nStatus: 200 OK\r\n\r\n408", true, 200, "OK", "text/plain", "408"},
        Case{"XmlNoBody", "Content-Type: text/xml\r\nStatus: 200 OK\r\n\r\n", true, 200, "OK", "text/xml", ""},
        Case{"TabReason", "Content-Type: text/plain\r\nStatus: 406\tNot Acceptable\r\n\r\n", true, 406,
             "Not Acceptable", "text/plain", ""},
        Case{"HeadersOnlyNoBlankLine", "Content-Type: text/plain\r\n", true, 200, "", "text/plain", ""},
        Case{"BareNewlines", "Status: 400 Bad Request\n\nno", true, 400, "Bad Request", "", "no"},
        Case{"BodyKeepsLineBreaks", "Status: 200 OK\r\n\r\na\r\n\r\nb", true, 200, "OK", "", "a\r\n\r\nb"},
        Case{"CodeWithoutReason", "Status: 204\r\n\r\n", true, 204, "", "", ""},
        Case{"NotAHeader", "<app></app>", false, 0, "", "", ""},
        Case{"StatusNotANumber", "Status: OK\r\n\r\n", false, 0, "", "", ""},
        Case{"StatusOutOfRange", "Status: 999 Nine\r\n\r\n", false, 0, "", "", ""},
        Case{"StatusRunOn", "Status: 2000\r\n\r\n", false, 0, "", "", ""},
        Case{"ControlCharInValue", std::string("X-A: a\x01") + "b\r\n\r\n", false, 0, "", "", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(GatewayReply, DropsFramingHeadersAndKeepsOthers) {
  // The length of 99 contradicts the four-byte body; the body must still be what follows the empty
  // line.
  const std::string raw = "Content-Length: 99\r\nTransfer-Encoding: chunked\r\nX-Extra: yes\r\n\r\nbody";
  GatewayReply r = parse_gateway_reply(raw.data(), raw.size());
  ASSERT_TRUE(r.valid);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "X-Extra");
  EXPECT_EQ(r.headers[0].second, "yes");
  EXPECT_EQ(r.body, "body");
}

}  // namespace
}  // namespace camplatform
