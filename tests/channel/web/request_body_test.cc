/*
 * Checks how the body framing of a request is decided, first from header values that are already
 * split out with their counts and then from the raw text of a request head. Each table row gives
 * the inputs and the expected BodyFraming fields: the declared length, whether a body is still to
 * come, whether it is chunked, and the refusal text. An empty refusal means the framing was
 * accepted. The second test reads header lines straight from the head text, so malformed or
 * repeated lines still decide the outcome.
 */
#include "channel/web/core/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::web {
namespace {

TEST(BodyFraming, ReadsTheLengthOrChunkingAndRefusesWhatItCannotTrust) {
  // length_count and encoding_count are how many Content-Length and Transfer-Encoding lines were
  // seen. The string fields hold the value read for each.
  struct Case {
    size_t length_count;
    std::string content_length;
    size_t encoding_count;
    std::string transfer_encoding;
    uint64_t declared;
    bool body_pending;
    bool chunked;
    std::string refusal;
  };
  // A refused request still reports body_pending true with declared 0, so it is never treated as
  // bodiless. For example, '12abc' is refused rather than read as 12, and two Content-Length lines
  // are refused even though '12' itself parses.
  const std::vector<Case> cases = {
      {0, "", 0, "", 0, false, false, ""},
      {1, "12", 0, "", 12, true, false, ""},
      {1, " 0 ", 0, "", 0, false, false, ""},
      {1, "12abc", 0, "", 0, true, false, "Invalid Content-Length"},
      {1, "", 0, "", 0, true, false, "Invalid Content-Length"},
      {1, "-1", 0, "", 0, true, false, "Invalid Content-Length"},
      {1, "99999999999999999999999", 0, "", 0, true, false, "Invalid Content-Length"},
      {2, "12", 0, "", 0, true, false, "Invalid Content-Length"},
      {0, "", 1, "chunked", 0, true, true, ""},
      {0, "", 1, " Chunked ", 0, true, true, ""},
      {0, "", 1, "gzip", 0, true, true, "Invalid request framing"},
      {0, "", 2, "chunked", 0, true, true, "Invalid request framing"},
      {1, "3", 1, "chunked", 0, true, true, "Invalid request framing"},
  };
  for (const Case& c : cases) {
    const BodyFraming framing =
        read_body_framing(c.length_count, c.content_length, c.encoding_count, c.transfer_encoding);
    // Names the row in failure output, e.g. 1 '12' 0 '' for the second row.
    const std::string label = std::to_string(c.length_count) + " '" + c.content_length + "' " +
                              std::to_string(c.encoding_count) + " '" + c.transfer_encoding + "'";
    EXPECT_EQ(framing.declared, c.declared) << label;
    EXPECT_EQ(framing.body_pending, c.body_pending) << label;
    EXPECT_EQ(framing.chunked, c.chunked) << label;
    EXPECT_EQ(framing.refusal, c.refusal) << label;
  }
}

TEST(BodyFraming, ReadsTheFramingHeadersAsTheHeadWritesThem) {
  struct Case {
    std::string head;
    uint64_t declared;
    bool body_pending;
    bool chunked;
    std::string refusal;
  };
  // A request line plus one Host header is shared by every row, so only the framing lines differ
  // between cases.
  const std::string line = "POST /message HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {line + "\r\n", 0, false, false, ""},
      {line + "Content-Length: 12\r\n\r\n", 12, true, false, ""},
      {line + "content-length:12\r\n\r\n", 12, true, false, ""},
      {line + "Content-Length: 0\r\n\r\n", 0, false, false, ""},
      {line + "Transfer-Encoding: chunked\r\n\r\n", 0, true, true, ""},
      {line + "TRANSFER-ENCODING:\tChunked \r\n\r\n", 0, true, true, ""},
      // Lines the HTTP library drops or files under another name still count.
      {line + "Content-Length: \r\n\r\n", 0, true, false, "Invalid Content-Length"},
      {line + "Content-Length:\r\n\r\n", 0, true, false, "Invalid Content-Length"},
      {line + "Content-Length: 3\r\nContent-Length:\r\n\r\n", 0, true, false,
       "Invalid Content-Length"},
      {line + "Content-Length : 3\r\n\r\n", 0, true, false, "Invalid request framing"},
      {line + " Content-Length: 3\r\n\r\n", 0, true, false, "Invalid request framing"},
      {line + "Transfer-Encoding\t: chunked\r\n\r\n", 0, true, false, "Invalid request framing"},
      {line + "Transfer-Encoding: \r\n\r\n", 0, true, true, "Invalid request framing"},
      {line + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true, true,
       "Invalid request framing"},
      {line + "Content-Length: %33\r\n\r\n", 0, true, false, "Invalid Content-Length"},
      // Other names, and the body after the head, are not read.
      {line + "X-Content-Length: 3\r\nContent-Lengths: 4\r\n\r\nContent-Length: 5\r\n", 0, false,
       false, ""},
      {"POST /message HTTP/1.1\nContent-Length: 7\n\n", 7, true, false, ""},
  };
  // These rows have no separate label, so the head text itself is printed when an expectation
  // fails.
  for (const Case& c : cases) {
    const BodyFraming framing = read_head_framing(c.head);
    EXPECT_EQ(framing.declared, c.declared) << c.head;
    EXPECT_EQ(framing.body_pending, c.body_pending) << c.head;
    EXPECT_EQ(framing.chunked, c.chunked) << c.head;
    EXPECT_EQ(framing.refusal, c.refusal) << c.head;
  }
}

}  // namespace
}  // namespace kiv::web
