/*
 * Checks the text readers for word-processing, presentation and spreadsheet packages and for PDF,
 * plus read_zip_entries, by writing small deflated zip packages from inline XML into temporary
 * files. Each package is assembled from a content-types part, relationship parts and main parts,
 * so the tests can move parts around and show that the readers follow relationships rather than
 * fixed paths or namespace prefixes. The expected vectors fix how paragraphs, table rows, merged
 * cells, slides and spreadsheet cells become strings. The last tests feed missing, damaged or
 * oversized input and check the error code each reader answers.
 */
#include "documents/office_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "documents/zip_reader.h"
#include "support/document_fixtures.h"
#include "support/test_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::make_pdf;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
using Entries = testing_support::ZipEntries;

void write_zip(const fs::path& path, const Entries& entries) {
  testing_support::write_zip(path, entries, /*deflate=*/true);
}

// Namespace of every relationships part that rels writes.
const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// Relationship types are this URI plus "/" and a short name, so "officeDocument" names the main
// document.
const char* kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Declares only the main part, through an Override. The leading slash is added here because
// callers pass part names without one.
std::string content_types(const std::string& main_part, const std::string& main_type) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/)" +
         main_part + R"(" ContentType=")" + main_type + R"("/>
</Types>)";
}

// A relationships part; each entry is (id, type suffix, target).
std::string rels(const std::vector<std::vector<std::string>>& items) {
  std::string xml = std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                    "\n<Relationships xmlns=\"" + kRelsNs + "\">";
  for (const auto& item : items) {
    xml += "<Relationship Id=\"" + item[0] + "\" Type=\"" + kOfficeRel + "/" + item[1] +
           "\" Target=\"" + item[2] + "\"/>";
  }
  return xml + "</Relationships>";
}

// ---------------------------------------------------------------------------------------------
// Word-processing documents

const char* kDocumentXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"
            xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<w:body>
  <w:p><w:r><w:t>Hello</w:t><w:tab/><w:t xml:space="preserve">world </w:t></w:r><w:r><w:br/><w:t>again</w:t><w:br w:type="page"/></w:r></w:p>
  <w:sdt><w:sdtPr><w:alias w:val="Block"/></w:sdtPr><w:sdtContent>
    <w:p><w:r><w:t>In a block control</w:t></w:r></w:p>
  </w:sdtContent></w:sdt>
  <w:tbl>
    <w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>
    <w:tr>
      <w:tc><w:tcPr><w:gridSpan w:val="2"/></w:tcPr><w:p><w:r><w:t>Merged</w:t></w:r></w:p></w:tc>
      <w:tc><w:p><w:r><w:t>C</w:t></w:r></w:p></w:tc>
    </w:tr>
    <w:tr>
      <w:tc><w:tcPr><w:vMerge w:val="restart"/></w:tcPr><w:p><w:r><w:t>V</w:t></w:r></w:p></w:tc>
      <w:tc><w:p><w:r><w:t>b1</w:t></w:r></w:p><w:p><w:r><w:t>b2</w:t></w:r></w:p></w:tc>
      <w:tc><w:tbl><w:tr><w:tc><w:p><w:r><w:t>n1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>n2</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc>
    </w:tr>
    <w:tr>
      <w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc>
      <w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc>
      <w:tc><w:p><w:r><w:t>y</w:t></w:r></w:p></w:tc>
    </w:tr>
  </w:tbl>
  <w:p>
    <w:r><w:t xml:space="preserve">Name: </w:t></w:r>
    <w:sdt><w:sdtPr/><w:sdtContent><w:r><w:t>Alice</w:t></w:r></w:sdtContent></w:sdt>
    <w:r><w:t xml:space="preserve">, page </w:t></w:r>
    <w:fldSimple w:instr=" PAGE "><w:r><w:t>7</w:t></w:r></w:fldSimple>
    <w:r><w:t xml:space="preserve">, </w:t></w:r>
    <w:hyperlink r:id="rId9"><w:r><w:t>link</w:t></w:r></w:hyperlink>
    <w:del><w:r><w:delText>gone</w:delText></w:r></w:del>
    <w:ins><w:r><w:t>!</w:t></w:r></w:ins>
  </w:p>
  <w:p/>
  <w:sectPr/>
</w:body>
</w:document>)";

// One string per body-level paragraph or table row, in document order; sectPr adds none. A row
// joins its cells with tabs and the paragraphs within a cell with line feeds: the gridSpan of 2
// leaves an empty column after "Merged", the vMerge continuation cell is empty, and the nested
// table's cells are flattened into the row. The page break adds nothing, deleted text is dropped,
// and inserted, field, hyperlink and content-control text is kept.
const std::vector<std::string> kDocumentTexts = {
    "Hello\tworld \nagain",
    "In a block control",
    "Merged\t\tC",
    "V\tb1\nb2\tn1\tn2",
    "\tx\ty",
    "Name: Alice, page 7, link!",
    "",
};

// Minimal package: the content types, a package relationship naming word/document.xml as
// officeDocument, and the document itself.
Entries docx_entries(const std::string& document) {
  return {
      {"[Content_Types].xml",
       content_types(
           "word/document.xml",
           "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml")},
      {"_rels/.rels", rels({{"rId1", "officeDocument", "word/document.xml"}})},
      {"word/document.xml", document},
  };
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // pos moves past the inserted text, so a replacement that itself contains `from` is not scanned
  // again.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(OfficeTextTest, DocxParagraphsTablesAndControls) {
  TempDir dir;
  fs::path file = dir.path() / "a.docx";
  write_zip(file, docx_entries(kDocumentXml));
  auto texts = docx_body_text(file);
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, kDocumentTexts);
}

TEST(OfficeTextTest, DocxReadsAnyNamespacePrefix) {
  // Every w: prefix, attributes included, becomes ns0:. The declaration "xmlns:w=" contains no
  // "w:" and needs its own pass, after which only the namespace URI ties the elements to the
  // vocabulary.
  std::string document = replace_all(kDocumentXml, "w:", "ns0:");
  document = replace_all(document, "xmlns:w=", "xmlns:ns0=");
  TempDir dir;
  fs::path file = dir.path() / "a.docx";
  write_zip(file, docx_entries(document));
  auto texts = docx_body_text(file);
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, kDocumentTexts);
}

TEST(OfficeTextTest, DocxMainPartFoundThroughPackageRelationships) {
  // There is no content-types part, and the target is absolute from the package root, so the main
  // part can be found only through _rels/.rels.
  Entries entries = {
      {"_rels/.rels", rels({{"rId1", "officeDocument", "/custom/body.xml"}})},
      {"custom/body.xml", kDocumentXml},
  };
  TempDir dir;
  fs::path file = dir.path() / "moved.docx";
  write_zip(file, entries);
  auto texts = docx_body_text(file);
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, kDocumentTexts);
}

// ---------------------------------------------------------------------------------------------
// Presentations

const char* kSlideHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"
       xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"
       xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)";
// Closes the tree, common data and slide that kSlideHead opens.
const char* kSlideTail = "</p:spTree></p:cSld></p:sld>";

// Each string is raw XML placed inside one a:p, so an empty string gives an empty paragraph.
std::string text_shape(const std::vector<std::string>& paragraphs) {
  std::string xml = R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="t"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>
<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>)";
  for (const std::string& p : paragraphs) xml += "<a:p>" + p + "</a:p>";
  return xml + "</p:txBody></p:sp>";
}

std::string run(const std::string& text) { return "<a:r><a:rPr/><a:t>" + text + "</a:t></a:r>"; }

// attrs is spliced in as is and must start with a space; empty text gives a paragraph with no run.
std::string cell(const std::string& attrs, const std::string& text) {
  return "<a:tc" + attrs + "><a:txBody><a:bodyPr/><a:p>" + (text.empty() ? "" : run(text)) +
         "</a:p></a:txBody><a:tcPr/></a:tc>";
}

Entries pptx_entries() {
  // First slide: a title padded with spaces; a shape holding an empty paragraph, a blank one and a
  // line break; a shape nested two groups deep; a picture; and a 3x3 table with spanned and merged
  // cells.
  std::string first =
      std::string(kSlideHead) + text_shape({run("  Title  ")}) +
      text_shape({run("Line one"), "", run("   "), run("a") + "<a:br/>" + run("b")}) +
      "<p:grpSp><p:nvGrpSpPr/><p:grpSpPr/>" + "<p:grpSp><p:nvGrpSpPr/><p:grpSpPr/>" +
      text_shape({run("Grouped")}) + "</p:grpSp></p:grpSp>" +
      R"(<p:pic><p:nvPicPr/><p:blipFill/><p:spPr/></p:pic>
<p:graphicFrame><p:nvGraphicFramePr/><p:xfrm/><a:graphic>
<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblGrid/>
<a:tr h="1">)" +
      cell(" gridSpan=\"2\"", "Span") + cell(" hMerge=\"1\"", "hidden") + cell("", "Z") +
      "</a:tr><a:tr h=\"1\">" + cell(" rowSpan=\"2\"", "Tall") + cell("", "m") + cell("", "") +
      "</a:tr><a:tr h=\"1\">" + cell(" vMerge=\"1\"", "") + cell("", "q") + cell("", "r") +
      "</a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>" + kSlideTail;
  std::string second = std::string(kSlideHead) + text_shape({run("Second slide")}) + kSlideTail;
  // sldIdLst lists rId7 before rId3, and the slide relationships map rId7 to slide2.xml.
  std::string presentation = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<p:presentation xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"
                xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"
                xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">
<p:sldIdLst><p:sldId id="256" r:id="rId7"/><p:sldId id="257" r:id="rId3"/></p:sldIdLst>
</p:presentation>)";
  // The slide shown first is stored as slide2.xml: order comes from the list, not file names.
  return {
      {"_rels/.rels", rels({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml", presentation},
      {"ppt/_rels/presentation.xml.rels",
       rels({{"rId3", "slide", "slides/slide1.xml"}, {"rId7", "slide", "slides/slide2.xml"}})},
      {"ppt/slides/slide1.xml", second},
      {"ppt/slides/slide2.xml", first},
  };
}

TEST(OfficeTextTest, PptxShapesInSlideOrder) {
  TempDir dir;
  fs::path file = dir.path() / "a.pptx";
  write_zip(file, pptx_entries());
  auto slides = pptx_slide_texts(file);
  ASSERT_TRUE(slides) << slides.error().message;
  // Padding is trimmed, empty and blank paragraphs are dropped, and a:br becomes \n. Each table
  // row is one string: the hMerge and vMerge cells are skipped, no empty column follows the
  // gridSpan (unlike docx), and a plain empty cell still leaves a trailing tab, as in "Tall\tm\t".
  std::vector<std::vector<std::string>> expected = {
      {"Title", "Line one", "a\nb", "Grouped", "Span\tZ", "Tall\tm\t", "q\tr"},
      {"Second slide"},
  };
  EXPECT_EQ(*slides, expected);
}

// ---------------------------------------------------------------------------------------------
// Spreadsheets

const char* kSheetHead = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
           xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";

Entries xlsx_entries() {
  // The middle sheet is a chartsheet relationship. The expected result holds only Data and Second,
  // in workbook order, although sheet2.xml is stored before sheet1.xml.
  std::string workbook = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
          xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<workbookPr/>
<sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Chart" sheetId="3" r:id="rId5"/><sheet name="Second" sheetId="2" r:id="rId2"/></sheets>
</workbook>)";
  // Shared string 1 is rich text whose runs join to "Rich text" while the phonetic rPh hint is
  // left out; string 2 holds an _x000D_ escape that reads back as a carriage return.
  std::string shared = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">
<si><t>Name</t></si>
<si><r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space="preserve"> text</t></r><rPh sb="0" eb="1"><t>hint</t></rPh></si>
<si><t>Line_x000D_break</t></si>
</sst>)";
  // Style index 0 is General, index 1 uses built-in format 14 and index 2 the custom elapsed-hours
  // format 164.
  std::string styles = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="1"><numFmt numFmtId="164" formatCode="[h]:mm:ss"/></numFmts>
<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs>
</styleSheet>)";
  // The dimension claims A1:B2 although the data reaches row 7: it must not cut anything.
  std::string data = std::string(kSheetHead) + R"(<dimension ref="A1:B2"/><sheetData>
<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>Inline</t></is></c><c r="C1"><v>0</v></c><c r="D1" t="b"><v>0</v></c></row>
<row r="2"><c r="A2"><f>1+1</f><v>2</v></c><c r="B2"><f>SUM(A1:A3)</f></c><c r="C2"><f>A1-A1</f><v>0</v></c><c r="D2"><v>2.5</v></c></row>
<row r="4"><c r="B4"><v>3</v></c><c r="C4" s="0"/><c r="E4" s="0"/></row>
<row r="5"><c r="A5" s="1"><v>45296</v></c><c r="B5" t="b"><v>1</v></c><c r="C5" t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c r="D5" t="e"><v>#DIV/0!</v></c><c r="E5" s="2"><v>1.5</v></c></row>
<row r="6"><c r="A6"><f t="shared" ref="A6:A7" si="0">B6*2+$C$1</f></c><c r="B6"><v>1E-7</v></c></row>
<row r="7"><c r="A7"><f t="shared" si="0"/></c><c r="B7" t="s"><v>2</v></c></row>
</sheetData></worksheet>)";
  std::string second =
      std::string(kSheetHead) +
      R"(<sheetData><row><c t="s"><v>1</v></c><c><v>-0</v></c></row></sheetData></worksheet>)";
  return {
      {"_rels/.rels", rels({{"rId1", "officeDocument", "xl/workbook.xml"}})},
      {"xl/workbook.xml", workbook},
      {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                           {"rId2", "worksheet", "worksheets/sheet2.xml"},
                                           {"rId5", "chartsheet", "chartsheets/sheet1.xml"},
                                           {"rId3", "sharedStrings", "sharedStrings.xml"},
                                           {"rId4", "styles", "styles.xml"}})},
      {"xl/sharedStrings.xml", shared},
      {"xl/styles.xml", styles},
      {"xl/worksheets/sheet2.xml", second},
      {"xl/worksheets/sheet1.xml", data},
  };
}

TEST(OfficeTextTest, SpreadsheetCachedValuesAndFormulas) {
  TempDir dir;
  fs::path file = dir.path() / "a.xlsx";
  write_zip(file, xlsx_entries());
  auto sheets = spreadsheet_sheets(file);
  ASSERT_TRUE(sheets) << sheets.error().message;
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].name, "Data");
  // Formulas with a cached value show that value, and without one they show their text in the
  // marker. The missing row 3 becomes an empty row, and row 4 keeps an empty A4 while the
  // valueless C4 and E4 add nothing. A5 under format 14 prints as a date and time, and E5 is 1.5
  // days under [h]:mm:ss, so 1 day and 12 hours. A7 reuses A6's shared formula with B6 shifted one
  // row to B7, while $C$1 stays fixed.
  std::vector<std::vector<std::string>> data = {
      {"Name", "Inline", "0", "False"},
      {"2", "[Formula: =SUM(A1:A3) (not calculated)]", "0", "2.5"},
      {},
      {"", "3"},
      {"2024-01-05 00:00:00", "True", "ab", "#DIV/0!", "1 day, 12:00:00"},
      {"[Formula: =B6*2+$C$1 (not calculated)]", "1e-07"},
      {"[Formula: =B7*2+$C$1 (not calculated)]", "Line\rbreak"},
  };
  EXPECT_EQ((*sheets)[0].rows, data);
  EXPECT_EQ((*sheets)[1].name, "Second");
  // The second sheet's cells carry no r attributes and are placed in order; "-0" prints as "0".
  std::vector<std::vector<std::string>> second = {{"Rich text", "0"}};
  EXPECT_EQ((*sheets)[1].rows, second);
}

// ---------------------------------------------------------------------------------------------
// PDF

TEST(OfficeTextTest, PdfPagesJoinedByLineFeeds) {
  TempDir dir;
  fs::path file = dir.path() / "a.pdf";
  // make_pdf builds one page per string.
  write_text(file, make_pdf({"Hello PDF", "Page two"}));
  auto text = pdf_text(file);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello PDF\nPage two");
}

// ---------------------------------------------------------------------------------------------
// Bad input: every reader answers an error, never crashes

enum class Reader { kDocx, kPptx, kXlsx, kPdf };

// Runs one reader and returns its error code. A reader that wrongly succeeds yields kInternal,
// which no case expects, so the comparison fails as well.
ErrorCode read_error(Reader reader, const fs::path& file) {
  switch (reader) {
    case Reader::kDocx: {
      auto r = docx_body_text(file);
      EXPECT_FALSE(r);
      return r ? ErrorCode::kInternal : r.error().code;
    }
    case Reader::kPptx: {
      auto r = pptx_slide_texts(file);
      EXPECT_FALSE(r);
      return r ? ErrorCode::kInternal : r.error().code;
    }
    case Reader::kXlsx: {
      auto r = spreadsheet_sheets(file);
      EXPECT_FALSE(r);
      return r ? ErrorCode::kInternal : r.error().code;
    }
    case Reader::kPdf: {
      auto r = pdf_text(file);
      EXPECT_FALSE(r);
      return r ? ErrorCode::kInternal : r.error().code;
    }
  }
  return ErrorCode::kInternal;
}

// Goes through write_zip and reads the file back, giving archive bytes that can be cut or altered
// in memory.
std::string zip_bytes(const Entries& entries) {
  TempDir dir;
  write_zip(dir.path() / "z.zip", entries);
  return read_text(dir.path() / "z.zip");
}

// Inverts every byte from a quarter to half of the archive, leaving the end of the file, where zip
// keeps its central directory, intact.
std::string corrupt_middle(std::string bytes) {
  for (size_t i = bytes.size() / 4; i < bytes.size() / 2; ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

// Wraps one empty paragraph in depth nested block controls; the case below expects 200 levels to
// be refused with kInvalidArgument.
std::string nested_sdt(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<w:sdt><w:sdtContent>";
    close += "</w:sdtContent></w:sdt>";
  }
  return std::string(
             R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)") +
         open + "<w:p/>" + close + "</w:body></w:document>";
}

struct BadInputCase {
  const char* name;
  Reader reader;
  std::string bytes;  // file content; empty for a missing file
  ErrorCode code;
};

TEST(OfficeTextTest, BadInputAnswersErrors) {
  std::string docx = zip_bytes(docx_entries(kDocumentXml));
  std::vector<BadInputCase> cases = {
      {"missing docx", Reader::kDocx, "", ErrorCode::kNotFound},
      {"missing pdf", Reader::kPdf, "", ErrorCode::kNotFound},
      {"plain text as docx", Reader::kDocx, "just some text", ErrorCode::kInvalidArgument},
      {"truncated zip", Reader::kDocx, docx.substr(0, docx.size() / 2),
       ErrorCode::kInvalidArgument},
      {"damaged zip data", Reader::kDocx, corrupt_middle(docx), ErrorCode::kInvalidArgument},
      {"docx read as pptx", Reader::kPptx, docx, ErrorCode::kInvalidArgument},
      {"docx read as xlsx", Reader::kXlsx, docx, ErrorCode::kInvalidArgument},
      {"malformed xml", Reader::kDocx,
       zip_bytes(docx_entries("<w:document><w:body><w:p></w:body>")), ErrorCode::kInvalidArgument},
      {"invalid utf-8", Reader::kDocx,
       zip_bytes(docx_entries(replace_all(kDocumentXml, "Alice", "Al\xC3\x28"))),
       ErrorCode::kInvalidArgument},
      {"nesting too deep", Reader::kDocx, zip_bytes(docx_entries(nested_sdt(200))),
       ErrorCode::kInvalidArgument},
      {"shared string out of range", Reader::kXlsx,
       [] {
         // e.back() is xl/worksheets/sheet1.xml, the Data sheet, because it is the last entry.
         // Index 99 lies far past the three shared strings defined.
         Entries e = xlsx_entries();
         e.back().second =
             std::string(kSheetHead) +
             R"(<sheetData><row r="1"><c r="A1" t="s"><v>99</v></c></row></sheetData></worksheet>)";
         return zip_bytes(e);
       }(),
       ErrorCode::kInvalidArgument},
      {"row number out of range", Reader::kXlsx,
       [] {
         // Same replacement as above, here with a row number that the reader must reject.
         Entries e = xlsx_entries();
         e.back().second =
             std::string(kSheetHead) +
             R"(<sheetData><row r="99999999"><c><v>1</v></c></row></sheetData></worksheet>)";
         return zip_bytes(e);
       }(),
       ErrorCode::kInvalidArgument},
      {"text as pdf", Reader::kPdf, "not a pdf at all", ErrorCode::kInvalidArgument},
      {"truncated pdf", Reader::kPdf, make_pdf({"Hello"}).substr(0, 20),
       ErrorCode::kInvalidArgument},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path file = dir.path() / "input";
    // Cases with empty bytes write no file, so they test a missing path; an existing empty file
    // cannot be expressed here.
    if (!c.bytes.empty()) write_text(file, c.bytes);
    EXPECT_EQ(read_error(c.reader, file), c.code);
  }
}

TEST(OfficeTextTest, ZipEntryCaps) {
  TempDir dir;
  fs::path file = dir.path() / "caps.zip";
  // Highly compressible: the archive is tiny, the entry is not.
  write_zip(file,
            {{"small.xml", "<a/>"}, {"big.xml", std::string(1 << 20, 'x')}, {"other.xml", "b"}});

  // The third argument is {per-entry cap, total cap}, as the failures below show. "OTHER.xml"
  // finds other.xml, so names match regardless of case and results are keyed by the requested
  // spelling; absent.xml is simply left out, leaving two entries.
  auto small = read_zip_entries(file, {"small.xml", "OTHER.xml", "absent.xml"}, {1024, 4096});
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->size(), 2u);
  EXPECT_EQ(small->at("small.xml"), "<a/>");
  EXPECT_EQ(small->at("OTHER.xml"), "b");

  // big.xml unpacks to 1 << 20 = 1048576 bytes, over a per-entry cap of 524288, so kTooLarge
  // follows although the stored entry is tiny.
  auto entry_cap = read_zip_entries(file, {"big.xml"}, {1 << 19, 1 << 30});
  ASSERT_FALSE(entry_cap);
  EXPECT_EQ(entry_cap.error().code, ErrorCode::kTooLarge);

  // Each entry is within its own cap, but 4 + 1048576 bytes together exceed the 524288 total.
  auto total_cap = read_zip_entries(file, {"small.xml", "big.xml"}, {1 << 30, 1 << 19});
  ASSERT_FALSE(total_cap);
  EXPECT_EQ(total_cap.error().code, ErrorCode::kTooLarge);

  // Caps exactly equal to the entry size pass, so both limits are inclusive.
  auto within = read_zip_entries(file, {"big.xml"}, {1 << 20, 1 << 20});
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->at("big.xml").size(), 1u << 20);
}

}  // namespace
}  // namespace kiv
