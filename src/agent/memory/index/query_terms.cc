/*
 * Turns a memory search query into the term lists of three keyword engines: a word full-text query
 * joined with OR, a trigram full-text query joined with AND, and plain substring terms. Each list
 * comes from term_runs, which scans the query with one of four PCRE2 patterns compiled once per
 * process, keeps each match once in query order and stops at kMaxQueryTerms. The quoting and
 * joining helpers then shape those runs into query text. has_cjk and memory_snippet are separate
 * helpers that walk or cut UTF-8 text.
 */
#include "agent/memory/index/query_terms.h"

// The code unit width has to be defined before pcre2.h is included; 8 selects the API that works
// on UTF-8 byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <unordered_set>

#include "common/text_util.h"
#include "common/utf8.h"

namespace kiv::memory {
namespace {

// The class is pasted into the patterns by string-literal concatenation, and has_cjk tests the
// same ranges by hand, so the two must be changed together.
#define KIV_CJK_CLASS \
  "[\\x{3000}-\\x{30FF}\\x{3400}-\\x{9FFF}\\x{AC00}-\\x{D7AF}\\x{F900}-\\x{FAFF}\\x{20000}-\\x{2FA1F}]"

enum class TermPattern { kWordRun, kCjkOrWordRun, kCjkRun, kLongWordRun };

// Each pattern is compiled on first use into a function-local static, so compiling happens once
// per process; a pattern that fails to compile stays null and term_runs then yields no terms.
const pcre2_code* term_pattern(TermPattern which) {
  auto compile = [](const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF reads pattern and subject as UTF-8 code points, and PCRE2_UCP makes \w match
    // Unicode letters and digits rather than ASCII alone.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
  };
  static const pcre2_code* word = compile("\\w+");
  // Group 1 takes a CJK run and group 2 a run of other word characters; the lookahead keeps CJK
  // out of \w, so "abc中文" yields the two terms "abc" and "中文" rather than one.
  static const pcre2_code* cjk_or_word =
      compile("(" KIV_CJK_CLASS "+)|((?:(?!" KIV_CJK_CLASS ")\\w)+)");
  static const pcre2_code* cjk = compile(KIV_CJK_CLASS "+");
  // The same non-CJK word run, but at least three characters long: "ab" is skipped and "abc" is
  // kept.
  static const pcre2_code* long_word = compile("(?:(?!" KIV_CJK_CLASS ")\\w){3,}");
  switch (which) {
    case TermPattern::kWordRun: return word;
    case TermPattern::kCjkOrWordRun: return cjk_or_word;
    case TermPattern::kCjkRun: return cjk;
    case TermPattern::kLongWordRun: return long_word;
  }
  return nullptr;
}

// A query's terms are deduplicated and at most this many are used: a model-written query of
// thousands of words would otherwise take minutes in the full-text engines (their cost grows
// faster than the number of terms), and SQLite refuses such a LIKE expression.
constexpr size_t kMaxQueryTerms = 256;

// Every match of `which` in `text` (made valid UTF-8 first), in order, each once, at most
// kMaxQueryTerms of them.
std::vector<std::string> term_runs(std::string_view text, TermPattern which) {
  std::vector<std::string> runs;
  std::unordered_set<std::string> seen;
  const pcre2_code* code = term_pattern(which);
  if (!code) return runs;
  // A match with PCRE2_UTF on invalid UTF-8 fails with an error, so the text is repaired first;
  // the offsets below index into this copy.
  const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::to_valid(text);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  PCRE2_SIZE pos = 0;
  while (pos < valid.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), pos, 0,
                         md.get(), nullptr);
    // A negative code includes PCRE2_ERROR_NOMATCH, the normal end of the scan.
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[1] <= ov[0]) break;  // the patterns never match empty; guard all the same
    std::string run(valid, ov[0], ov[1] - ov[0]);
    // The scan resumes after every match, duplicates included, so no text is matched twice.
    pos = ov[1];
    if (!seen.insert(run).second) continue;
    runs.push_back(std::move(run));
    // Only distinct runs count toward the cap: a query of 300 distinct words keeps its first 256.
    if (runs.size() == kMaxQueryTerms) break;
  }
  return runs;
}

// Wraps the term in double quotes and doubles any quote inside, so a"b becomes "a""b" and words
// such as OR or NEAR are read as text, not as operators.
std::string quote_fts_term(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> quoted_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> quoted;
  quoted.reserve(terms.size());
  for (const auto& term : terms) quoted.push_back(quote_fts_term(term));
  return quoted;
}

}  // namespace

// No joiner is placed before the first phrase or after the last; an empty list gives an empty
// string.
std::string join_fts_phrases(const std::vector<std::string>& phrases, std::string_view joiner) {
  std::string out;
  for (const auto& phrase : phrases) {
    if (!out.empty()) out += joiner;
    out += phrase;
  }
  return out;
}

bool has_cjk(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    pos += utf8::decode(text, pos, cp);
    // The same ranges as KIV_CJK_CLASS; the first code point inside any of them settles the
    // answer.
    if ((cp >= 0x3000 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) ||
        (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0x20000 && cp <= 0x2FA1F))
      return true;
  }
  return false;
}

std::vector<std::string> word_fts_phrases(std::string_view query) {
  return quoted_terms(term_runs(query, TermPattern::kWordRun));
}

// The query "foo bar foo" gives "foo" OR "bar", so a chunk matching any one word qualifies.
std::string word_fts_query(std::string_view query) {
  return join_fts_phrases(word_fts_phrases(query), " OR ");
}

// AND requires every run: "index 中文" gives "index" AND "中文".
std::string trigram_fts_query(std::string_view query) {
  return join_fts_phrases(quoted_terms(term_runs(query, TermPattern::kCjkOrWordRun)), " AND ");
}

// CJK runs come first and long word runs are appended until the total reaches kMaxQueryTerms; the
// two patterns match disjoint text, so no term appears twice.
std::vector<std::string> like_terms(std::string_view query) {
  auto terms = term_runs(query, TermPattern::kCjkRun);
  for (auto& word : term_runs(query, TermPattern::kLongWordRun)) {
    if (terms.size() == kMaxQueryTerms) break;
    terms.push_back(std::move(word));
  }
  return terms;
}

std::string memory_snippet(std::string_view text) {
  constexpr size_t kSnippetChars = 500;
  std::string_view head = utf8::prefix(text, kSnippetChars);
  // When the prefix is the whole text nothing was cut, so no ellipsis is added.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
}

}  // namespace kiv::memory
