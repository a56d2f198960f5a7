/*
 * Splits text into chunks, each with a line range, in one of two ways. chunk_text packs whole
 * lines up to max_chars_ code points and starts each new chunk with trailing lines of the one
 * before as overlap. It cuts any single line over the limit into numbered parts. chunk_markdown
 * keeps a short text whole. Otherwise it splits at the heading lines a CommonMark parse reports
 * and packs those sections into blocks of about kMdChunkTarget.
 */
#include "agent/memory/index/chunker.h"

#include <cmark.h>

#include <algorithm>
#include <memory>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::memory {
namespace {

bool is_blank_text(std::string_view text) { return utf8::strip_space(text).empty(); }


std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to,
                       std::string_view joiner = "\n") {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += joiner;
    out += lines[i];
  }
  return out;
}

// The 0-based first source line of every heading, in document order.
std::vector<int> markdown_heading_lines(std::string_view text) {
  std::vector<int> headings;
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), &cmark_node_free);
  if (!doc) return headings;
  std::unique_ptr<cmark_iter, decltype(&cmark_iter_free)> iter(cmark_iter_new(doc.get()),
                                                               &cmark_iter_free);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    // cmark counts lines from 1, so one is subtracted to index the split lines.
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_HEADING)
      headings.push_back(cmark_node_get_start_line(node) - 1);
  }
  return headings;
}

struct MarkdownSegment {
  std::string text;
  int start_line;
  int end_line;
  size_t length;  // code points
};

}  // namespace

// Four characters per token: the defaults 500 and 50 give 2000 and 200 code points. A max below 1
// counts as 1 and a negative overlap as 0.
TextChunker::TextChunker(int max_tokens, int overlap_tokens)
    : max_chars_(static_cast<size_t>(std::max(1, max_tokens)) * 4),
      overlap_chars_(static_cast<size_t>(std::max(0, overlap_tokens)) * 4) {}

std::vector<TextChunk> TextChunker::chunk_text(std::string_view text) const {
  std::vector<TextChunk> chunks;
  if (is_blank_text(text)) return chunks;
  const auto lines = split_lf_lines(text);
  std::vector<size_t> lengths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) lengths[i] = utf8::length(lines[i]);

  // The current chunk is the line range [first, first + count) of `lines`.
  size_t first = 0;
  size_t count = 0;
  size_t current = 0;  // its length with the joining newlines
  auto emit = [&](size_t from, size_t to) {
    if (from >= to) return;
    chunks.push_back(TextChunk{join_lines(lines, from, to), static_cast<int>(from + 1),
                               static_cast<int>(to), 0});
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t len = lengths[n];
    // An over-long line flushes the open chunk and is cut into pieces sharing its line number,
    // with no overlap carried over. For example, 4500 code points at 2000 give parts 0, 1 and 2 of
    // 2000, 2000 and 500.
    if (len > max_chars_) {
      emit(first, first + count);
      std::string_view rest = lines[n];
      for (int part = 0; !rest.empty(); ++part) {
        std::string_view piece = utf8::prefix(rest, max_chars_);
        chunks.push_back(
            TextChunk{std::string(piece), static_cast<int>(n + 1), static_cast<int>(n + 1), part});
        rest.remove_prefix(piece.size());
      }
      first = n + 1;
      count = 0;
      current = 0;
      continue;
    }
    const size_t sep = count > 0 ? 1 : 0;
    if (count > 0 && current + sep + len > max_chars_) {
      emit(first, first + count);
      // Overlap: whole lines from the end of the emitted chunk within the budget.
      const long budget =
          std::min(static_cast<long>(overlap_chars_), static_cast<long>(max_chars_ - len) - 1);
      // The budget leaves room for line n and its joining newline, so the new chunk stays within
      // the limit. With max 2000, overlap 200 and a 1900-code-point line it is 99. A line of
      // exactly max_chars_ makes it -1, so no lines are taken.
      size_t taken = 0;
      size_t used = 0;
      while (taken < count) {
        const size_t line = first + count - 1 - taken;
        const size_t add = lengths[line] + (taken > 0 ? 1 : 0);
        if (static_cast<long>(used + add) > budget) break;
        used += add;
        ++taken;
      }
      // The open chunk always ends just before line n, so the taken lines are the ones directly
      // before it.
      first = n - taken;
      count = taken + 1;
      current = used + (taken > 0 ? 1 : 0) + len;
    } else {
      if (count == 0) first = n;
      ++count;
      current += sep + len;
    }
  }
  emit(first, first + count);
  // Whitespace-only chunks, such as runs of blank lines, are dropped.
  std::erase_if(chunks, [](const TextChunk& chunk) { return is_blank_text(chunk.text); });
  return chunks;
}

std::vector<TextChunk> TextChunker::chunk_markdown(std::string_view text) const {
  if (is_blank_text(text)) return {};
  const auto lines = split_lf_lines(text);
  const int line_count = static_cast<int>(lines.size());
  // A text within the target is returned as one chunk, exactly as given.
  if (utf8::length(text) <= static_cast<size_t>(kMdChunkTarget))
    return {TextChunk{std::string(text), 1, line_count, 0}};

  const std::vector<int> headings = markdown_heading_lines(text);
  std::vector<MarkdownSegment> segments;
  auto add_segment = [&](int from, int to) {  // 0-based [from, to)
    std::string joined = join_lines(lines, from, to);
    // Trailing whitespace is trimmed, and all-blank sections are skipped.
    joined.resize(utf8::rstrip_space(joined).size());
    if (is_blank_text(joined)) return;
    const size_t length = utf8::length(joined);
    segments.push_back(MarkdownSegment{std::move(joined), from + 1, to, length});
  };
  // Without headings, the whole untrimmed text is one section, even over the target.
  if (headings.empty()) {
    segments.push_back(
        MarkdownSegment{std::string(text), 1, line_count, utf8::length(text)});
  } else {
    if (headings.front() > 0) add_segment(0, headings.front());
    for (size_t i = 0; i < headings.size(); ++i) {
      const int next = i + 1 < headings.size() ? headings[i + 1] : line_count;
      add_segment(headings[i], std::max(next, headings[i] + 1));
    }
  }
  if (segments.empty()) return {TextChunk{std::string(text), 1, line_count, 0}};

  // Greedy merge across headings, then fold a small tail into the block before it.
  std::vector<std::vector<size_t>> blocks;
  std::vector<size_t> block_lengths;
  // A block closes when the next section would push it past kMdChunkTarget, and one longer section
  // stays uncut. Separators are not counted, so sections of 900, 700 and 300 give the blocks {900}
  // and {700, 300}.
  for (size_t i = 0; i < segments.size(); ++i) {
    if (blocks.empty() || block_lengths.back() + segments[i].length >
                              static_cast<size_t>(kMdChunkTarget)) {
      blocks.emplace_back();
      block_lengths.push_back(0);
    }
    blocks.back().push_back(i);
    block_lengths.back() += segments[i].length;
  }
  // A last block of at most kMdFragmentMax joins the previous one even past the target, so blocks
  // of 1400 and 300 become one of 1700.
  if (blocks.size() >= 2 && block_lengths.back() <= static_cast<size_t>(kMdFragmentMax)) {
    auto tail = std::move(blocks.back());
    blocks.pop_back();
    blocks.back().insert(blocks.back().end(), tail.begin(), tail.end());
  }
  std::vector<TextChunk> chunks;
  chunks.reserve(blocks.size());
  for (const auto& block : blocks) {
    TextChunk chunk;
    for (size_t k = 0; k < block.size(); ++k) {
      // Sections are joined by a blank line, so chunk text need not match its source lines
      // exactly.
      if (k > 0) chunk.text += "\n\n";
      chunk.text += segments[block[k]].text;
    }
    chunk.start_line = segments[block.front()].start_line;
    chunk.end_line = segments[block.back()].end_line;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace kiv::memory
