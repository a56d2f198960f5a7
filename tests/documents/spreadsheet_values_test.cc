/*
 * Checks the spreadsheet value helpers with table-driven cases. The cases cover raw number text
 * turned into display text, format codes sorted into date or duration formats, serial day numbers
 * and ISO stamps shown as date text, shared formulas shifted by a row and column offset, and
 * A1-style references parsed to one-based row and column. Each loop streams its input into the
 * failure message, so a failing row names itself.
 */
#include "documents/spreadsheet_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kiv::spreadsheet {
namespace {

// Integer text prints without a point, even past double precision, as the 20-digit case shows.
// Text with a point or an exponent prints as a double, so "3.0" stays "3.0" and "1E3" becomes
// "1000.0". Output switches to exponent form between 0.0001 and 0.00001 and at 1e16. Overflow
// prints inf, underflow prints 0.0, and unparsable text comes back unchanged.
TEST(SpreadsheetValuesTest, NumberText) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {"0", "0"},
      {"3", "3"},
      {"-0", "0"},
      {"007", "7"},
      {"+5", "5"},
      {"1_000", "1000"},
      {"12345678901234567890", "12345678901234567890"},
      {"2.5", "2.5"},
      {"3.0", "3.0"},
      {"-2.50", "-2.5"},
      {"1E3", "1000.0"},
      {"1e-7", "1e-07"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e16", "1e+16"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"1.5E+20", "1.5e+20"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"123456789.123", "123456789.123"},
      {"1e999", "inf"},
      {"-1e999", "-inf"},
      {"1e-999", "0.0"},
      {"abc", "abc"},
      {"1.2.3", "1.2.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.raw), c.text) << c.raw;
  EXPECT_EQ(double_text(0.1 + 0.2), "0.30000000000000004");
  // double_text keeps the sign of negative zero, while number_text("-0") prints "0".
  EXPECT_EQ(double_text(-0.0), "-0.0");
  EXPECT_EQ(double_text(std::nan("")), "nan");
}

// These cases do not count as dates: letters inside quotes, a letter after an underscore, a colour
// tag, and a date letter in a later section, such as the dd after the semicolon. A bracketed
// elapsed unit such as [h] or [MM] marks a duration, and every duration is also a date format.
TEST(SpreadsheetValuesTest, DateFormats) {
  struct Case {
    const char* code;
    bool date;
    bool duration;
  } cases[] = {
      {"General", false, false},
      {"0.00", false, false},
      {"#,##0", false, false},
      {"@", false, false},
      {"mm-dd-yy", true, false},
      {"yyyy\\-mm\\-dd", true, false},
      {"[$-409]h:mm AM/PM", true, false},
      {"[Red]0.00", false, false},
      {"\"Days\" 0", false, false},
      {"0_m", false, false},
      {"0.00;[Red]dd", false, false},
      {"[h]:mm:ss", true, true},
      {"[MM]:ss", true, true},
      {"h:mm", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_date_format(c.code), c.date) << c.code;
    EXPECT_EQ(is_timedelta_format(c.code), c.duration) << c.code;
  }
  // A built-in format id maps to its code text, and an id with no built-in code, such as 30, gives
  // the empty string.
  EXPECT_TRUE(is_date_format(builtin_number_format(14)));
  EXPECT_TRUE(is_date_format(builtin_number_format(22)));
  EXPECT_TRUE(is_timedelta_format(builtin_number_format(46)));
  EXPECT_FALSE(is_date_format(builtin_number_format(7)));
  EXPECT_FALSE(is_date_format(builtin_number_format(44)));
  EXPECT_EQ(builtin_number_format(30), "");
}

// The whole part of a serial counts days and the fraction is the time of day, so 45296.5 gives
// 12:00:00. In the 1900 system 59 is Feb 28 and 61 is Mar 1. A serial below 1 prints time only,
// and the 1904 flag makes 1 mean 1904-01-02. Huge values and NaN give "#VALUE!". Durations print
// days, then H:MM:SS, and a negative value borrows a day, so -0.5 is "-1 day, 12:00:00".
TEST(SpreadsheetValuesTest, SerialDates) {
  struct Case {
    double serial;
    bool date1904;
    bool duration;
    const char* text;
  } cases[] = {
      {45296, false, false, "2024-01-05 00:00:00"},
      {45296.5, false, false, "2024-01-05 12:00:00"},
      {45296.0000115740740, false, false, "2024-01-05 00:00:01"},
      {45296.00000001157407, false, false, "2024-01-05 00:00:00.001000"},
      {0.5, false, false, "12:00:00"},
      {0, false, false, "00:00:00"},
      {1, false, false, "1900-01-01 00:00:00"},
      {59, false, false, "1900-02-28 00:00:00"},
      {61, false, false, "1900-03-01 00:00:00"},
      {1, true, false, "1904-01-02 00:00:00"},
      {-1.25, false, false, "1899-12-28 18:00:00"},
      {1e10, false, false, "#VALUE!"},
      {std::nan(""), false, false, "#VALUE!"},
      {1.5, false, true, "1 day, 12:00:00"},
      {0.25, false, true, "6:00:00"},
      {2, false, true, "2 days, 0:00:00"},
      {-0.5, false, true, "-1 day, 12:00:00"},
      {0.0000000116, false, true, "0:00:00.001000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serial_date_text(c.serial, c.date1904, c.duration), c.text) << c.serial;
  }
  // The T and a trailing Z are dropped, and a date-only stamp stays date-only. Text that fails to
  // parse, including an hour of 99, comes back as given.
  EXPECT_EQ(iso_date_text("2024-01-05T10:30:00Z"), "2024-01-05 10:30:00");
  EXPECT_EQ(iso_date_text("2024-01-05T10:30:00.5"), "2024-01-05 10:30:00.500000");
  EXPECT_EQ(iso_date_text("2024-01-05"), "2024-01-05");
  EXPECT_EQ(iso_date_text("garbage"), "garbage");
  EXPECT_EQ(iso_date_text("2024-01-05T99:00"), "2024-01-05T99:00");
}

// Relative parts move by the offset and $-anchored parts stay, including on sheet-qualified
// references. Quoted text, function names such as LOG10, exponent literals and structured table
// references are left alone. Whole-column and whole-row ranges move only on their own axis. A
// shift above row 1 or past the last column turns the whole result into "#REF!".
TEST(SpreadsheetValuesTest, SharedFormulaTranslation) {
  struct Case {
    const char* formula;
    int rows;
    int columns;
    const char* moved;
  } cases[] = {
      {"B6*2+$C$1", 1, 0, "B7*2+$C$1"},
      {"SUM(A1:B2)", 2, 1, "SUM(B3:C4)"},
      {"A$1+$A1", 1, 1, "B$1+$A2"},
      {"Sheet1!A1+'My Sheet'!B2", 1, 1, "Sheet1!B2+'My Sheet'!C3"},
      {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},
      {"LOG10(A1)", 0, 1, "LOG10(B1)"},
      {"1.5E+3*A1", 1, 0, "1.5E+3*A2"},
      {"A:A", 0, 2, "C:C"},
      {"$A:B", 0, 1, "$A:C"},
      {"1:3", 2, 0, "3:5"},
      {"Table1[Col]+A1", 1, 1, "Table1[Col]+B2"},
      {"A1", -1, 0, "#REF!"},
      {"Z1", 0, 16384, "#REF!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate_formula(c.formula, c.rows, c.columns), c.moved) << c.formula;
  }
}

// $ anchors are optional. XFD1048576 is the largest cell accepted.
TEST(SpreadsheetValuesTest, CellReferences) {
  int row = 0, column = 0;
  EXPECT_TRUE(parse_cell_reference("A1", &row, &column));
  EXPECT_EQ(row, 1);
  EXPECT_EQ(column, 1);
  EXPECT_TRUE(parse_cell_reference("$B$3", &row, &column));
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 2);
  EXPECT_TRUE(parse_cell_reference("XFD1048576", &row, &column));
  EXPECT_EQ(row, 1048576);
  EXPECT_EQ(column, 16384);
  // Each of these is rejected: a column past XFD, row 0 or above 1048576, digits before letters,
  // an empty string, a missing row, and a four-letter column.
  for (const char* bad : {"XFE1", "A0", "A1048577", "1A", "", "A", "AAAA1"}) {
    EXPECT_FALSE(parse_cell_reference(bad, &row, &column)) << bad;
  }
}

}  // namespace
}  // namespace kiv::spreadsheet
