/*
 * Checks whether text about to be written parses as its file kind, choosing checkers by
 * lower-cased extension. check picks between a strict checker and an optional lenient one: the
 * lenient one applies when the file name or folder marks the file as JSONC or a Helm template, or
 * when the previous content failed the strict checker but passed the lenient one. run_checker
 * turns a null checker or any thrown exception into "no error". review wraps check: for
 * BLOCKING_EXTS a failure becomes a refusal, otherwise a warning unless the old content was
 * already broken. The JSON preprocessors only overwrite characters and never change the length, so
 * parser positions still point into the original text.
 */
#include "agent/tools/file/syntax_check.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

// Defined before the include so that toml::parse throws toml::parse_error on bad input, which
// check_toml catches.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "agent/tools/file/python_syntax.h"
#include "common/log.h"
#include "common/text_util.h"

namespace kiv::file_tools {
namespace {

namespace fs = std::filesystem;
using Checker = std::optional<std::string> (*)(std::string_view);

// Skips the double-quoted JSON string at `pos` (backslash escapes honoured); answers the offset
// after it, or the text's end for an unterminated one.
size_t skip_json_string(std::string_view text, size_t pos) {
  // Precondition: text[pos] is the opening quote.
  ++pos;
  while (pos < text.size()) {
    if (text[pos] == '\\') {
      // The escaped character is skipped too, so \" does not end the string; pos may pass the end,
      // and the loop then returns text.size().
      pos += 2;
      continue;
    }
    if (text[pos] == '"') return pos + 1;
    ++pos;
  }
  return text.size();
}

// Bytes of 0x80 and above count as word characters, so a UTF-8 letter next to NaN or Infinity
// stops the replacement.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// NaN, Infinity and -Infinity count as numbers: each becomes "0" padded with blanks, so the
// parser's positions stay right.
std::string accept_non_finite(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  while (pos < out.size()) {
    char c = out[pos];
    if (c == '"') {
      pos = skip_json_string(out, pos);
      continue;
    }
    // The word must not continue a preceding word: "xNaN" is left alone.
    bool boundary = pos == 0 || !is_word(out[pos - 1]);
    for (std::string_view word : {std::string_view("NaN"), std::string_view("Infinity")}) {
      // It must not run on into a following word either: "NaNa" is left alone, while "-Infinity"
      // becomes "-0" plus seven blanks and parses as the number -0.
      if (boundary && std::string_view(out).substr(pos, word.size()) == word &&
          (pos + word.size() == out.size() || !is_word(out[pos + word.size()]))) {
        out[pos] = '0';
        std::fill(out.begin() + static_cast<ptrdiff_t>(pos) + 1,
                  out.begin() + static_cast<ptrdiff_t>(pos + word.size()), ' ');
        pos += word.size();
        break;
      }
    }
    // After a replacement this also steps over the character after the word, which the boundary
    // test showed is not a word character.
    ++pos;
  }
  return out;
}

std::optional<std::string> check_json(std::string_view text) {
  try {
    // Only parse errors are caught here; any other exception reaches run_checker, which counts it
    // as no error.
    nlohmann::json document = nlohmann::json::parse(accept_non_finite(text));
    (void)document;
    return std::nullopt;
  } catch (const nlohmann::json::parse_error& e) {
    return std::string(e.what());
  }
}

// Comments and trailing commas replaced by as many blanks (line feeds kept).
std::string strip_jsonc(std::string_view text) {
  std::string out(text);
  // Line feeds are kept so that line numbers in the parser's message still match the file; the
  // range is clamped to the text.
  auto blank = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < out.size(); ++i)
      if (out[i] != '\n') out[i] = ' ';
  };
  size_t pos = 0;
  while (pos < out.size()) {
    char c = out[pos];
    if (c == '"') {
      pos = skip_json_string(out, pos);
    } else if (c == '/' && pos + 1 < out.size() && out[pos + 1] == '/') {
      // A line comment runs up to its LF, and the LF itself stays.
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      blank(pos, end);
      pos = end;
    } else if (c == '/' && pos + 1 < out.size() && out[pos + 1] == '*') {
      // An unterminated block comment is blanked to the end of the text.
      size_t end = out.find("*/", pos + 2);
      end = end == std::string::npos ? out.size() : end + 2;
      blank(pos, end);
      pos = end;
    } else {
      ++pos;
    }
  }
  // Trailing commas, now that comments are blanks.
  pos = 0;
  // Runs after comment removal so that "[1, // x\n]" is seen as a comma followed only by blanks
  // and "]", and the comma is blanked.
  while (pos < out.size()) {
    char c = out[pos];
    if (c == '"') {
      pos = skip_json_string(out, pos);
      continue;
    }
    if (c == ',') {
      size_t next = pos + 1;
      while (next < out.size() &&
             (out[next] == ' ' || out[next] == '\t' || out[next] == '\n' || out[next] == '\r'))
        ++next;
      // Only spaces, tabs, CR and LF may stand between the comma and the closing bracket or brace.
      if (next < out.size() && (out[next] == ']' || out[next] == '}')) out[pos] = ' ';
    }
    ++pos;
  }
  return out;
}

std::optional<std::string> check_jsonc(std::string_view text) {
  return check_json(strip_jsonc(text));
}

std::optional<std::string> check_yaml(std::string_view text) {
  // LoadAll reads every document of a multi-document stream, so an error in a later document is
  // also reported.
  try {
    (void)YAML::LoadAll(std::string(text));
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    std::string message = e.what();
    // Line feeds become spaces so the message stays on one line inside the review text.
    std::replace(message.begin(), message.end(), '\n', ' ');
    return message;
  }
}

// A Go template action: "{{-", "-}}", or "{{" then optionally a run without braces that ends in
// white space or "(", then "." or "$" and a word character.
bool has_template_action(std::string_view text) {
  if (text.find("{{-") != std::string_view::npos) return true;
  if (text.find("-}}") != std::string_view::npos) return true;
  // A value reference is "." or "$" followed by a word character, as in ".Values" or "$name".
  auto value_ref = [&](size_t p) {
    return p + 1 < text.size() && (text[p] == '.' || text[p] == '$') && is_word(text[p + 1]);
  };
  size_t open = text.find("{{");
  while (open != std::string_view::npos) {
    size_t p = open + 2;
    // Covers an action that opens directly with a reference, as in "{{.Values.x}}".
    if (value_ref(p)) return true;
    // Scans the rest of the action up to the next brace; a blank or "(" followed by a reference
    // counts, as in "{{ toYaml .Values }}".
    for (; p < text.size() && text[p] != '{' && text[p] != '}'; ++p) {
      char c = text[p];
      bool ends_run =
          c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '(';
      if (ends_run && value_ref(p + 1)) return true;
    }
    open = text.find("{{", open + 2);
  }
  return false;
}

std::optional<std::string> check_helm(std::string_view text) {
  auto error = check_yaml(text);
  // A YAML error is ignored only when the text contains a template action; otherwise the YAML
  // result stands unchanged.
  if (error && has_template_action(text)) return std::nullopt;
  return error;
}

std::optional<std::string> check_toml(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    // The position reported is where the offending source region begins.
    const auto& begin = e.source().begin;
    return std::string(e.description()) + " (line " + std::to_string(begin.line) + ", column " +
           std::to_string(begin.column) + ")";
  }
}

std::optional<std::string> check_python(std::string_view text) { return check_python_syntax(text); }

// lenient is null for kinds that have no lenient form; both null means the kind is not parsed.
struct Checkers {
  Checker strict = nullptr;
  Checker lenient = nullptr;
};

// ext must already be lower-cased with its dot, as path_extension gives it.
Checkers checkers_for(std::string_view ext) {
  if (ext == ".json") return {check_json, check_jsonc};
  if (ext == ".yaml" || ext == ".yml") return {check_yaml, check_helm};
  if (ext == ".toml") return {check_toml, nullptr};
  if (ext == ".py") return {check_python, nullptr};
  return {};
}

// Matching is case-insensitive and by prefix, so "tsconfig.base.json" counts; so does any file
// directly inside a ".vscode" folder.
bool jsonc_by_name(const fs::path& file) {
  std::string name = ascii_lower(file.filename().string());
  if (name.starts_with("tsconfig") || name.starts_with("jsconfig")) return true;
  if (name == "devcontainer.json" || name == ".devcontainer.json" || name == ".eslintrc.json")
    return true;
  return ascii_lower(file.parent_path().filename().string()) == ".vscode";
}

// Any folder on the path counts, case-insensitively, as in "chart/Templates/deploy.yaml".
bool in_templates_folder(const fs::path& file) {
  for (const auto& part : file.parent_path())
    if (ascii_lower(part.string()) == "templates") return true;
  return false;
}

// A checker that throws anything unexpected counts as "no error".
std::optional<std::string> run_checker(Checker checker, std::string_view text) {
  if (!checker) return std::nullopt;
  try {
    return checker(text);
  } catch (const std::exception& e) {
    // Standard exceptions are logged at debug level; any other exception is dropped silently.
    LOG_DEBUG("[SyntaxCheck] checker failed: {}", e.what());
  } catch (...) {
  }
  return std::nullopt;
}

std::string file_name(std::string_view path) {
  return fs::path(std::string(path)).filename().string();
}

}  // namespace

// For example "dir/Config.YAML" gives ".yaml", "a.tar.gz" gives ".gz", and ".bashrc" gives ""
// because its only dot comes first.
std::string path_extension(std::string_view path) {
  std::string name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(std::string_view(name).substr(dot));
}

bool syntax_kind_available(std::string_view ext) {
  // The extension is lower-cased here, so ".JSON" also counts; a kind is available exactly when it
  // has a strict checker.
  std::string e = ascii_lower(ext);
  return checkers_for(e).strict != nullptr;
}

std::optional<std::string> check(std::string_view path, std::string_view text,
                                 std::optional<std::string_view> old_text) {
  std::string ext = path_extension(path);
  Checkers checkers = checkers_for(ext);
  // Extensions with no checker are never reported as broken.
  if (!checkers.strict) return std::nullopt;
  Checker chosen = checkers.strict;
  if (checkers.lenient) {
    fs::path file{std::string(path)};
    // The name and folder rules take precedence and do not look at the old text.
    if ((ext == ".json" && jsonc_by_name(file)) ||
        ((ext == ".yaml" || ext == ".yml") && in_templates_folder(file))) {
      chosen = checkers.lenient;
    } else if (old_text && !old_text->empty() && run_checker(checkers.strict, *old_text) &&
               !run_checker(checkers.lenient, *old_text)) {
      // Old content that failed the strict checker but passed the lenient one, such as a .json
      // file that already had comments, keeps the lenient form; empty old content is never
      // consulted.
      chosen = checkers.lenient;
    }
  }
  // At most one parse of the new text happens here; besides it, the old text may have been parsed
  // up to twice.
  return run_checker(chosen, text);
}

bool is_blocking(std::string_view path) {
  std::string ext = path_extension(path);
  return std::find(BLOCKING_EXTS.begin(), BLOCKING_EXTS.end(), ext) != BLOCKING_EXTS.end();
}

ReviewResult review(std::string_view path, std::optional<std::string_view> old_text,
                    std::string_view new_text) {
  ReviewResult result;
  // The old text is passed so that the lenient mode follows the file's earlier content.
  auto error = check(path, new_text, old_text);
  if (!error) return result;
  std::string name = file_name(path);
  if (is_blocking(path)) {
    std::string ext = path_extension(path);
    std::string kind;
    // check only returns an error for a known extension, so ext has a character after its dot;
    // ".yml" becomes "YML".
    for (char c : ext.substr(1))
      kind.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    std::string hint;
    // The hint is added only when the text fails strict JSON but passes JSONC, that is, when
    // comments or trailing commas are the only problem.
    if (ext == ".json" && !run_checker(check_jsonc, new_text))
      hint = " This file is strict JSON: comments and trailing commas are not allowed.";
    result.error = "Refusing to write " + name + ": the content is not valid " + kind + " (" +
                   *error + ")." + hint +
                   " The file was left unchanged - fix the content and retry.";
    return result;
  }
  // Non-blocking kinds: when the old content already fails the strict check, the edit did not
  // introduce the error, so nothing is reported.
  if (old_text && check(path, *old_text)) return result;
  result.warning =
      "This edit leaves " + name + " with a syntax error: " + *error +
      ". The write was applied - re-read the file and fix it if that was not intended.";
  return result;
}

}  // namespace kiv::file_tools
