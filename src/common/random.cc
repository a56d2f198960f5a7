#include "common/random.h"

#include <openssl/rand.h>

#include <random>
#include <vector>

#include "common/text_util.h"

namespace kiv {

std::string random_hex(size_t digits) {
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system source is never expected to fail; fall back rather than fail a file write.
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out =
      hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out.resize(digits);
  return out;
}

}  // namespace kiv
