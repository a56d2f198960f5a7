#include "channel/web/core/request_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::web {
namespace {

TEST(BodyFraming, ReadsTheLengthOrChunkingAndRefusesWhatItCannotTrust) {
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
    const std::string label = std::to_string(c.length_count) + " '" + c.content_length + "' " +
                              std::to_string(c.encoding_count) + " '" + c.transfer_encoding + "'";
    EXPECT_EQ(framing.declared, c.declared) << label;
    EXPECT_EQ(framing.body_pending, c.body_pending) << label;
    EXPECT_EQ(framing.chunked, c.chunked) << label;
    EXPECT_EQ(framing.refusal, c.refusal) << label;
  }
}

}  // namespace
}  // namespace kiv::web
