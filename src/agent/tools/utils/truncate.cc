/*
 * Cuts tool output under a line limit and a byte limit, whichever is hit first. Text within both
 * limits comes back untouched. Otherwise the text is walked line by line, each kept line costing
 * its bytes plus one for the LF joining it to its neighbour, and truncated_by records which limit
 * stopped the walk. truncate_head walks forward from the start. truncate_tail and truncate_tail_of
 * both go through tail_cut, which walks backwards and also accepts a region that is only the end
 * of a longer text.
 */
#include "agent/tools/utils/truncate.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace kiv {

namespace {

int64_t count_lines(std::string_view text) {
  // One more than the LF count: "" gives 1 and "a\n" gives 2, the trailing empty line included.
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TruncationResult untouched(std::string_view text, int64_t total_lines, int64_t max_lines,
                           int64_t max_bytes) {
  TruncationResult r;
  r.content = std::string(text);
  r.total_lines = total_lines;
  r.total_bytes = static_cast<int64_t>(text.size());
  r.output_lines = total_lines;
  r.output_bytes = r.total_bytes;
  r.max_lines = max_lines;
  r.max_bytes = max_bytes;
  return r;
}

// A result for a text that is being cut, counts of the output still to fill in.
TruncationResult cut_result(int64_t total_lines, int64_t total_bytes, int64_t max_lines,
                            int64_t max_bytes) {
  TruncationResult r;
  r.truncated = true;
  r.total_lines = total_lines;
  r.total_bytes = total_bytes;
  r.max_lines = max_lines;
  r.max_bytes = max_bytes;
  return r;
}

// Walks the lines of `region` from the last one backwards. When `whole` is false, `region` is
// only the end of the text: its first piece is part of a longer line and never fits (the caller
// guarantees the region holds more than max_bytes bytes, so that line could not be taken).
TruncationResult tail_cut(std::string_view region, bool whole, int64_t total_lines,
                          int64_t total_bytes, int64_t max_lines, int64_t max_bytes) {
  TruncationResult r = cut_result(total_lines, total_bytes, max_lines, max_bytes);

  size_t end = region.size();  // the current line ends here (exclusive)
  size_t kept_from = region.size();
  int64_t taken = 0;
  int64_t used = 0;
  while (true) {
    if (taken >= max_lines) {
      r.truncated_by = "lines";
      break;
    }
    // When `end` is 0 the previous LF stood at the very start, so the current line is empty and is
    // treated as the first piece; the guard also keeps `end - 1` from wrapping.
    size_t lf = end == 0 ? std::string_view::npos : region.rfind('\n', end - 1);
    size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
    bool first_piece = lf == std::string_view::npos;
    int64_t line_bytes = static_cast<int64_t>(end - begin);
    // The last line is charged no LF and each earlier one charges the LF after it. With max_bytes
    // 10 and lines "abc", "defgh", the walk takes "defgh" (5), then "abc" (3 + 1 = 4), and keeps
    // "abc\ndefgh", 9 bytes.
    int64_t cost = line_bytes + (taken > 0 ? 1 : 0);
    // In a partial region the first piece may be a fragment of a longer line, so it is never kept
    // once a line is taken. When nothing is taken yet, the caller's guarantee makes its cost
    // exceed max_bytes, so it also ends up in the byte branch.
    if ((first_piece && !whole && taken > 0) || used + cost > max_bytes) {
      r.truncated_by = "bytes";
      if (taken == 0) {
        // Only the end of the last line: its last max_bytes bytes, starting on a character.
        size_t start = end - static_cast<size_t>(std::min<int64_t>(max_bytes, line_bytes));
        while (start < end && utf8::is_continuation_byte(region[start])) ++start;
        // The start is moved forward past continuation bytes so the content begins on a character;
        // it may then hold fewer than max_bytes bytes.
        r.content = std::string(region.substr(start, end - start));
        r.output_lines = 1;
        r.output_bytes = static_cast<int64_t>(r.content.size());
        r.last_line_partial = true;
        return r;
      }
      break;
    }
    used += cost;
    ++taken;
    kept_from = begin;
    if (first_piece) break;  // every line taken (cannot happen when a cut is due)
    end = lf;
  }
  // The kept lines run contiguously from `kept_from` to the end of the region, LFs included.
  r.content = std::string(region.substr(kept_from));
  r.output_lines = taken;
  r.output_bytes = static_cast<int64_t>(r.content.size());
  return r;
}

}  // namespace

nlohmann::ordered_json TruncationResult::to_dict() const {
  nlohmann::ordered_json j;
  j["content"] = content;
  j["truncated"] = truncated;
  j["truncated_by"] = truncated_by ? nlohmann::ordered_json(*truncated_by) : nullptr;
  j["total_lines"] = total_lines;
  j["total_bytes"] = total_bytes;
  j["output_lines"] = output_lines;
  j["output_bytes"] = output_bytes;
  j["last_line_partial"] = last_line_partial;
  j["first_line_exceeds_limit"] = first_line_exceeds_limit;
  j["max_lines"] = max_lines;
  j["max_bytes"] = max_bytes;
  return j;
}

TruncationResult truncate_head(std::string_view text, std::optional<int64_t> max_lines_opt,
                               std::optional<int64_t> max_bytes_opt) {
  const int64_t max_lines = max_lines_opt.value_or(DEFAULT_MAX_LINES);
  const int64_t max_bytes = max_bytes_opt.value_or(DEFAULT_MAX_BYTES);
  const int64_t total_lines = count_lines(text);
  const int64_t total_bytes = static_cast<int64_t>(text.size());
  // A max_lines of 0 gets past this check for any text and then keeps no lines at all.
  if (total_lines <= max_lines && total_bytes <= max_bytes) {
    return untouched(text, total_lines, max_lines, max_bytes);
  }

  TruncationResult r = cut_result(total_lines, total_bytes, max_lines, max_bytes);

  size_t first_end = text.find('\n');
  size_t first_len = first_end == std::string_view::npos ? text.size() : first_end;
  // An over-long first line leaves `content` empty and both output counts at 0; only the flags say
  // why.
  if (static_cast<int64_t>(first_len) > max_bytes) {
    r.truncated_by = "bytes";
    r.first_line_exceeds_limit = true;
    return r;
  }

  size_t begin = 0;
  size_t kept_end = 0;
  int64_t taken = 0;
  int64_t used = 0;
  while (true) {
    if (taken >= max_lines) {
      r.truncated_by = "lines";
      break;
    }
    size_t lf = text.find('\n', begin);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    // Each line after the first is charged the LF before it, so `used` always equals the size of
    // text.substr(0, kept_end).
    int64_t cost = static_cast<int64_t>(end - begin) + (taken > 0 ? 1 : 0);
    if (used + cost > max_bytes) {
      r.truncated_by = "bytes";
      break;
    }
    used += cost;
    ++taken;
    kept_end = end;
    if (lf == std::string_view::npos) break;  // every line taken (cannot happen when cut)
    begin = lf + 1;
  }
  r.content = std::string(text.substr(0, kept_end));
  r.output_lines = taken;
  r.output_bytes = static_cast<int64_t>(r.content.size());
  return r;
}

TruncationResult truncate_tail(std::string_view text, std::optional<int64_t> max_lines,
                               std::optional<int64_t> max_bytes) {
  return truncate_tail_of(text, count_lines(text), static_cast<int64_t>(text.size()), max_lines,
                          max_bytes);
}

TruncationResult truncate_tail_of(std::string_view tail, int64_t total_lines, int64_t total_bytes,
                                  std::optional<int64_t> max_lines_opt,
                                  std::optional<int64_t> max_bytes_opt) {
  const int64_t max_lines = max_lines_opt.value_or(DEFAULT_MAX_LINES);
  const int64_t max_bytes = max_bytes_opt.value_or(DEFAULT_MAX_BYTES);
  // A tail at least as long as total_bytes is the whole text, so its first piece is a genuine
  // first line.
  const bool whole = static_cast<int64_t>(tail.size()) >= total_bytes;
  if (total_lines <= max_lines && total_bytes <= max_bytes) {
    return untouched(tail, total_lines, max_lines, max_bytes);
  }
  return tail_cut(tail, whole, total_lines, total_bytes, max_lines, max_bytes);
}

std::pair<std::string, bool> truncate_line(std::string_view line, size_t max_chars) {
  // Length and prefix are counted in code points, not bytes, so a multibyte character is never
  // split.
  if (utf8::length(line) <= max_chars) return {std::string(line), false};
  return {std::string(utf8::prefix(line, max_chars)) + "... [truncated]", true};
}

std::string format_size(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  // Rounding to one decimal can show the unit's upper edge: 1048575 bytes gives "1024.0KB".
  if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace kiv
