/*
 * Turns raw spreadsheet cell values into display text and shifts shared formulas to the cell that
 * uses them. Numbers are normalized: whole numbers keep every digit, and other numbers go through
 * double_text's shortest round-trip digits. Serial numbers become dates, clock times or durations
 * by way of a calendar counted in days since 1970-01-01. Number-format codes are classified as
 * date or elapsed-time formats, and ISO date strings are reformatted. The public functions keep no
 * state; the helpers in the anonymous namespace and the built-in format table are shared by them.
 */
#include "documents/spreadsheet_values.h"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/text_util.h"

namespace kiv::spreadsheet {
namespace {

// Grid limits of a sheet: the last row is 1048576, and the last column is 16384, whose letters are
// "XFD" (24*676 + 6*26 + 4).
constexpr int kMaxRow = 1048576;
constexpr int kMaxColumn = 16384;
// A serial whose day count is larger than this in magnitude answers "#VALUE!" in serial_date_text.
constexpr int64_t kMaxTimedeltaDays = 999999999;
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUsPerDay = 86400000000;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Keeps the text before the first ';', which is the section for positive numbers. A code without
// ';' is kept whole.
std::string_view first_section(std::string_view code) { return code.substr(0, code.find(';')); }

// Whole numbers keep every digit (they may exceed 64 bits): sign, then digits without leading
// zeros; single underscores between digits are allowed, as common number syntaxes do.
bool integer_text(std::string_view s, std::string* out) {
  s = trim_ascii(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_ascii_digit(s.front()) || !is_ascii_digit(s.back())) return false;
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && is_ascii_digit(s[i - 1]) && is_ascii_digit(s[i + 1])) continue;
    if (!is_ascii_digit(s[i])) return false;
    if (digits.empty() && s[i] == '0') continue;
    digits += s[i];
  }
  if (digits.empty()) {
    *out = "0";
  } else {
    *out = negative ? "-" + digits : digits;
  }
  return true;
}

// The explicit '+' strip is there because from_chars rejects a leading '+'. Text left after the
// number makes the parse fail. Out-of-range input does not fail: "1e400" becomes infinity and
// "-1e-400" becomes -0.0.
bool parse_double(std::string_view s, double* value) {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, keeping the sign.
    size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    double magnitude = tiny ? 0.0 : HUGE_VAL;
    *value = s.front() == '-' ? -magnitude : magnitude;
    return true;
  }
  return ec == std::errc();
}

// Rounds toward negative infinity, not toward zero: floor_div(-1, 1000000) is -1 rather than 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same March-based eras. For example, z = 0 gives
// 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The fraction is shown as six digits, and only when it is non-zero. For example, 3723500000 µs
// reads "01:02:03.500000".
std::string clock_text(int64_t us_of_day) {
  int64_t seconds = us_of_day / 1000000;
  int64_t us = us_of_day % 1000000;
  std::string text =
      fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (us != 0) text += fmt::format(".{:06}", us);
  return text;
}

// Duration form: "[-]N day(s), " when whole days are present, then "H:MM:SS[.ffffff]".
std::string duration_text(int64_t total_us) {
  int64_t days = floor_div(total_us, kUsPerDay);
  int64_t rest = total_us - days * kUsPerDay;
  int64_t seconds = rest / 1000000;
  int64_t us = rest % 1000000;
  std::string text;
  if (days != 0) text = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
  text += fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (us != 0) text += fmt::format(".{:06}", us);
  return text;
}

// Only years 1 to 9999 are formatted; any other year answers "#VALUE!".
std::string date_time_text(int64_t days_since_1970, int64_t us_of_day) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days_since_1970, &y, &m, &d);
  if (y < 1 || y > 9999) return "#VALUE!";
  return fmt::format("{:04}-{:02}-{:02} ", y, m, d) + clock_text(us_of_day);
}

// Column numbers use bijective base 26 with no zero digit. For example, 28 gives rem 1 ('B'), then
// 1 gives rem 0 ('A'), so the result is "AB".
std::string column_letters(int column) {
  std::string letters;
  while (column > 0) {
    int rem = (column - 1) % 26;
    letters.insert(letters.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return letters;
}

// Callers pass letters only. Case is ignored, so "ab" and "AB" both give 28.
int column_number(std::string_view letters) {
  int n = 0;
  for (char c : letters) n = n * 26 + (ascii_lower(c) - 'a' + 1);
  return n;
}

// "$A" / "A" (1-3 letters) and "$1" / "1" parts of references.
bool is_column_part(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (!is_letter(c)) return false;
  }
  return column_number(s) <= kMaxColumn;
}
bool is_row_part(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  if (s.empty() || s.size() > 7) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Moves a column part; empty on leaving the sheet.
std::string move_column(std::string_view part, int delta) {
  if (part.front() == '$') return std::string(part);
  int column = column_number(part) + delta;
  if (column < 1 || column > kMaxColumn) return "";
  return column_letters(column);
}
std::string move_row(std::string_view part, int delta) {
  if (part.front() == '$') return std::string(part);
  int row = std::atoi(std::string(part).c_str()) + delta;
  if (row < 1 || row > kMaxRow) return "";
  return std::to_string(row);
}

// Expects a reference already accepted by parse_cell_reference. The row part may keep its own '$'.
// For example, "$B3" with row_delta 2 and col_delta 5 gives "$B5".
std::string move_cell(std::string_view ref, int row_delta, int col_delta) {
  size_t split = ref.front() == '$' ? 1 : 0;
  while (split < ref.size() && is_letter(ref[split])) ++split;
  std::string column = move_column(ref.substr(0, split), col_delta);
  std::string row = move_row(ref.substr(split), row_delta);
  if (column.empty() || row.empty()) return "#REF!";
  return column + row;
}

// Bytes of 0x80 and above count as token characters, so UTF-8 names stay whole.
bool is_token_char(char c) {
  return is_letter(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '$' || c == '\\' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Copies a delimited run ("...", '...', [...]) starting at `i`; doubled quotes stay inside.
size_t skip_quoted(std::string_view f, size_t i, char close) {
  for (size_t j = i + 1; j < f.size(); ++j) {
    if (f[j] != close) continue;
    if (close != ']' && j + 1 < f.size() && f[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return f.size();
}

// The built-in number formats of the file format (ids without a code are locale-dependent).
constexpr std::pair<int, std::string_view> kBuiltinFormats[] = {
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {5, "\"$\"#,##0_);(\"$\"#,##0)"},
    {6, "\"$\"#,##0_);[Red](\"$\"#,##0)"},
    {7, "\"$\"#,##0.00_);(\"$\"#,##0.00)"},
    {8, "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/??"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},
    {37, "#,##0_);(#,##0)"},
    {38, "#,##0_);[Red](#,##0)"},
    {39, "#,##0.00_);(#,##0.00)"},
    {40, "#,##0.00_);[Red](#,##0.00)"},
    {41, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)"},
    {42, "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)"},
    {43, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)"},
    {44, "_(\"$\"* #,##0.00_)_(\"$\"* \\(#,##0.00\\)_(\"$\"* \"-\"??_)_(@_)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mmss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

}  // namespace

// to_chars without a precision gives the shortest digits that round-trip. Exponents from -4 to 15
// are written positionally and all others in exponent form with at least two exponent digits. For
// example, 2.5 gives "2.5", 100 gives "100.0", 0.0001 gives "0.0001", 1e16 gives "1e+16" and
// 1.5e-5 gives "1.5e-05".
std::string double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string text = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      auto whole = static_cast<size_t>(exponent) + 1;
      // When the exponent exceeds the digit count, zeros are padded. For example, the digits "1"
      // at exponent 2 become "100", and the empty fraction is shown as ".0".
      if (digits.size() < whole) digits.append(whole - digits.size(), '0');
      std::string fraction = digits.substr(whole);
      text += digits.substr(0, whole) + "." + (fraction.empty() ? "0" : fraction);
    } else {
      text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return text;
}

// Text containing '.', 'e' or 'E' goes through a double; all other text takes the whole-number
// path, which keeps every digit. For example, "007" gives "7", "1.50" gives "1.5" and "1E3" gives
// "1000.0". Text that parses neither way is returned as written.
std::string number_text(std::string_view raw) {
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    double value = 0;
    if (parse_double(raw, &value)) return double_text(value);
    return std::string(raw);
  }
  std::string text;
  if (integer_text(raw, &text)) return text;
  return std::string(raw);
}

std::string_view builtin_number_format(int id) {
  for (const auto& [builtin_id, code] : kBuiltinFormats) {
    if (builtin_id == id) return code;
  }
  return "";
}

// Examples: "[Red]0.00" keeps "0.00" and answers false; "[h]:mm" keeps its brackets and answers
// true; "\"Day \"0" drops the quoted literal and answers false. An unclosed '[' is kept as an
// ordinary character.
bool is_date_format(std::string_view code) {
  code = first_section(code);
  // Drop bracketed modifiers (colours, locales, conditions) but keep elapsed-time brackets,
  // quoted literals and backslash escapes: none of them shows a date part.
  std::string kept;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    if (c == '[') {
      size_t close = code.find(']', i + 1);
      if (close != std::string_view::npos) {
        std::string_view inner = code.substr(i + 1, close - i - 1);
        bool elapsed = inner == "h" || inner == "hh" || inner == "m" || inner == "mm" ||
                       inner == "s" || inner == "ss";
        if (!elapsed) {
          i = close + 1;
          continue;
        }
      }
    } else if (c == '"' && (i == 0 || code[i - 1] != '\\')) {
      size_t close = code.find('"', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (c == '\\' && i + 1 < code.size()) {
      i += 2;
      continue;
    }
    kept += c;
    ++i;
  }
  // A letter right after '_' (space the width of that character) or after '\' is not a date part.
  for (size_t i = 0; i < kept.size(); ++i) {
    char c = ascii_lower(kept[i]);
    bool date_part = c == 'd' || c == 'm' || c == 'h' || c == 'y' || c == 's';
    if (date_part && (i == 0 || (kept[i - 1] != '_' && kept[i - 1] != '\\'))) return true;
  }
  return false;
}

// Only the first section counts, and it must open with an elapsed bracket. For example,
// "[h]:mm:ss" answers true, while "h:mm" and "[Red][h]" answer false.
bool is_timedelta_format(std::string_view code) {
  code = first_section(code);
  if (code.empty() || code.front() != '[') return false;
  size_t close = code.find(']');
  if (close == std::string_view::npos) return false;
  std::string inner;
  for (char c : code.substr(1, close - 1)) inner += ascii_lower(c);
  return inner == "h" || inner == "hh" || inner == "m" || inner == "mm" || inner == "s" ||
         inner == "ss";
}

// In the duration path, the serial 1.5 becomes 129600 s, which reads "1 day, 12:00:00". Sub-second
// rests are rounded to milliseconds by nearbyint under the default rounding mode.
std::string serial_date_text(double serial, bool date1904, bool duration) {
  if (!std::isfinite(serial)) return "#VALUE!";
  if (duration) {
    double us = std::nearbyint(serial * 86400e6);
    if (std::fabs(us) >= static_cast<double>(kMaxTimedeltaDays) * 86400e6) return "#VALUE!";
    auto total_us = static_cast<int64_t>(us);
    // Whole seconds, then the rest rounded to milliseconds (half to even).
    int64_t seconds = floor_div(total_us, 1000000);
    int64_t rest_us = total_us - seconds * 1000000;
    auto ms = static_cast<int64_t>(std::nearbyint(static_cast<double>(rest_us) / 1000.0));
    return duration_text(seconds * 1000000 + ms * 1000);
  }

  // The fraction is moved into [0, 1) for negative serials. For example, -0.25 gives fraction 0.75
  // and day -1.
  double fraction = std::fmod(serial, 1.0);
  if (fraction != 0 && fraction < 0) fraction += 1.0;
  double day = std::round(serial - fraction);
  double ms = std::nearbyint(fraction * 86400.0 * 1000.0);
  auto ms_count = static_cast<int64_t>(ms);
  // A serial from 0 up to 1 is a time of day alone. For example, 0.5 reads "12:00:00". When
  // rounding reaches a full day of milliseconds, the value falls through to the date path, where
  // ms_count / kMsPerDay carries the extra day.
  if (serial >= 0 && serial < 1 && ms_count < kMsPerDay) return clock_text(ms_count * 1000);
  if (std::fabs(day) > static_cast<double>(kMaxTimedeltaDays)) return "#VALUE!";
  auto whole_days = static_cast<int64_t>(day);
  // In 1900 mode, serials below 60 get one extra day. Traced from 1899-12-30: serial 1 reads
  // 1900-01-01, 59 reads 1900-02-28, and both 60 and 61 read 1900-03-01.
  if (serial > 0 && serial < 60 && !date1904) whole_days += 1;
  int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  int64_t days = epoch + whole_days + ms_count / kMsPerDay;
  return date_time_text(days, (ms_count % kMsPerDay) * 1000);
}

// Examples: "2024-01-05T13:07:09.25Z" gives "2024-01-05 13:07:09.250000", and "2024-01-05" gives
// the date alone. Seconds and a fraction of 1 to 3 digits are optional, and one trailing 'Z' is
// dropped. Any other shape is returned unchanged.
std::string iso_date_text(std::string_view raw) {
  const std::string unchanged(raw);
  std::string_view s = raw;
  // Bounds are checked before any digit is read. The size checks that follow guard the separator
  // reads such as s[4] and s[7].
  auto digits = [&s](size_t pos, size_t n, int* value) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!is_ascii_digit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1) {
    return unchanged;
  }
  std::string date(s.substr(0, 10));
  s.remove_prefix(10);
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.empty()) return date;
  if (s.front() != 'T') return unchanged;
  s.remove_prefix(1);
  if (!digits(0, 2, &h) || s.size() < 5 || s[2] != ':' || !digits(3, 2, &mi) || h > 23 || mi > 59) {
    return unchanged;
  }
  int64_t us = 0;
  if (s.size() > 5) {
    if (s[5] != ':' || !digits(6, 2, &sec) || sec > 59) return unchanged;
    std::string_view frac = s.substr(8);
    if (!frac.empty()) {
      if (frac.front() != '.' || frac.size() < 2 || frac.size() > 4) return unchanged;
      int64_t scale = 100000;
      for (char c : frac.substr(1)) {
        if (!is_ascii_digit(c)) return unchanged;
        us += (c - '0') * scale;
        scale /= 10;
      }
    }
  }
  return date + " " + clock_text((static_cast<int64_t>(h) * 3600 + mi * 60 + sec) * 1000000 + us);
}

// Examples: "$A$1" and "b7" are accepted, while "A0", "XFE1" and "AAAA1" are rejected. The column
// and row are written only on success.
bool parse_cell_reference(std::string_view ref, int* row, int* column) {
  size_t split = !ref.empty() && ref.front() == '$' ? 1 : 0;
  while (split < ref.size() && is_letter(ref[split])) ++split;
  std::string_view col_part = ref.substr(0, split);
  std::string_view row_part = ref.substr(split);
  if (!is_column_part(col_part) || !is_row_part(row_part)) return false;
  if (col_part.front() == '$') col_part.remove_prefix(1);
  if (row_part.front() == '$') row_part.remove_prefix(1);
  int r = std::atoi(std::string(row_part).c_str());
  if (r < 1 || r > kMaxRow) return false;
  *row = r;
  *column = column_number(col_part);
  return true;
}

// Relative references are shifted by the deltas, '$' parts stay fixed, and a reference leaving the
// sheet becomes "#REF!". Quoted strings, quoted sheet names and bracketed parts are copied as
// written. For example, "=A1+$B$2+SUM(C:C)" with deltas (1, 1) gives "=B2+$B$2+SUM(D:D)".
std::string translate_formula(std::string_view f, int row_delta, int col_delta) {
  std::string out;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'' || c == '[') {
      size_t end = skip_quoted(f, i, c == '[' ? ']' : c);
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (!is_token_char(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < f.size() && is_token_char(f[end])) ++end;
    std::string_view token = f.substr(i, end - i);
    char next = end < f.size() ? f[end] : '\0';
    // Function names, sheet names and table names are never references.
    bool named = next == '(' || next == '!' || next == '[' || (i > 0 && is_token_char(f[i - 1]));
    int row = 0, column = 0;
    if (!named && parse_cell_reference(token, &row, &column)) {
      out += move_cell(token, row_delta, col_delta);
      i = end;
      continue;
    }
    // Handles whole-column ranges such as "C:C" and whole-row ranges such as "1:3", which are not
    // cell references. A mixed pair such as "A:3" is copied unchanged.
    if (!named && next == ':') {
      size_t second_end = end + 1;
      while (second_end < f.size() && is_token_char(f[second_end])) ++second_end;
      std::string_view second = f.substr(end + 1, second_end - end - 1);
      bool columns = is_column_part(token) && is_column_part(second);
      bool rows = is_row_part(token) && is_row_part(second);
      if (columns || rows) {
        std::string a = columns ? move_column(token, col_delta) : move_row(token, row_delta);
        std::string b = columns ? move_column(second, col_delta) : move_row(second, row_delta);
        out += (a.empty() || b.empty()) ? std::string("#REF!") : a + ":" + b;
        i = second_end;
        continue;
      }
    }
    out.append(token);
    i = end;
  }
  return out;
}

}  // namespace kiv::spreadsheet
