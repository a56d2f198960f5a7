/*
 * Checks that encode_base64 and decode_base64 round-trip padded vectors, including empty input and
 * bytes with an embedded zero. decode_base64 must reject bad padding, data after padding,
 * whitespace and characters outside the alphabet.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\xff\x00\xfe", 3), "/wD+"}};
  for (const Case& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    EXPECT_EQ(decode_base64(c.text), std::string(c.bytes));
  }
}

TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm$v", "=Zm9"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv
