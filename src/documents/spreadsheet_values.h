// Text forms of spreadsheet cell values, as the spreadsheet reader shows them.
//
// Cells of a workbook file store numbers as decimal text, dates as serial numbers under a date
// number format, and formulas as text. These pure functions turn such raw values into the text
// a cell shows when listed: whole numbers without a fraction ("3"), other numbers in the
// shortest form that reads back to the same double ("2.5", "1e-05", "3.0" when written with a
// point), booleans "True"/"False", dates as "YYYY-MM-DD HH:MM:SS", times as "HH:MM:SS" and
// durations as "H:MM:SS" (with "N day(s), " in front when a day or more), fractions of a second
// as six digits after a point. A date that cannot be represented (outside the years 1 to 9999,
// not finite) reads "#VALUE!".
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kiv::spreadsheet {

// The text of a number cell's stored value: a value with a point or an exponent is a double
// (shortest round-trip form), anything else a whole number of any length. A value that is
// neither is answered as stored.
std::string number_text(std::string_view raw);

// The shortest text that reads back to `value`; fixed notation for decimal exponents -4..15
// (always with a fraction, "3.0"), scientific otherwise ("1e+16", "1.5e-07"); "nan", "inf".
std::string double_text(double value);

// The format code of a built-in number format id, or "" for ids without one.
std::string_view builtin_number_format(int id);

// True when a number format code shows dates or times (its first section holds a d, m, h, y or
// s outside quotes, escapes and bracketed modifiers other than elapsed-time ones).
bool is_date_format(std::string_view code);

// True when a number format code shows an elapsed duration ("[h]:mm:ss", "[mm]:ss", ...).
bool is_timedelta_format(std::string_view code);

// The text of a date-formatted cell holding the serial number `serial`, counted from 1899-12-30
// (with the historic leap-day shift for serials below 60) or, when `date1904`, from 1904-01-01.
// A serial in [0, 1) that stays within the day is a time of day; `duration` shows it as an
// elapsed time instead (rounded to milliseconds).
std::string serial_date_text(double serial, bool date1904, bool duration);

// A stored ISO 8601 date-time ("2024-01-05T10:30:00Z") in the same text form as a date cell;
// answered unchanged when it is not of that shape.
std::string iso_date_text(std::string_view raw);

// Moves the relative cell references of `formula` (text after the leading "=") by the given
// number of rows and columns, as a shared formula is copied from its first cell to another.
// Absolute parts ("$A", "$1"), strings, quoted sheet names and function names stay as they are;
// a reference moved off the sheet becomes "#REF!".
std::string translate_formula(std::string_view formula, int row_delta, int col_delta);

// Row and column (both 1-based) of an A1-style cell reference; false when it is not one.
bool parse_cell_reference(std::string_view ref, int* row, int* column);

}  // namespace kiv::spreadsheet
