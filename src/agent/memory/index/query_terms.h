// How a memory search query becomes the terms of the keyword channel's three engines. CJK
// characters are U+3000-U+30FF, U+3400-U+9FFF, U+AC00-U+D7AF, U+F900-U+FAFF and
// U+20000-U+2FA1F; word characters are Unicode letters, digits and "_". Pure functions, safe on
// any thread. Every list of terms is deduplicated and cut at 256 terms (a query of thousands of
// words would otherwise take minutes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::memory {

bool has_cjk(std::string_view text);
// Every run of word characters, quoted (inner quotes doubled): the phrases of the word query.
std::vector<std::string> word_fts_phrases(std::string_view query);
// `phrases` joined with `joiner`.
std::string join_fts_phrases(const std::vector<std::string>& phrases, std::string_view joiner);
// The word phrases joined with " OR "; empty when there is none.
std::string word_fts_query(std::string_view query);
// Every run of CJK characters and every run of other word characters, in query order, quoted
// (inner quotes doubled), joined with " AND "; empty when there is none.
std::string trigram_fts_query(std::string_view query);
// The substring terms: every run of CJK characters, then every run of at least 3 other word
// characters.
std::vector<std::string> like_terms(std::string_view query);
// `text` cut to 500 code points, with "..." appended when it was longer.
std::string memory_snippet(std::string_view text);

}  // namespace kiv::memory
