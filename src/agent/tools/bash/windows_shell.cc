/*
 * Adapts commands written with Unix shell habits so they run under cmd.exe.
 * adapt_command_for_windows runs the steps in a fixed order. First, $NAME and ${NAME} references
 * to the given keys become %NAME%. Then, only when the result is longer than kWinCmdSafeLen or
 * holds a line break, rewrite_python_c finds the first python -c program, decodes it, writes it to
 * a new 0600 file and puts a loader in its place. Last, the chcp 65001 prefix is added. The search
 * goes find_inline_program, match_call, match_program, match_options, which try each reading
 * recursively and fall back to the next one. windows_failure_hint separately scans a lowercased
 * copy for six Unix habits and joins the matching corrections.
 */
#include "agent/tools/bash/windows_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <vector>

#include "agent/tools/bash/shell_run.h"
#include "common/random.h"
#include "common/text_util.h"

namespace kiv::shell {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only `s` is lowercased, so `word` must already be lowercase; every caller here passes a
// lowercase literal.
bool starts_with_ci(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

// The end of the non-blank token at `pos`.
size_t token_end(std::string_view s, size_t pos) {
  while (pos < s.size() && !is_ascii_space(s[pos])) ++pos;
  return pos;
}

size_t skip_spaces(std::string_view s, size_t pos) {
  while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
  return pos;
}

// After the program name: options, then whitespace, "-c", whitespace and a quote. Answers the
// quote's position. Tries the readings of an option in turn, as a backtracking matcher would.
std::optional<size_t> match_options(std::string_view s, size_t pos) {
  size_t after_ws = skip_spaces(s, pos);
  // This makes a name that is only a prefix of the word fail, e.g. "py" in "python -c" leaves
  // "thon" with no whitespace before it.
  if (after_ws == pos) return std::nullopt;  // whitespace is required before each part
  size_t end = token_end(s, after_ws);
  std::string_view token = s.substr(after_ws, end - after_ws);
  if (token.empty() || token[0] != '-') return std::nullopt;
  // The quote must be separated from "-c" by at least one space; "-c'x'" is one token that fits
  // neither branch, and the recursion then reaches the end of the string and fails.
  if (token.size() == 2 && ascii_lower(token[1]) == 'c') {
    size_t quote = skip_spaces(s, end);
    if (quote > end && quote < s.size() && (s[quote] == '"' || s[quote] == '\'')) return quote;
    // "-c" is never an ordinary option.
    return std::nullopt;
  }
  const bool value_option = ascii_lower(token[1]) == 'x' || ascii_lower(token[1]) == 'w';
  // Backtracking example: in "python -X -c 'x'" the first reading takes "-c" as the value of -X
  // and then finds "'x'", which is not an option. The fallback below then reads "-X" alone and
  // matches "-c".
  if (value_option && token.size() == 2) {
    // "-X value": the value is the next token.
    size_t value = skip_spaces(s, end);
    if (value < s.size()) {
      if (auto m = match_options(s, token_end(s, value))) return m;
    }
  }
  // "-Xvalue", or any other option (also "-X" taken alone).
  return match_options(s, end);
}

// The program name at `pos` ("python3", "python" or "py", optionally ".exe"), then the options.
std::optional<size_t> match_program(std::string_view s, size_t pos, bool quoted_dir) {
  // "python3" is tried before "python", but either order works, because "python" followed by "3"
  // fails the whitespace test in match_options.
  for (std::string_view name : {"python3", "python", "py"}) {
    if (!starts_with_ci(s, pos, name)) continue;
    size_t p = pos + name.size();
    // ".exe" is tried first; without it "python.exe -c" would fail, because "." is not whitespace.
    for (bool exe : {true, false}) {
      size_t q = p;
      if (exe) {
        if (!starts_with_ci(s, q, ".exe")) continue;
        q += 4;
      }
      for (bool closing : {true, false}) {
        size_t r = q;
        if (closing) {
          // The closing double quote is accepted only for a call that began with a quoted path,
          // e.g. "\"C:\\Py\\python.exe\" -c ...". Both readings are still tried.
          if (!quoted_dir || r >= s.size() || s[r] != '"') continue;
          ++r;
        }
        if (auto m = match_options(s, r)) return m;
      }
    }
  }
  return std::nullopt;
}

// An interpreter call beginning at `pos`.
std::optional<size_t> match_call(std::string_view s, size_t pos) {
  if (pos < s.size() && s[pos] == '"') {
    size_t close = s.find('"', pos + 1);
    size_t limit = close == std::string_view::npos ? s.size() : close;
    // Scans right to left from the closing quote (or from the end when there is none), so the
    // rightmost slash or backslash is tried first. The program name must follow a separator.
    for (size_t k = limit; k > pos + 1; --k) {
      char c = s[k - 1];
      if (c == '/' || c == '\\') {
        if (auto m = match_program(s, k, true)) return m;
      }
    }
  } else {
    size_t limit = pos;
    while (limit < s.size() && !is_ascii_space(s[limit]) && s[limit] != '"') ++limit;
    for (size_t k = limit; k > pos; --k) {
      char c = s[k - 1];
      if (c == '/' || c == '\\') {
        if (auto m = match_program(s, k, false)) return m;
      }
    }
  }
  // A bare name with no directory. When `pos` is at a double quote this cannot match, since no
  // name begins with one.
  return match_program(s, pos, false);
}

// Positions where a command word may begin: the start, after "&", "|", "(" or ")" and blanks,
// or after a whitespace character.
bool at_command_position(std::string_view s, size_t pos) {
  if (pos == 0) return true;
  // Any whitespace counts here, including a line feed, so each new line starts a command.
  if (is_ascii_space(s[pos - 1])) return true;
  size_t k = pos;
  while (k > 0 && is_blank(s[k - 1])) --k;
  // Only blanks lie before `pos`, so it is still at the start.
  if (k == 0) return true;
  char c = s[k - 1];
  return c == '&' || c == '|' || c == '(' || c == ')';
}

bool has_command(std::string_view lower_cmd, std::string_view word,
                 const std::function<bool(size_t after)>& tail_ok) {
  // Every occurrence is checked, not just the first. In "mybash x" the "bash" at 2 follows 'y', so
  // the search moves on from pos+1. `word` must be lowercase because `lower_cmd` is.
  size_t pos = lower_cmd.find(word);
  while (pos != std::string_view::npos) {
    if (at_command_position(lower_cmd, pos) && tail_ok(pos + word.size())) return true;
    pos = lower_cmd.find(word, pos + 1);
  }
  return false;
}

}  // namespace

std::string windows_description_paragraph() {
  return "PLATFORM: Windows (cmd.exe). Commands run under cmd.exe - not Bash, WSL, PowerShell or "
         "Windows Terminal - so use cmd.exe syntax: double quotes (single quotes are literal), "
         "`>nul 2>&1` instead of `/dev/null`, `&&` instead of `;`, and `findstr /I \"pattern\"` "
         "without grep-style flags. Do not invoke `bash script.sh` or Unix-only commands (grep, "
         "head, tail, sed, awk). Use the search_files tool for searching and Python for portable "
         "scripts.";
}

std::string convert_env_vars_for_windows(std::string_view command,
                                         const std::set<std::string, std::less<>>& keys) {
  // With no keys nothing can be converted, so the command is returned as is.
  if (keys.empty()) return std::string(command);
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    if (command[i] != '$') {
      out += command[i++];
      continue;
    }
    if (i + 1 < command.size() && command[i + 1] == '{') {
      size_t start = i + 2;
      size_t end = start;
      while (end < command.size() && is_name_char(command[end])) ++end;
      // The braced form needs at least one name character and a '}' right after the name; "${HOME"
      // or "${}" fall through and the '$' is copied literally.
      if (end > start && end < command.size() && command[end] == '}') {
        std::string_view name = command.substr(start, end - start);
        if (keys.count(name)) {
          out += "%" + std::string(name) + "%";
          i = end + 1;
          continue;
        }
      }
    } else {
      size_t start = i + 1;
      size_t end = start;
      while (end < command.size() && is_name_char(command[end])) ++end;
      std::string_view name = command.substr(start, end - start);
      // The unbraced name takes the longest run of name characters with no shorter retry: with key
      // HOME, "$HOMEDIR" stays unchanged.
      if (!name.empty() && keys.count(name)) {
        out += "%" + std::string(name) + "%";
        i = end;
        continue;
      }
    }
    // Only the '$' is copied here; the name text after it is copied by the following iterations.
    out += command[i++];
  }
  return out;
}

std::optional<size_t> find_inline_program(std::string_view command) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < command.size(); ++i) {
    // Candidate starts are taken wherever these characters appear, inside quotes too; the first
    // start, left to right, whose call matches wins.
    if (command[i] == '&' || command[i] == '|' || command[i] == '(') starts.push_back(i + 1);
  }
  for (size_t start : starts) {
    size_t pos = start;
    while (pos < command.size() && is_blank(command[pos])) ++pos;
    if (auto m = match_call(command, pos)) return m;
  }
  return std::nullopt;
}

long closing_quote(std::string_view command, size_t start, char quote) {
  long last = -1;
  for (size_t i = start; i < command.size(); ++i) {
    if (command[i] != quote) continue;
    size_t backslashes = 0;
    while (i - backslashes > start && command[i - backslashes - 1] == '\\') ++backslashes;
    // An odd run escapes the quote, e.g. the \" in print(\"a b\") is skipped.
    if (backslashes % 2 == 1) continue;
    last = static_cast<long>(i);
    if (i + 1 == command.size()) return last;
    char next = command[i + 1];
    // A quote followed by a delimiter ends the program at once. Otherwise the loop runs on, and
    // `last` keeps the latest unescaped quote as the fallback.
    if (is_ascii_space(next) || next == '&' || next == '|' || next == '<' || next == '>')
      return last;
  }
  return last;
}

std::string unescape_inline_program(std::string_view text, char quote) {
  std::string out;
  if (quote == '\'') {
    for (size_t i = 0; i < text.size(); ++i) {
      // In a single-quoted program only a backslash directly before a quote is dropped; every
      // other backslash stays.
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') continue;
      out += text[i];
    }
    return out;
  }
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    // Runs are halved only before a double quote or at the end. For example, three backslashes and
    // a quote give one backslash and the quote, while "a\\b" keeps both backslashes.
    bool halve = i + run == text.size() || text[i + run] == '"';
    out.append(halve ? run / 2 : run, '\\');
    i += run;
  }
  return out;
}

std::string python_loader(std::string_view path) {
  // The path is hex-encoded, so quotes, percent signs or backslashes in it cannot break the
  // cmd.exe quoting. The loader reads the file as UTF-8, closes it through the tuple's [0] and
  // execs the compiled text.
  return "exec(compile((lambda f:(f.read(),f.close())[0])(open(bytes.fromhex('" + hex_encode(path) +
         "').decode('utf-8'),encoding='utf-8')),'<string>','exec'))";
}

std::pair<std::string, std::string> rewrite_python_c(std::string_view command,
                                                     const std::string& dir_arg) {
  auto open = find_inline_program(command);
  if (!open) return {std::string(command), ""};
  const char quote = command[*open];
  long close = closing_quote(command, *open + 1, quote);
  // Without a closing quote the program's extent is unknown, so nothing is rewritten.
  if (close < 0) return {std::string(command), ""};
  std::string program = unescape_inline_program(
      command.substr(*open + 1, static_cast<size_t>(close) - *open - 1), quote);

  const std::string dir = dir_arg.empty() ? temp_dir() : dir_arg;
  std::string path;
  int fd = -1;
  // Up to 8 random names are tried. O_EXCL never opens an existing file and O_NOFOLLOW rejects a
  // symlink, so only EEXIST leads to another attempt; any other error stops at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    path = dir + "/bash-pyc-" + random_hex(16) + ".py";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {std::string(command), ""};
  size_t done = 0;
  bool ok = true;
  while (done < program.size()) {
    ssize_t n = ::write(fd, program.data() + done, program.size() - done);
    // The loop resumes after a partial write or EINTR. A zero-byte write counts as failure, so the
    // loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return {std::string(command), ""};
  }

  // Everything before the opening quote is kept verbatim. The loader holds only single quotes, so
  // wrapping it in double quotes is enough.
  std::string rewritten = std::string(command.substr(0, *open)) + "\"" + python_loader(path) + "\"";
  std::string_view rest = command.substr(static_cast<size_t>(close) + 1);
  rest = trim_ascii(rest);
  // Arguments and chained commands after the closing quote are trimmed and follow one space, e.g.
  // `python -c "exec(...)" arg1 & echo done`.
  if (!rest.empty()) rewritten += " " + std::string(rest);
  return {rewritten, path};
}

WindowsCommand adapt_command_for_windows(std::string_view command,
                                         const std::set<std::string, std::less<>>& keys,
                                         const std::string& dir) {
  WindowsCommand out;
  // user_command keeps neither the rewrite nor the chcp prefix.
  out.user_command = convert_env_vars_for_windows(command, keys);
  out.final_command = out.user_command;
  // Shorter single-line commands keep their inline program.
  if (out.final_command.size() > kWinCmdSafeLen ||
      out.final_command.find_first_of("\r\n") != std::string::npos) {
    auto [rewritten, script] = rewrite_python_c(out.final_command, dir);
    out.final_command = std::move(rewritten);
    out.temp_script = std::move(script);
  }
  if (!out.final_command.empty()) {
    size_t first = skip_spaces(out.final_command, 0);
    // No word boundary is checked, so any command whose first word begins with "chcp" (in any
    // case) is left without the prefix. Empty commands get no prefix either.
    if (!starts_with_ci(out.final_command, first, "chcp")) {
      out.final_command = "chcp 65001 >nul 2>&1 & " + out.final_command;
    }
  }
  return out;
}

std::string windows_failure_hint(std::string_view command) {
  const std::string lc = ascii_lower(command);
  std::vector<std::string> fixes;

  // 1. grep-style flags given to findstr.
  bool findstr_flags = false;
  for (size_t pos = lc.find("findstr"); pos != std::string::npos && !findstr_flags;
       pos = lc.find("findstr", pos + 1)) {
    // findstr must be a whole word: "findstrx" or "xfindstr" is skipped.
    bool starts_word = pos == 0 || !is_name_char(lc[pos - 1]);
    bool ends_word = pos + 7 >= lc.size() || !is_name_char(lc[pos + 7]);
    if (!starts_word || !ends_word) continue;
    // The scan runs to the end of that line, so a "-x" flag of a later command on the same line
    // also counts. "a-b" does not count, because '-' must follow whitespace.
    for (size_t i = pos + 7; i + 2 < lc.size() && lc[i] != '\n'; ++i) {
      if (is_ascii_space(lc[i]) && lc[i + 1] == '-' && is_letter(lc[i + 2])) {
        findstr_flags = true;
        break;
      }
    }
  }
  if (findstr_flags) {
    fixes.push_back(
        "findstr uses /I and a quoted search string, for example findstr /I \"kiv agent\"; it does "
        "not accept grep-style -i/-e flags");
  }
  // 2. The Unix null device.
  if (lc.find("/dev/null") != std::string::npos) {
    fixes.push_back("redirect to nul, for example >nul 2>&1, not /dev/null");
  }
  // 3. bash or sh invoked as a command with an argument.
  auto followed_by_argument = [&](size_t after) {
    size_t p = after;
    // bash or sh must be followed by whitespace and then some non-space text; "bash" alone at the
    // end is not flagged, and "sh.exe x" is not either.
    if (p >= lc.size() || !is_ascii_space(lc[p])) return false;
    p = skip_spaces(lc, p);
    return p < lc.size();
  };
  if (has_command(lc, "bash", followed_by_argument) ||
      has_command(lc, "sh", followed_by_argument)) {
    fixes.push_back("do not invoke bash/sh; use a cmd.exe command or a Python script");
  }
  // 4. A single-quoted stretch on one line.
  bool single_quoted = false;
  for (size_t open = command.find('\''); open != std::string_view::npos && !single_quoted;
       open = command.find('\'', open + 1)) {
    // A quote counts only when a second quote follows before any line feed; "it's" followed by a
    // line break does not.
    size_t close = command.find_first_of("'\n", open + 1);
    if (close != std::string_view::npos && command[close] == '\'') single_quoted = true;
  }
  if (single_quoted) {
    fixes.push_back("use double quotes because cmd.exe treats single quotes literally");
  }
  // 5. Unix text tools.
  auto word_ends = [&](size_t after) { return after >= lc.size() || !is_name_char(lc[after]); };
  for (std::string_view tool : {"grep", "head", "tail", "sed", "awk"}) {
    if (has_command(lc, tool, word_ends)) {
      fixes.push_back("use search_files for file/content search instead of Unix text tools");
      break;
    }
  }
  // 6. ";" as a separator.
  if (lc.find(';') != std::string::npos) fixes.push_back("chain commands with && instead of ;");

  if (fixes.empty()) return "";
  std::string hint = "[Windows cmd.exe hint: ";
  // Corrections appear in the fixed order of the checks above, e.g. "[Windows cmd.exe hint:
  // redirect to nul, ...; chain commands with && instead of ;.]".
  for (size_t i = 0; i < fixes.size(); ++i) hint += (i ? "; " : "") + fixes[i];
  return hint + ".]";
}

}  // namespace kiv::shell
