// Small documents built in tests: zip packages (Office files), Word and Excel files with given
// content, and PDFs with one line of text per page.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testing_support {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip archive with `entries` (name, data) in order, stored or deflated; a failure is a
// test failure.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries, bool deflate = false);
// A package relationships part with one relationship of `type` (the last segment of the Office
// relationship URI, e.g. "officeDocument") to `target`.
std::string office_rels(const std::string& type, const std::string& target);
// A Word document whose body holds one paragraph per text.
void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs);
// An Excel workbook with one sheet "Prices" holding `rows`; the first row's cells and every cell
// that does not read as a number are inline texts, the others numbers.
void write_xlsx(const std::filesystem::path& path,
                const std::vector<std::vector<std::string>>& rows);
// A minimal PDF whose pages each show one line in a standard font (an empty line gives a page
// without text), with a correct cross-reference table.
std::string make_pdf(const std::vector<std::string>& lines);

}  // namespace kiv::testing_support
