/*
 * Holds the shared machinery of the tools. ToolResult's constructors set the status to "success"
 * or "error" and store either raw text or JSON text. BaseTool keeps the per-call fields (progress
 * and event callbacks, cancel event, call id) and a shared configuration object. execute_tool is
 * the entry point: it first coerces arguments whose schema type is "integer", then calls the
 * virtual execute, and turns any exception into a failed result. The Python-literal renderer
 * formats rejected values in error texts. The free functions wrap overridable methods so that a
 * throwing override is logged and replaced by a fixed answer.
 */
#include "agent/tools/base_tool.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text_util.h"

namespace kiv {

using Json = nlohmann::json;

namespace {

// Compact output with non-ASCII text kept verbatim; invalid UTF-8 is replaced rather than thrown
// on.
std::string dump_result(const Json& j) {
  return j.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// A JSON string is stored as its raw text, so success(Json("ok")) yields ok and not "ok" with
// quotes; any other value is dumped and flagged result_is_json.
ToolResult make_result(std::string status, const Json& result, std::string ext_data_json,
                       std::optional<std::string> display) {
  ToolResult r;
  r.status = std::move(status);
  if (result.is_string()) {
    r.result = result.get<std::string>();
  } else {
    r.result = dump_result(result);
    r.result_is_json = true;
  }
  r.ext_data_json = std::move(ext_data_json);
  r.display = std::move(display);
  return r;
}

ToolResult make_result(std::string status, std::string result, std::string ext_data_json,
                       std::optional<std::string> display) {
  ToolResult r;
  r.status = std::move(status);
  r.result = std::move(result);
  r.ext_data_json = std::move(ext_data_json);
  r.display = std::move(display);
  return r;
}

const std::shared_ptr<const Json>& empty_settings() {
  // A single shared empty object serves every tool without configuration; the function-local
  // static is created once.
  static const std::shared_ptr<const Json> empty = std::make_shared<const Json>(Json::object());
  return empty;
}

std::string demangle(const char* mangled) {
  if (mangled == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer that is freed below; when demangling fails, the
  // mangled name is returned as it is.
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string name(out);
  std::free(out);
  return name;
}

// ---- Python literal rendering (for texts the model reads in the Python form) ----

void append_hex_escape(std::string& out, char kind, uint32_t cp, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Emits lowercase hex digits from the most significant one down: kind 'x', code point 0x7 and
  // two digits give \x07.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Decodes one UTF-8 sequence at `i`; answers the code point and advances `i`, or answers
// UINT32_MAX and advances one byte for an invalid sequence.
uint32_t next_code_point(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // continuation byte or 0xF8 and above gives 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return UINT32_MAX;
  }
  // Masks off the length-marker bits of the lead byte before the continuation bits are shifted in.
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      // Only one byte is consumed on failure, so the bytes after it are decoded afresh.
      ++i;
      return UINT32_MAX;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}

// repr() of a str: single quotes unless the text holds a single quote and no double quote;
// backslash escapes for the quote, the backslash and control characters.
void append_py_str(std::string& out, const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // "it's" is quoted with double quotes; a text holding both kinds of quote uses single quotes and
  // escapes each single quote.
  char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    if (cp == UINT32_MAX) {
      // Each undecodable byte becomes a \xNN escape of that byte, so a lone 0xFF gives \xff.
      append_hex_escape(out, 'x', static_cast<unsigned char>(s[start]), 2);
    } else if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0x3000 || cp == 0xfeff) {
      append_hex_escape(out, 'u', cp, 4);
    } else {
      // Every other code point is copied as its original bytes.
      out.append(s, start, i - start);
    }
  }
  out += quote;
}

// repr() of a float: the shortest text that reads back, fixed notation for decimal exponents
// from -4 to 15 and scientific notation (two exponent digits at least) outside.
std::string py_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back: 1234.5
  // becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1e16 gives digits "1" and exponent 16, written as "1e+16"; 1.5e-5 becomes "1.5e-05" because
  // the exponent is padded to two digits.
  if (exp < -4 || exp >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // For exponents -1 to -4, zeros are placed before the digits: 0.00125 has digits "125" and
  // exponent -3, giving "0." + "00" + "125".
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    // Digits that do not reach the decimal point are padded with zeros: 100.0 has digits "1" and
    // exponent 2, giving "100.0".
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  }
  // 1234.5 splits its digits "12345" after four of them: "1234.5".
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// null becomes None and booleans become True or False; objects are written as dicts with their
// keys quoted like strings. The default case covers the JSON value kinds left over, which are
// dumped as JSON.
void append_py_literal(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += py_float(v.get<double>());
      break;
    case Json::value_t::string:
      append_py_str(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        append_py_literal(out, item);
        first = false;
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        append_py_str(out, it.key());
        out += ": ";
        append_py_literal(out, it.value());
        first = false;
      }
      out += '}';
      break;
    }
    default:
      out += dump_result(v);
      break;
  }
}

// ---- Integer reading ----

// Removes the underscores of a numeric literal where they stand between two digits (1_000);
// answers false when an underscore stands anywhere else.
bool drop_digit_underscores(std::string_view text, std::string& out) {
  // "1_000" gives "1000"; "_1", "1_", "1__0" and "1_e5" are refused because an underscore there is
  // not between two digits.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out += text[i];
      continue;
    }
    if (i == 0 || i + 1 == text.size() || !is_ascii_digit(text[i - 1]) ||
        !is_ascii_digit(text[i + 1])) {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> integral_double(double d) {
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // Finite whole values in [-2^63, 2^63) are accepted: 3.0 gives 3, while 3.5, NaN and 1e19 give
  // nothing.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -kLimit || d >= kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

// A text read the way int() and then float() read it.
std::optional<int64_t> int_from_text(std::string_view raw) {
  std::string text;
  // White space is trimmed before underscores are checked, so " 1_0 " reads as 10; an empty text
  // is refused.
  if (!drop_digit_underscores(strip_whitespace(raw), text) || text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign, as in "+-5", is refused here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  // Plain digits are parsed as an unsigned integer, so large values are not rounded through a
  // double; "-9223372036854775808" fits through the kMaxPositive + 1 limit.
  if (std::all_of(body.begin(), body.end(), is_ascii_digit)) {
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative && magnitude > kMaxPositive) return std::nullopt;
    if (negative && magnitude > kMaxPositive + 1) return std::nullopt;
    // Unsigned 0 - magnitude wraps around to the two's-complement bit pattern, which the cast
    // turns into the negative value.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  // Other texts are read as a double and must be whole: "1e3" gives 1000, "2.5" is refused, and
  // "0x10" is refused because parsing stops before the end.
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || ptr != body.data() + body.size()) return std::nullopt;
  return integral_double(negative ? -d : d);
}

// A value that is not already an integer, read as one.
std::optional<int64_t> as_int(const Json& v) {
  // Only floats and strings can convert; values that are already integers never reach this
  // function.
  switch (v.type()) {
    case Json::value_t::number_float:
      return integral_double(v.get<double>());
    case Json::value_t::string:
      return int_from_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;  // booleans, lists, mappings
  }
}

}  // namespace

std::string_view tool_stage_name(ToolStage stage) {
  // Every stage other than kPostProcess is named "pre_process".
  return stage == ToolStage::kPostProcess ? "post_process" : "pre_process";
}

// ---- ToolResult ----

ToolResult ToolResult::success_ordered(const nlohmann::ordered_json& record) {
  ToolResult r;
  // ordered_json keeps the record's keys in insertion order in the text.
  r.result = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.result_is_json = true;
  return r;
}

ToolResult ToolResult::success(std::string result, std::string ext_data_json,
                               std::optional<std::string> display) {
  return make_result("success", std::move(result), std::move(ext_data_json), std::move(display));
}
ToolResult ToolResult::success(const char* result, std::string ext_data_json,
                               std::optional<std::string> display) {
  // A null C string gives an empty result text.
  return make_result("success", std::string(result ? result : ""), std::move(ext_data_json),
                     std::move(display));
}
ToolResult ToolResult::success(const Json& result, std::string ext_data_json,
                               std::optional<std::string> display) {
  return make_result("success", result, std::move(ext_data_json), std::move(display));
}
ToolResult ToolResult::fail(std::string result, std::string ext_data_json,
                            std::optional<std::string> display) {
  return make_result("error", std::move(result), std::move(ext_data_json), std::move(display));
}
ToolResult ToolResult::fail(const char* result, std::string ext_data_json,
                            std::optional<std::string> display) {
  return make_result("error", std::string(result ? result : ""), std::move(ext_data_json),
                     std::move(display));
}
ToolResult ToolResult::fail(const Json& result, std::string ext_data_json,
                            std::optional<std::string> display) {
  return make_result("error", result, std::move(ext_data_json), std::move(display));
}

// ---- BaseTool ----

BaseTool::BaseTool()
    : name_("base_tool"),
      description_("Base tool"),
      params_json_("{}"),
      config_(empty_settings()) {}

BaseTool::BaseTool(const BaseTool&) = default;
BaseTool::~BaseTool() = default;

void BaseTool::set_config(const Json& config) {
  // A configuration that is not an object is replaced by the shared empty object, so config() is
  // always an object.
  config_ = config.is_object() ? std::make_shared<const Json>(config) : empty_settings();
}

void BaseTool::clear_call_fields() {
  // Clears the fields tied to one call, so the next call does not inherit its callbacks, cancel
  // state or call id.
  progress_ = nullptr;
  cancel_event_.reset();
  event_ = nullptr;
  tool_call_id_.clear();
}

bool BaseTool::renders_own_cards(const Json& /*args*/) const { return false; }

bool BaseTool::is_available() const { return true; }

// Without a cancel event the call counts as not cancelled.
bool BaseTool::is_cancelled() const { return cancel_event_ && cancel_event_->is_set(); }

void BaseTool::report_progress(const std::string& message) const {
  // A throwing progress callback is logged at debug level and swallowed, so the tool's work goes
  // on.
  if (!progress_) return;
  try {
    progress_(message);
  } catch (const std::exception& e) {
    LOG_DEBUG("[{}] progress callback failed: {}", name_, e.what());
  } catch (...) {
    LOG_DEBUG("[{}] progress callback failed: {}", name_, "unknown error");
  }
}

void BaseTool::emit_event(const std::string& type, const Json& data) const {
  if (!event_) return;
  try {
    event_(type, data);
  } catch (const std::exception& e) {
    LOG_DEBUG("[{}] event callback failed: {}", name_, e.what());
  } catch (...) {
    LOG_DEBUG("[{}] event callback failed: {}", name_, "unknown error");
  }
}

ToolSchema BaseTool::get_json_schema() const {
  return ToolSchema{name_, description(), params_json_};
}

// Coercion runs before execute, and a refusal becomes a failed result without execute being
// called. Any exception becomes "Error: <type>: <message>": std::runtime_error("x") gives "Error:
// std::runtime_error: x".
ToolResult BaseTool::execute_tool(Json args) noexcept {
  try {
    if (auto error = coerce_integer_args(args)) return ToolResult::fail(std::move(*error));
    return execute(args);
  } catch (const std::exception& e) {
    std::string type = demangle(typeid(e).name());
    LOG_ERROR("[{}] execution failed: {}", name_, e.what());
    return ToolResult::fail("Error: " + type + ": " + e.what());
  } catch (...) {
    // For an exception that is not a std::exception, the type name comes from the exception
    // currently being handled.
    const std::type_info* info = abi::__cxa_current_exception_type();
    std::string type = demangle(info ? info->name() : nullptr);
    LOG_ERROR("[{}] execution failed: {}", name_, type);
    return ToolResult::fail("Error: " + type + ": unknown error");
  }
}

std::optional<std::string> BaseTool::coerce_integer_args(Json& args) const {
  if (!args.is_object()) return std::nullopt;
  // The parameter schema is parsed on every call, without exceptions; a schema that does not parse
  // turns coercion off.
  Json params = Json::parse(params_json_, nullptr, /*allow_exceptions=*/false);
  if (!params.is_object()) return std::nullopt;
  auto props = params.find("properties");
  if (props == params.end() || !props->is_object()) return std::nullopt;

  std::vector<std::pair<std::string, int64_t>> conversions;
  for (auto it = args.begin(); it != args.end(); ++it) {
    // Null arguments stay null and are not coerced.
    if (it.value().is_null()) continue;
    auto schema = props->find(it.key());
    if (schema == props->end() || !schema->is_object()) continue;
    auto type = schema->find("type");
    // Only a property whose "type" is exactly the string "integer" is coerced; a type list such as
    // ["integer", "null"] is left alone.
    if (type == schema->end() || !type->is_string() || *type != "integer") continue;
    if (it.value().is_number_integer()) continue;  // signed or unsigned: taken as is
    std::optional<int64_t> value = as_int(it.value());
    if (!value) {
      // A count of "abc" is answered with: Error: count must be an integer, got 'abc'.
      std::string text = "Error: " + it.key() + " must be an integer, got ";
      append_py_literal(text, it.value());
      return text;
    }
    conversions.emplace_back(it.key(), *value);
  }
  // Applied only once every value passed, so a refusal leaves the arguments as they came.
  for (auto& [key, value] : conversions) args[key] = value;
  return std::nullopt;
}

ToolResult BaseTool::execute(const Json& /*args*/) {
  // A tool that does not override execute fails every call with this message.
  return ToolResult::fail("Error: NotImplementedError: the tool " + name_ +
                          " does not implement execute");
}

// ---- Free functions ----

bool is_tool_available(const BaseTool& tool) noexcept {
  try {
    return tool.is_available();
  } catch (const std::exception& e) {
    LOG_DEBUG("[{}] availability check failed: {}", tool.name(), e.what());
  } catch (...) {
    LOG_DEBUG("[{}] availability check failed: {}", tool.name(), "unknown error");
  }
  // A check that throws counts the tool as available.
  return true;
}

bool renders_own_cards(const BaseTool* tool, const Json& args) noexcept {
  if (tool == nullptr) return false;
  try {
    return tool->renders_own_cards(args);
  } catch (const std::exception& e) {
    LOG_DEBUG("[{}] card check failed: {}", tool->name(), e.what());
  } catch (...) {
    LOG_DEBUG("[{}] card check failed: {}", tool->name(), "unknown error");
  }
  // A check that throws counts as the tool not rendering its own cards.
  return false;
}

ToolSchema build_tool_schema(const BaseTool& tool) {
  // The static name, description and parameters are the fallback; the dynamic schema replaces the
  // parameters only when its "properties" is a non-empty object.
  ToolSchema schema{tool.name(), tool.description(), tool.params_json()};
  try {
    ToolSchema dynamic = tool.get_json_schema();
    Json parameters = Json::parse(dynamic.input_schema_json, nullptr, /*allow_exceptions=*/false);
    if (parameters.is_object()) {
      auto props = parameters.find("properties");
      if (props != parameters.end() && props->is_object() && !props->empty()) {
        schema.input_schema_json = std::move(dynamic.input_schema_json);
      }
    }
  } catch (const std::exception& e) {
    LOG_DEBUG("[{}] get_json_schema failed: {}", tool.name(), e.what());
  } catch (...) {
    LOG_DEBUG("[{}] get_json_schema failed", tool.name());
  }
  return schema;
}

std::string BaseTool::working_folder() const {
  // The folder is chosen in this order: the cwd_ field, then a non-empty string "cwd" setting,
  // then the process's current folder, then "/" when even that cannot be read.
  if (!cwd_.empty()) return cwd_;
  if (auto it = config().find("cwd");
      it != config().end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string("/") : here.string();
}

}  // namespace kiv
