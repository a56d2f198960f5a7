#include "common/random.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "common/text_util.h"

namespace kiv {

namespace {

// Bytes drawn from the cryptographic source in one call and handed out in slices: one call costs
// about as much for a few hundred bytes as for sixteen, and ids are asked for on every turn. Each
// thread keeps its own, and a forked child never hands out what its parent already had.
struct RandomHexPool {
  std::array<unsigned char, 512> bytes{};
  size_t used = 512;
  pid_t owner = 0;

  void take(unsigned char* out, size_t count) {
    const pid_t pid = ::getpid();
    if (pid != owner) {
      owner = pid;
      used = bytes.size();
    }
    while (count > 0) {
      if (used == bytes.size()) refill();
      const size_t n = std::min(count, bytes.size() - used);
      std::memcpy(out, bytes.data() + used, n);
      // A handed-out byte is not kept in memory longer than needed.
      std::memset(bytes.data() + used, 0, n);
      used += n;
      out += n;
      count -= n;
    }
  }

  void refill() {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      // The system source is never expected to fail; fall back rather than fail a file write.
      std::random_device rd;
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
    }
    used = 0;
  }
};

}  // namespace

std::string random_hex(size_t digits) {
  thread_local RandomHexPool pool;
  std::array<unsigned char, 64> small{};
  std::string raw;
  const size_t count = (digits + 1) / 2;
  unsigned char* bytes = small.data();
  if (count > small.size()) {
    raw.resize(count);
    bytes = reinterpret_cast<unsigned char*>(raw.data());
  }
  pool.take(bytes, count);
  std::string out = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), count));
  out.resize(digits);
  return out;
}

}  // namespace kiv
