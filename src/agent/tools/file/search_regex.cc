#include "agent/tools/file/search_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <cctype>
#include <vector>

namespace kiv::file_tools {

struct SearchRegex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

struct LineMatcher::State {
  pcre2_code* code = nullptr;  // borrowed from the SearchRegex
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ~State() {
    if (data != nullptr) pcre2_match_data_free(data);
    if (context != nullptr) pcre2_match_context_free(context);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
  }
};

namespace {

bool is_option_start(char c) {
  switch (c) {
    case 'i':
    case 'm':
    case 'n':
    case 's':
    case 'x':
    case 'J':
    case 'U':
    case 'a':
    case '^':
    case '-':
      return true;
    default:
      return false;
  }
}

size_t utf8_char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The index of the "]" that closes the class opening at `open`, npos when none does or the class
// holds a \Q quote. A "]" first (after "^") is a member, and so is the "]" that ends a POSIX
// name such as "[:alpha:]".
size_t class_end(std::string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') return std::string_view::npos;
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() &&
               (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const char kind[2] = {p[j + 1], ']'};
      size_t close = p.find(std::string_view(kind, 2), j + 2);
      j = close == std::string_view::npos ? j + 1 : close + 2;
    } else {
      ++j;
    }
  }
  return j < p.size() ? j : std::string_view::npos;
}

}  // namespace

std::string required_literal_of(std::string_view p) {
  std::vector<std::string> run;  // characters of the current run of ordinary characters
  std::string best;
  auto end_run = [&] {
    std::string joined;
    for (const auto& c : run) joined += c;
    if (joined.size() > best.size()) best = std::move(joined);
    run.clear();
  };
  auto drop_last = [&] {
    if (!run.empty()) run.pop_back();
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '|':
        return "";
      case '(': {
        if (i + 1 < p.size() && p[i + 1] == '*') return "";  // start-of-pattern verbs
        if (i + 2 < p.size() && p[i + 1] == '?' && is_option_start(p[i + 2])) return "";
        end_run();
        int depth = 0;
        for (; i < p.size(); ++i) {
          if (p[i] == '\\') {
            if (i + 1 < p.size() && p[i + 1] == 'Q') return "";
            ++i;
          } else if (p[i] == '[') {
            i = class_end(p, i);
            if (i == std::string_view::npos) return "";
          } else if (p[i] == '(') {
            if (i + 2 < p.size() && p[i + 1] == '?' && is_option_start(p[i + 2])) return "";
            ++depth;
          } else if (p[i] == ')') {
            if (--depth == 0) break;
          }
        }
        ++i;
        break;
      }
      case '[': {
        end_run();
        const size_t end = class_end(p, i);
        if (end == std::string_view::npos) return "";
        i = end + 1;
        break;
      }
      case '.':
      case '^':
      case '$':
      case ')':
        end_run();
        ++i;
        break;
      case '*':
      case '?':
        drop_last();
        end_run();
        ++i;
        break;
      case '+':
        end_run();
        ++i;
        break;
      case '{': {
        drop_last();
        end_run();
        size_t close = p.find('}', i);
        i = close == std::string_view::npos ? i + 1 : close + 1;
        break;
      }
      case '\\': {
        if (i + 1 >= p.size()) return "";
        const unsigned char e = static_cast<unsigned char>(p[i + 1]);
        if (e == 'Q') return "";
        if (!std::isalnum(e)) {
          const size_t len = utf8_char_length(e);
          run.emplace_back(p.substr(i + 1, len));
          i += 1 + len;
          break;
        }
        // An escape sequence: a class, an assertion, a reference or a coded character. Skip it
        // with its argument; it ends the run.
        end_run();
        i += 2;
        if (i < p.size() &&
            (p[i] == '{' || ((e == 'k' || e == 'g') && (p[i] == '<' || p[i] == '\'')))) {
          const char close = p[i] == '{' ? '}' : (p[i] == '<' ? '>' : '\'');
          size_t end = p.find(close, i + 1);
          if (end == std::string_view::npos) return "";
          i = end + 1;
        } else if (e == 'c') {
          ++i;
        } else if (e == 'x') {
          for (int k = 0; k < 2 && i < p.size() && std::isxdigit(static_cast<unsigned char>(p[i]));
               ++k)
            ++i;
        } else if (std::isdigit(e)) {
          while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i]))) ++i;
        }
        break;
      }
      default: {
        const size_t len = utf8_char_length(static_cast<unsigned char>(c));
        run.emplace_back(p.substr(i, len));
        i += len;
      }
    }
  }
  end_run();
  if (best.find('\n') != std::string::npos || best.find('\r') != std::string::npos) return "";
  return best;
}

Result<std::unique_ptr<SearchRegex>> SearchRegex::compile(std::string_view pattern,
                                                          bool ignore_case) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (ignore_case) options |= PCRE2_CASELESS;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    std::string message = n > 0 ? std::string(reinterpret_cast<char*>(buffer), n) : "bad pattern";
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("{} at position {}", message, error_offset));
  }
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  std::unique_ptr<SearchRegex> regex(new SearchRegex());
  regex->impl_ = std::make_unique<Impl>();
  regex->impl_->code = code;
  regex->ignore_case_ = ignore_case;
  std::string literal = required_literal_of(pattern);
  if (ignore_case) {
    bool ascii = true;
    for (char& ch : literal) {
      if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (!ascii) literal.clear();
  }
  regex->literal_ = std::move(literal);
  return regex;
}

SearchRegex::~SearchRegex() = default;

LineMatcher::LineMatcher(const SearchRegex& regex) : state_(std::make_unique<State>()) {
  state_->code = regex.impl().code;
  state_->data = pcre2_match_data_create_from_pattern(state_->code, nullptr);
  state_->context = pcre2_match_context_create(nullptr);
  if (state_->context != nullptr) {
    pcre2_set_match_limit(state_->context, LINE_MATCH_STEP_LIMIT);
    pcre2_set_depth_limit(state_->context, 100'000);
    state_->jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (state_->jit_stack != nullptr) {
      pcre2_jit_stack_assign(state_->context, nullptr, state_->jit_stack);
    }
  }
}

LineMatcher::~LineMatcher() = default;

LineMatch LineMatcher::search(std::string_view line) {
  if (state_->data == nullptr) return LineMatch::kNoMatch;
  int rc = pcre2_match(state_->code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                       PCRE2_NO_UTF_CHECK, state_->data, state_->context);
  if (rc >= 0) return LineMatch::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH) return LineMatch::kNoMatch;
  // The step, depth, heap or JIT stack budget ran out: the pattern backtracks catastrophically.
  return LineMatch::kLimit;
}

}  // namespace kiv::file_tools
