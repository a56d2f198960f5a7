/*
 * Checks md5_hex and sha256_hex against fixed expected lowercase hex digests. The two functions
 * are called alternately, twice over, first on the test thread and then on a second thread, so any
 * state carried between calls or tied to a thread would show up as a wrong digest. One longer
 * input checks MD5 across many blocks.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kiv {
namespace {

// One input paired with its expected MD5 and SHA-256 digests in lowercase hex.
struct DigestCase {
  std::string input;
  std::string md5;
  std::string sha256;
};

const DigestCase kDigestCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
     "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
};

// The two algorithms alternate on one thread (and on a second one): every answer stays exact.
TEST(DigestTest, KnownDigestsInAnyOrderAndOnAnyThread) {
  auto check_all = [] {
    for (int round = 0; round < 2; ++round) {
      for (const auto& c : kDigestCases) {
        EXPECT_EQ(md5_hex(c.input), c.md5) << c.input;
        EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;
      }
    }
  };
  check_all();
  // The main thread's pass has already finished and other is joined before the last check, so the
  // two passes run one after the other, not at the same time.
  std::thread other(check_all);
  other.join();
  // 1000 bytes fill many 64-byte MD5 blocks and leave a partial tail that gets padded.
  EXPECT_EQ(md5_hex(std::string(1000, 'a')), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

}  // namespace
}  // namespace kiv
