#include "models/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/utf8.h"
#include "config/config.h"

namespace kiv {
namespace {

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
constexpr uintmax_t kMaxFileBytes = 64u << 20;  // the real files are a few MB
constexpr size_t kMaxRanks = 4'000'000;
// Per match attempt. The encodings' patterns backtrack at most once over a run of white space, so
// real text stays far below this; it only stops a broken pattern from spinning.
constexpr uint32_t kMatchLimit = 50'000'000;
// Pieces up to this many bytes are merged with a plain scan (fast for the short pieces that make
// up nearly all text); longer ones with a heap, so a long run costs n log n rather than n^2.
constexpr size_t kScanMergeMaxBytes = 64;

struct CodeFree {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof(buf));
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Length of the UTF-8 sequence led by `c` (the text is known to be well formed).
size_t code_point_bytes(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  return 2;
}

bool parse_uint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Byte sequence -> rank, open addressing over one arena of token bytes. Immutable once built.
class RankTable {
 public:
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    entries_.reserve(n);
    byte_rank_.fill(kNoRank);
  }

  // False when `bytes` is already present (or the table is full).
  bool insert(std::string_view bytes, uint32_t rank) {
    if (entries_.size() + 1 > slots_.size() / 2) return false;
    size_t i = std::hash<std::string_view>{}(bytes)&mask_;
    while (slots_[i] != 0) {
      if (key(entries_[slots_[i] - 1]) == bytes) return false;
      i = (i + 1) & mask_;
    }
    entries_.push_back(
        {static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(bytes.size()), rank});
    arena_.append(bytes);
    slots_[i] = static_cast<uint32_t>(entries_.size());
    if (bytes.size() == 1) byte_rank_[static_cast<unsigned char>(bytes[0])] = rank;
    return true;
  }

  uint32_t find(std::string_view bytes) const {
    if (bytes.size() == 1) return byte_rank_[static_cast<unsigned char>(bytes[0])];
    size_t i = std::hash<std::string_view>{}(bytes)&mask_;
    while (slots_[i] != 0) {
      const Entry& e = entries_[slots_[i] - 1];
      if (key(e) == bytes) return e.rank;
      i = (i + 1) & mask_;
    }
    return kNoRank;
  }

  size_t size() const { return entries_.size(); }
  bool every_byte_ranked() const {
    for (uint32_t r : byte_rank_)
      if (r == kNoRank) return false;
    return true;
  }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
    uint32_t rank;
  };
  std::string_view key(const Entry& e) const {
    return std::string_view(arena_).substr(e.offset, e.length);
  }

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 marks a free slot
  size_t mask_ = 0;
  std::array<uint32_t, 256> byte_rank_{};
};

struct IdSink {
  std::vector<uint32_t>& ids;
  void add(uint32_t rank) { ids.push_back(rank); }
};
struct CountSink {
  size_t n = 0;
  void add(uint32_t) { ++n; }
};

}  // namespace

struct Tokenizer::Impl {
  std::string name;
  RankTable ranks;
  std::unique_ptr<pcre2_code, CodeFree> pattern;
  // Read-only once built (no JIT stack is assigned), so all threads share it.
  std::unique_ptr<pcre2_match_context, MatchContextFree> match_context;

  template <typename Sink>
  void encode(std::string_view input, Sink& sink) const;
  template <typename Sink>
  void encode_piece(std::string_view piece, Sink& sink) const;
  template <typename Sink>
  void merge_by_scan(std::string_view piece, Sink& sink) const;
  template <typename Sink>
  void merge_by_heap(std::string_view piece, Sink& sink) const;
  template <typename Sink>
  void emit(std::string_view part, Sink& sink) const;
};

template <typename Sink>
void Tokenizer::Impl::encode(std::string_view input, Sink& sink) const {
  std::string repaired;
  std::string_view text = input;
  if (!utf8::is_valid(input)) {
    repaired = utf8::to_valid(input);
    text = repaired;
  }
  if (text.empty()) return;

  std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create_from_pattern(pattern.get(), nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  bool warned = false;
  size_t offset = 0;
  while (offset < text.size()) {
    int rc = PCRE2_ERROR_NOMEMORY;
    if (md) {
      // The text was validated above, so PCRE2 need not re-check it on every call.
      rc = pcre2_match(pattern.get(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, md.get(),
                       match_context.get());
      // The JIT's small default stack can run out where the interpreter, which keeps its
      // backtracking state on the heap, still succeeds.
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(pattern.get(), subject, text.size(), offset,
                         PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md.get(), match_context.get());
      }
    }
    if (rc == PCRE2_ERROR_NOMATCH) break;  // the rest matches nothing: it has no tokens
    if (rc < 0) {
      // Every further attempt on this stretch would likely fail the same costly way, so the rest
      // of the line is taken one character at a time without the matcher.
      if (!warned) {
        LOG_WARNING("[Tokenizer] {}: pattern match failed at byte {} ({}); splitting by character",
                    name, offset, pcre2_message(rc));
        warned = true;
      }
      size_t line_end = text.find('\n', offset);
      line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
      while (offset < line_end) {
        size_t len = code_point_bytes(static_cast<unsigned char>(text[offset]));
        encode_piece(text.substr(offset, len), sink);
        offset += len;
      }
      continue;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[1] <= ov[0]) {
      // An empty match (no shipped pattern has one): step over one character without a token.
      if (ov[0] >= text.size()) break;
      offset = ov[0] + code_point_bytes(static_cast<unsigned char>(text[ov[0]]));
      continue;
    }
    encode_piece(text.substr(ov[0], ov[1] - ov[0]), sink);
    offset = ov[1];
  }
}

template <typename Sink>
void Tokenizer::Impl::encode_piece(std::string_view piece, Sink& sink) const {
  if (uint32_t whole = ranks.find(piece); whole != kNoRank) {
    sink.add(whole);
  } else if (piece.size() <= kScanMergeMaxBytes) {
    merge_by_scan(piece, sink);
  } else {
    merge_by_heap(piece, sink);
  }
}

// A final part is a single byte or the result of a ranked merge, so it always has a rank; the
// byte-wise branch only guards against a table that breaks that.
template <typename Sink>
void Tokenizer::Impl::emit(std::string_view part, Sink& sink) const {
  if (uint32_t rank = ranks.find(part); rank != kNoRank) {
    sink.add(rank);
    return;
  }
  for (char c : part) sink.add(ranks.find(std::string_view(&c, 1)));
}

// Repeatedly merges the adjacent pair of lowest rank (the leftmost on a tie).
template <typename Sink>
void Tokenizer::Impl::merge_by_scan(std::string_view piece, Sink& sink) const {
  struct Part {
    uint32_t start;
    uint32_t rank;  // rank of this part merged with the next one
  };
  std::array<Part, kScanMergeMaxBytes + 1> parts;  // the last entry marks the end of the piece
  size_t count = piece.size() + 1;
  auto pair_rank = [&](size_t i) -> uint32_t {
    if (i + 2 >= count) return kNoRank;
    return ranks.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (size_t i = 0; i < count; ++i) parts[i] = {static_cast<uint32_t>(i), kNoRank};
  for (size_t i = 0; i + 2 < count; ++i) parts[i].rank = pair_rank(i);

  while (count > 2) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < count; ++i)
      if (parts[i].rank < parts[best].rank) best = i;
    if (parts[best].rank == kNoRank) break;
    std::memmove(&parts[best + 1], &parts[best + 2], (count - best - 2) * sizeof(Part));
    --count;
    parts[best].rank = pair_rank(best);
    if (best > 0) parts[best - 1].rank = pair_rank(best - 1);
  }
  for (size_t i = 0; i + 1 < count; ++i)
    emit(piece.substr(parts[i].start, parts[i + 1].start - parts[i].start), sink);
}

// The same merge order as merge_by_scan, with the candidate pairs in a min-heap keyed by (rank,
// start) and the parts in a linked list. Pairs made stale by a neighbouring merge are skipped when
// they surface: a pair is live while its left part starts at `start` and its right part ends at
// `end`.
template <typename Sink>
void Tokenizer::Impl::merge_by_heap(std::string_view piece, Sink& sink) const {
  struct Candidate {
    uint32_t rank;
    uint32_t start;
    uint32_t end;
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : start > o.start;
    }
  };
  const auto n = static_cast<uint32_t>(piece.size());
  std::vector<uint32_t> next(n);  // start of the following part (n at the end)
  std::vector<uint32_t> prev(n);  // start of the preceding part (meaningless for the first)
  std::vector<uint8_t> alive(n, 1);
  for (uint32_t p = 0; p < n; ++p) {
    next[p] = p + 1;
    prev[p] = p == 0 ? 0 : p - 1;
  }
  auto rank_of = [&](uint32_t a, uint32_t b) { return ranks.find(piece.substr(a, b - a)); };

  std::vector<Candidate> storage;
  storage.reserve(n);
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap(std::greater<>{},
                                                                              std::move(storage));
  for (uint32_t p = 0; p + 1 < n; ++p)
    if (uint32_t r = rank_of(p, p + 2); r != kNoRank) heap.push({r, p, p + 2});

  while (!heap.empty()) {
    Candidate c = heap.top();
    heap.pop();
    if (!alive[c.start]) continue;
    uint32_t right = next[c.start];
    if (right >= n || next[right] != c.end) continue;
    alive[right] = 0;
    next[c.start] = c.end;
    if (c.end < n) prev[c.end] = c.start;
    if (c.start > 0) {
      uint32_t left = prev[c.start];
      if (uint32_t r = rank_of(left, c.end); r != kNoRank) heap.push({r, left, c.end});
    }
    if (c.end < n) {
      uint32_t after = next[c.end];
      if (uint32_t r = rank_of(c.start, after); r != kNoRank) heap.push({r, c.start, after});
    }
  }
  for (uint32_t p = 0; p < n; p = next[p]) emit(piece.substr(p, next[p] - p), sink);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

const std::string& Tokenizer::name() const { return impl_->name; }

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 4 + 1);
  IdSink sink{ids};
  impl_->encode(text, sink);
  return ids;
}

size_t Tokenizer::count(std::string_view text) const {
  CountSink sink;
  impl_->encode(text, sink);
  return sink.n;
}

Result<std::shared_ptr<const Tokenizer>> Tokenizer::load(const std::filesystem::path& data_file) {
  const std::string where = "tokenizer data " + data_file.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(data_file, ec))
    return fail(ErrorCode::kNotFound, where + ": no such file");
  auto size = std::filesystem::file_size(data_file, ec);
  if (ec) return fail(errno_error(where, ec.value()));
  if (size > kMaxFileBytes) return fail(ErrorCode::kTooLarge, where + ": file too large");
  std::string content(static_cast<size_t>(size), '\0');
  {
    std::ifstream in(data_file, std::ios::binary);
    if (!in || !in.read(content.data(), static_cast<std::streamsize>(content.size())))
      return fail(ErrorCode::kIo, where + ": cannot read");
  }

  auto impl = std::make_unique<Impl>();
  impl->name = data_file.stem().string();
  auto bad = [&](size_t line_no, const std::string& what) {
    return fail(ErrorCode::kInvalidArgument,
                where + ": line " + std::to_string(line_no) + ": " + what);
  };

  std::string_view rest(content);
  size_t line_no = 0;
  auto next_line = [&](std::string_view& line) {
    if (rest.empty()) return false;
    size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // tolerate CRLF checkouts
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_no;
    return true;
  };

  std::optional<std::string> pattern;
  std::optional<size_t> expected;
  std::string_view line;
  while (!expected && next_line(line)) {
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("pattern ")) {
      if (pattern) return bad(line_no, "second pattern");
      pattern = std::string(line.substr(8));
    } else if (line.starts_with("special ")) {
      // Special tokens are never produced from input text; the lines are only checked.
      std::string_view spec = line.substr(8);
      size_t sp = spec.rfind(' ');
      uint64_t rank = 0;
      if (sp == 0 || sp == std::string_view::npos || !parse_uint(spec.substr(sp + 1), rank))
        return bad(line_no, "expected \"special <text> <rank>\"");
    } else if (line.starts_with("ranks ")) {
      uint64_t n = 0;
      if (!parse_uint(line.substr(6), n) || n == 0 || n > kMaxRanks)
        return bad(line_no, "bad rank count");
      expected = static_cast<size_t>(n);
    } else {
      return bad(line_no, "unknown line");
    }
  }
  if (!pattern) return fail(ErrorCode::kInvalidArgument, where + ": no pattern");
  if (!expected) return fail(ErrorCode::kInvalidArgument, where + ": no ranks");

  impl->ranks.reserve(*expected);
  for (size_t i = 0; i < *expected; ++i) {
    if (!next_line(line)) return bad(line_no + 1, "missing rank lines");
    size_t sp = line.find(' ');
    uint64_t rank = 0;
    if (sp == std::string_view::npos || !parse_uint(line.substr(sp + 1), rank) || rank >= kNoRank)
      return bad(line_no, "expected \"<base64> <rank>\"");
    auto bytes = decode_base64(line.substr(0, sp));
    if (!bytes || bytes->empty()) return bad(line_no, "bad base64");
    if (!impl->ranks.insert(*bytes, static_cast<uint32_t>(rank)))
      return bad(line_no, "duplicate token");
  }
  while (next_line(line))
    if (!line.empty()) return bad(line_no, "text after the rank lines");
  if (!impl->ranks.every_byte_ranked())
    return fail(ErrorCode::kInvalidArgument, where + ": some single bytes have no rank");

  int err = 0;
  PCRE2_SIZE err_offset = 0;
  impl->pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern->data()), pattern->size(),
                                    PCRE2_UTF | PCRE2_UCP, &err, &err_offset, nullptr));
  if (!impl->pattern) {
    return fail(ErrorCode::kInvalidArgument, where + ": bad pattern at offset " +
                                                 std::to_string(err_offset) + ": " +
                                                 pcre2_message(err));
  }
  // Without JIT support (or when it fails) matching falls back to the interpreter: slower, same.
  pcre2_jit_compile(impl->pattern.get(), PCRE2_JIT_COMPLETE);
  impl->match_context.reset(pcre2_match_context_create(nullptr));
  if (!impl->match_context) return fail(ErrorCode::kInternal, where + ": out of memory");
  pcre2_set_match_limit(impl->match_context.get(), kMatchLimit);

  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

std::filesystem::path tokenizer_data_dir() {
  std::error_code ec;
  auto beside = get_resource_root() / "data" / "tokenizers";
  if (std::filesystem::is_directory(beside, ec)) return beside;
#ifdef KIV_TOKENIZER_SOURCE_DATA_DIR
  return std::filesystem::path(KIV_TOKENIZER_SOURCE_DATA_DIR);
#else
  return beside;
#endif
}

Result<std::shared_ptr<const Tokenizer>> get_encoding(std::string_view name) {
  bool plain = !name.empty() && name.size() <= 64;
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_');
  }
  if (!plain)
    return fail(ErrorCode::kInvalidArgument, "not an encoding name: " + std::string(name));

  struct Slot {
    std::once_flag once;
    Result<std::shared_ptr<const Tokenizer>> result = fail(ErrorCode::kInternal, "not loaded");
  };
  // Never destroyed: callers on other threads may still use it while the process ends.
  static NoDestructor<std::mutex> mu_holder;
  static NoDestructor<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> slots_holder;
  std::mutex& mu = *mu_holder;
  auto& slots = *slots_holder;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu);
    auto it = slots.find(name);
    if (it == slots.end()) it = slots.emplace(std::string(name), std::make_shared<Slot>()).first;
    slot = it->second;
  }
  // The load runs outside the map's lock; callers wanting the same encoding wait for it here.
  std::call_once(slot->once, [&] {
    auto path = tokenizer_data_dir() / (std::string(name) + ".bpe");
    slot->result = Tokenizer::load(path);
    if (!slot->result) {
      LOG_WARNING("[Tokenizer] cannot load encoding {}: {}", name, slot->result.error().message);
    } else {
      LOG_DEBUG("[Tokenizer] loaded encoding {} from {}", name, path.string());
    }
  });
  return slot->result;
}

}  // namespace kiv
