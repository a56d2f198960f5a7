// Cuts a memory file into the chunks the index stores and searches, each with its 1-based line
// range. Lengths are counted in Unicode code points; lines are the pieces between "\n" (a "\r"
// before it stays part of the line).
//
// chunk_text is line-based with overlap; chunk_markdown cuts at headings (found by a CommonMark
// parser, so a "#" line in a code block is no heading) and merges small sections up to
// kMdChunkTarget characters. A TextChunker keeps no state between calls: safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::memory {

struct TextChunk {
  std::string text;
  int start_line = 0;  // 1-based
  int end_line = 0;    // 1-based, inclusive
  int part = 0;        // piece of one over-long line: 0, 1, 2...; 0 otherwise
  bool operator==(const TextChunk&) const = default;
};

class TextChunker {
 public:
  static constexpr int kMdChunkTarget = 1500;
  static constexpr int kMdFragmentMax = 400;
  // Raised whenever the cutting rules change; recorded in a freshly built index.
  static constexpr int kChunkerVersion = 3;

  explicit TextChunker(int max_tokens = 500, int overlap_tokens = 50);

  std::vector<TextChunk> chunk_text(std::string_view text) const;
  std::vector<TextChunk> chunk_markdown(std::string_view text) const;

 private:
  size_t max_chars_;
  size_t overlap_chars_;
};

}  // namespace kiv::memory
