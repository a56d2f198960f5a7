// Plain text of documents, for the tools that read files and fetched pages: word-processing
// (.docx), presentation (.pptx) and spreadsheet (.xlsx) packages, and PDF files.
//
// The packages are zip archives of XML parts; they are read under the caps of zip_reader.h (64
// MiB per part, 256 MiB per call), so a hostile file fails with kTooLarge instead of exhausting
// memory. A file that is missing answers kNotFound; one that is not such a package, is corrupt,
// or whose XML is malformed or not valid UTF-8 answers kInvalidArgument. Failures are logged
// as warnings ("[documents] ...") and returned. Nothing here changes the file.
//
// Stateless; every function may run on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace kiv {

// The body text of a word-processing document, in body order: one text per paragraph (possibly
// empty) and one per table row.
// - Block content controls are walked through their content.
// - A row's text is its cells' texts joined by tabs; a cell's text is the texts of its content
//   (paragraphs, nested tables) joined by line feeds. A cell spanning several grid columns gives
//   its text at the first and "" at the others; a continuation of a vertical merge gives "".
// - A paragraph's text is its runs' texts: text elements as written, tabs as "\t", line breaks
//   (text wrapping) and carriage returns as "\n", non-breaking hyphens as "-"; page and column
//   breaks and deleted text show nothing. Runs inside hyperlinks, inline content controls,
//   simple fields (their cached result), smart tags, custom XML and tracked insertions count as
//   the paragraph's own.
[[nodiscard]] Result<std::vector<std::string>> docx_body_text(const std::filesystem::path& path);

// The texts of a presentation, one list per slide in presentation order. For each shape of a
// slide's shape tree, in order: a group is walked recursively; a table gives one text per row,
// the texts of the cells not covered by a merge joined by tabs (a cell's paragraphs joined by
// line feeds); a shape with a text frame gives each paragraph's text, trimmed of white space,
// when not empty. A line break inside a paragraph reads "\n".
[[nodiscard]] Result<std::vector<std::vector<std::string>>> pptx_slide_texts(
    const std::filesystem::path& path);

struct Sheet {
  std::string name;
  // Row i holds row i+1 of the sheet (rows without data are empty lists). A row lists its cells
  // from column A up to its last cell with a non-empty text, "" for the cells in between.
  std::vector<std::vector<std::string>> rows;
};

// The worksheets of a workbook in workbook order (chart sheets are left out). A cell's text is
// its stored (cached) value as text (spreadsheet_values.h: "0", "2.5", "False", dates as
// "2024-01-05 00:00:00", strings as written); when no value is stored and the cell has a
// formula, "[Formula: =<formula> (not calculated)]". Nothing is recalculated. The sheet's
// stored dimensions are ignored: rows come from the data. At most kMaxSpreadsheetCells cell
// texts (placeholders included) are answered per call; a larger workbook answers kTooLarge.
inline constexpr size_t kMaxSpreadsheetCells = 4'000'000;
[[nodiscard]] Result<std::vector<Sheet>> spreadsheet_sheets(const std::filesystem::path& path);

// The text of a PDF file, page by page in reading order, pages joined by line feeds. A file
// protected by a password answers kPermission.
[[nodiscard]] Result<std::string> pdf_text(const std::filesystem::path& path);

}  // namespace kiv
