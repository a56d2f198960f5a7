/*
 * Builds minimal document files for tests. write_zip puts named entries into a zip archive with
 * libarchive and checks each step with gtest assertions. write_docx and write_xlsx use it to lay
 * out a bare Office package whose relationship parts point at the main part. make_pdf returns a
 * whole PDF as a string, numbering its own objects and deriving the cross-reference table from
 * their byte offsets. Text passed in is spliced into the markup unescaped.
 */
#include "support/document_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::testing_support {

// A failing ASSERT_EQ leaves this function at once and records a fatal failure in the calling
// test.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries, bool deflate) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  if (deflate) ASSERT_EQ(archive_write_zip_set_compression_deflate(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size is set on the entry before its header is written, and the data write must then
    // report exactly that many bytes.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
              static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Returns a relationships part holding a single relationship, always with Id rId1, of the given
// type.
std::string office_rels(const std::string& type, const std::string& target) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\"/></Relationships>";
}

void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  write_zip(path, {{"_rels/.rels", office_rels("officeDocument", "word/document.xml")},
                   {"word/document.xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"http://"
                    "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                        body + "</w:body></w:document>"}});
}

void write_xlsx(const std::filesystem::path& path,
                const std::vector<std::vector<std::string>>& rows) {
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // A cell counts as numeric only if strtod consumes all of it: 12.5 does, while 12a and the empty
  // string do not.
  auto is_number = [](const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
  };
  std::string data;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string n = std::to_string(r + 1);
    data += "<row r=\"" + n + "\">";
    // Only columns A to Z are written because the reference is one letter plus the row number, so
    // c = 2 in row index 0 gives C1.
    for (size_t c = 0; c < rows[r].size() && c < 26; ++c) {
      const std::string ref = std::string(1, static_cast<char>('A' + c)) + n;
      const std::string& cell = rows[r][c];
      // Row index 0 is always written as inline strings, so a header row stays text even when it
      // looks numeric.
      if (r > 0 && is_number(cell))
        data += "<c r=\"" + ref + "\"><v>" + cell + "</v></c>";
      else
        data += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + cell + "</t></is></c>";
    }
    data += "</row>";
  }
  write_zip(path, {{"_rels/.rels", office_rels("officeDocument", "xl/workbook.xml")},
                   {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel_ns +
                                           "\"><sheets><sheet name=\"Prices\" sheetId=\"1\" "
                                           "r:id=\"rId1\"/></sheets></workbook>"},
                   {"xl/_rels/workbook.xml.rels", office_rels("worksheet", "worksheets/sheet1.xml")},
                   {"xl/worksheets/sheet1.xml",
                    "<worksheet xmlns=\"" + ns + "\"><sheetData>" + data +
                        "</sheetData></worksheet>"}});
}

// Objects 1 to 3 are the catalog, page tree and font, and line i gets page object 4+2i and content
// object 5+2i, so two lines give Kids 4 0 R 6 0 R and seven objects.
std::string make_pdf(const std::vector<std::string>& lines) {
  std::vector<std::string> objects;
  std::string kids;
  for (size_t i = 0; i < lines.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(lines.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stream = "BT /F1 24 Tf 72 700 Td (" + lines[i] + ") Tj ET";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    // Length is the byte count of the content stream placed between the stream and endstream
    // keywords.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // Each entry is a zero-padded ten-digit offset, generation 00000 and n, ending in a space and
    // newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // Size also counts the free object 0, and startxref gives the byte offset where the xref section
  // starts.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace kiv::testing_support
