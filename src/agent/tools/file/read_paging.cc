/*
 * Helpers of the read tool. split_lines and paginate turn a text into a numbered page, shell_quote
 * makes a path fit for the bash hint that paginate prints, and parse_page_range turns a PDF pages
 * argument into a capped range. paginate selects lines by offset and limit first, then lets
 * truncate_head cut the selection by size; its closing notice names the offset to ask for next.
 */
#include "agent/tools/file/read_paging.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/text_util.h"

namespace kiv::file_tools {
namespace {

// Characters a POSIX shell takes literally in a word, so a path made only of them needs no quotes.
bool is_safe_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// A whole decimal integer with an optional sign; nullopt for anything else (or out of range).
std::optional<int64_t> parse_int(std::string_view text) {
  // from_chars rejects a leading '+', so it is stripped first. "-3" parses, while " 3" and "3a"
  // fail, the latter by the end check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A final LF adds no empty line: "a\nb\n" gives ["a", "b"], "" gives [] and "\n" gives [""].
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string shell_quote(std::string_view path) {
  // An empty path becomes '' so the argument does not vanish from the command.
  if (path.empty()) return "''";
  if (std::all_of(path.begin(), path.end(), is_safe_shell_char)) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    // Each quote closes the quoting, adds a quote inside double quotes and reopens: it's becomes
    // 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<Page> paginate(const std::vector<std::string>& lines, std::optional<int64_t> offset,
                      std::optional<int64_t> limit, std::string_view quoted_target) {
  Page page;
  const auto total = static_cast<int64_t>(lines.size());
  if (lines.empty()) {
    page.content = std::string(EMPTY_FILE_NOTICE);
    page.is_empty = true;
    return page;
  }
  int64_t first = 0;
  if (offset) {
    if (*offset < 0)
      first = std::max<int64_t>(0, total + *offset);
    else
      first = std::max<int64_t>(*offset, 1) - 1;
  }
  // With 10 lines, offset 11 fails; the message shows the offset as given.
  if (first >= total) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("Error: Offset {} is beyond end of file ({} lines total)",
                            offset.value_or(0), total));
  }
  int64_t end = total;
  if (limit) {
    if (*limit <= 0) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("Error: limit must be a positive number of lines (got {}). Omit "
                              "limit to read the whole file, or pass limit=20 to read 20 lines.",
                              *limit));
    }
    // A huge limit must not overflow: it simply reaches the end.
    end = *limit >= total - first ? total : first + *limit;
  }

  std::string selected;
  for (int64_t i = first; i < end; ++i) {
    if (i > first) selected.push_back('\n');
    selected += lines[static_cast<size_t>(i)];
  }
  // Cut with the default line and byte limits.
  TruncationResult cut = truncate_head(selected);
  const int64_t first_number = first + 1;
  page.total_lines = total;
  page.start_line = first_number;

  // When the first selected line alone is over the byte limit, nothing is shown. The hint's tail
  // -n +N starts at that line and head -c prints at most the limit in bytes.
  if (cut.first_line_exceeds_limit) {
    page.content = fmt::format(
        "[Line {} is {}, exceeds {} limit. Use bash tool to read: tail -n +{} -- {} | head -c {}]",
        first_number, format_size(static_cast<int64_t>(lines[static_cast<size_t>(first)].size())),
        format_size(cut.max_bytes), first_number, quoted_target, cut.max_bytes);
    page.output_lines = 0;
    page.truncation = std::move(cut);
    return page;
  }

  std::string numbered;
  int64_t number = first_number;
  size_t start = 0;
  const std::string& kept = cut.content;
  // Numbers only the lines truncate_head kept, continuing from the first selected line's number.
  for (int64_t n = 0; n < cut.output_lines; ++n) {
    size_t nl = kept.find('\n', start);
    std::string_view line = std::string_view(kept).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (n > 0) numbered.push_back('\n');
    numbered += fmt::format("{}|", number++);
    numbered += line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  page.output_lines = cut.output_lines;

  if (cut.truncated) {
    const int64_t last = first_number + cut.output_lines - 1;
    std::string note =
        cut.truncated_by == "bytes" ? fmt::format(" ({} limit)", format_size(cut.max_bytes)) : "";
    numbered += fmt::format("\n\n[Showing lines {}-{} of {}{}. Use offset={} to continue.]",
                            first_number, last, total, note, last + 1);
    page.truncation = std::move(cut);
  } else if (limit && end < total) {
    numbered += fmt::format("\n\n[{} more lines in file. Use offset={} to continue.]", total - end,
                            end + 1);
  }
  page.content = std::move(numbered);
  return page;
}

Result<PageRange> parse_page_range(std::optional<std::string_view> spec, int total) {
  // A document without pages gives the empty range 1-0.
  if (total <= 0) return PageRange{1, 0};
  std::string_view text = spec ? trim_ascii(*spec) : std::string_view();
  if (text.empty()) return PageRange{1, std::min(PDF_MAX_PAGES_PER_READ, total)};
  const std::string shown(*spec);
  std::string_view first_text = text;
  std::string_view last_text = text;
  // Without a dash, both ends read the same text, so "3" is 3-3. An empty side takes its default:
  // "10-" runs to the last page, "-5" starts at 1.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    first_text = trim_ascii(text.substr(0, dash));
    last_text = trim_ascii(text.substr(dash + 1));
  }
  std::optional<int64_t> first = first_text.empty() ? 1 : parse_int(first_text);
  std::optional<int64_t> last = last_text.empty() ? total : parse_int(last_text);
  if (!first || !last) {
    return fail(
        ErrorCode::kInvalidArgument,
        fmt::format("Invalid pages value \"{}\". Use e.g. \"3\", \"1-5\" or \"10-\".", shown));
  }
  if (*first < 1 || *last < *first) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("Invalid pages range \"{}\" for a {}-page document.", shown, total));
  }
  // Checked after the order test, so "50-60" of a 10-page document reports page 50 as past the
  // end.
  if (*first > total) {
    return fail(
        ErrorCode::kInvalidArgument,
        fmt::format("Page {} is beyond the end of the document ({} pages).", *first, total));
  }
  // The end is capped at the document's last page and at PDF_MAX_PAGES_PER_READ pages from the
  // first: were the cap 20, "5-100" of 300 pages would give 5-24.
  int64_t capped = std::min<int64_t>({*last, total, *first + PDF_MAX_PAGES_PER_READ - 1});
  return PageRange{static_cast<int>(*first), static_cast<int>(capped)};
}

}  // namespace kiv::file_tools
