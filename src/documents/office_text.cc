/*
 * Extracts plain text from word-processing documents, presentations and workbooks stored as zip
 * packages of XML parts, and from PDF files. For a package, read_main_part follows the package
 * relationships to the main XML part. parse_part then checks the encoding, parses the part with
 * pugixml and rewrites every namespaced name to a short fixed tag, and a walker for the format
 * turns the tree into paragraph, slide or row texts. Recursion depth is bounded by throwing
 * NestingError. Each public function runs its reader inside guarded, which turns that throw,
 * allocation failure and other exceptions into failed Results and logs every failure.
 */
#include "documents/office_text.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "documents/spreadsheet_values.h"
#include "common/utf8.h"
#include "documents/spreadsheet_values.h"
#include "documents/zip_reader.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Nesting beyond this (tables in cells in content controls ...) is refused rather than walked,
// so a hostile document cannot exhaust the stack.
constexpr int kMaxNesting = 64;
// Word allows 63 columns; a larger span is clamped so one cell cannot expand into millions.
constexpr int kMaxGridSpan = 64;
// A row number or column index beyond these limits makes sheet_rows fail instead of allocating
// rows or cells for it.
constexpr int kMaxRow = 1048576;
constexpr int kMaxColumn = 16384;

// ---------------------------------------------------------------------------------------------
// XML parts

// Short tags for the namespaces the readers look at; every element and attribute name is
// rewritten to "<tag>:<local>" after parsing, whatever prefix the file chose, so the readers
// compare plain names. Names in other namespaces become "?:<local>".
const std::unordered_map<std::string_view, std::string_view>& namespace_tags() {
  using Tags = std::unordered_map<std::string_view, std::string_view>;
  // Each vocabulary appears under two URIs that map to one tag, so a file using either form is
  // read the same way.
  static const NoDestructor<Tags> tags(Tags{
      {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
      {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
      {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
      {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
      {"http://schemas.openxmlformats.org/presentationml/2006/main", "p"},
      {"http://purl.oclc.org/ooxml/presentationml/main", "p"},
      {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", "x"},
      {"http://purl.oclc.org/ooxml/spreadsheetml/main", "x"},
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
      {"http://schemas.openxmlformats.org/package/2006/relationships", "rel"},
  });
  return *tags;
}

// Tracks the namespace declarations in effect while canonicalize_names walks the tree. decls_ is a
// stack of (prefix, URI) pairs, and marks_ remembers its size at each entered element, so leave()
// drops exactly the declarations that element added. enter() must be called on a node before its
// children, and leave() once after them.
class NamespaceScope {
 public:
  void enter(pugi::xml_node node) {
    marks_.push_back(decls_.size());
    for (pugi::xml_attribute attr : node.attributes()) {
      std::string_view name = attr.name();
      // The default namespace is stored under the empty prefix. An empty value is kept too and
      // later reads as "no namespace", which undoes an outer default.
      if (name == "xmlns") {
        decls_.emplace_back("", attr.value());
      } else if (name.substr(0, 6) == "xmlns:") {
        decls_.emplace_back(std::string(name.substr(6)), attr.value());
      }
    }
    // The element is renamed only after its own declarations are recorded, because an element may
    // declare the prefix it uses itself.
    std::string canonical;
    if (canonical_name(node.name(), /*is_attribute=*/false, &canonical)) {
      node.set_name(canonical.c_str());
    }
    for (pugi::xml_attribute attr : node.attributes()) {
      if (canonical_name(attr.name(), /*is_attribute=*/true, &canonical)) {
        attr.set_name(canonical.c_str());
      }
    }
  }
  void leave() {
    decls_.resize(marks_.back());
    marks_.pop_back();
  }

 private:
  // False when the name stays as it is.
  bool canonical_name(std::string_view name, bool is_attribute, std::string* out) const {
    // Declaration attributes and the reserved xml prefix keep their names.
    if (name == "xmlns" || name.substr(0, 6) == "xmlns:") return false;
    size_t colon = name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (prefix == "xml") return false;
    if (prefix.empty() && is_attribute) return false;  // unprefixed attributes have no namespace
    const std::string* uri = nullptr;
    // Searched from the newest declaration back, so an inner redeclaration of a prefix hides an
    // outer one.
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it) {
      if (it->first == prefix) {
        uri = &it->second;
        break;
      }
    }
    // An undeclared prefix, or one bound to an empty URI, gives "?:local", which matches no known
    // tag. An unprefixed element with no default namespace keeps its plain name.
    if (uri == nullptr || uri->empty()) {
      if (prefix.empty()) return false;  // no default namespace: a plain name
      *out = "?:" + std::string(local);
      return true;
    }
    // With "ns0" bound to the word-processing URI, "ns0:p" becomes "w:p". When a file already uses
    // "w:p", the result equals the name and false is answered, so no rename is made.
    auto tag = namespace_tags().find(*uri);
    *out =
        std::string(tag == namespace_tags().end() ? "?" : tag->second) + ":" + std::string(local);
    return *out != name;
  }

  std::vector<std::pair<std::string, std::string>> decls_;
  std::vector<size_t> marks_;
};

pugi::xml_node first_element(pugi::xml_node node) {
  // Only element children are visited; text, comments and processing instructions are neither
  // renamed nor descended into.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}
pugi::xml_node next_element(pugi::xml_node node) {
  for (pugi::xml_node sib = node.next_sibling(); sib; sib = sib.next_sibling()) {
    if (sib.type() == pugi::node_element) return sib;
  }
  return {};
}

// Iterative, so that deep nesting costs heap, not stack.
void canonicalize_names(pugi::xml_node root) {
  NamespaceScope scope;
  pugi::xml_node node = root;
  while (node) {
    scope.enter(node);
    if (pugi::xml_node child = first_element(node)) {
      node = child;
      continue;
    }
    // Leaves the current node and climbs: each parent passed on the way up is left as well, until
    // a node with a next element sibling is found or root itself is left, which ends the walk.
    // Every enter() thus gets exactly one leave().
    while (node) {
      scope.leave();
      if (node == root) return;
      if (pugi::xml_node sib = next_element(node)) {
        node = sib;
        break;
      }
      node = node.parent();
    }
  }
}

using XmlDoc = std::unique_ptr<pugi::xml_document>;

Result<XmlDoc> parse_part(const std::string& name, const std::string& bytes) {
  // A leading byte-order mark FF FE or FE FF marks UTF-16, and detection is left to pugixml.
  // Anything else must be valid UTF-8, so a part in another 8-bit encoding fails instead of being
  // misread.
  bool utf16 = bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                      static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                     (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                                      static_cast<unsigned char>(bytes[1]) == 0xFF));
  if (!utf16 && !utf8::is_valid(bytes)) {
    return fail(ErrorCode::kInvalidArgument, name + " is not valid UTF-8");
  }
  // Held by pointer so Results and MainPart can move the document while node handles into it stay
  // valid.
  auto doc = std::make_unique<pugi::xml_document>();
  // Whitespace-only text is kept where it is an element's only content (a run of spaces).
  pugi::xml_parse_result parsed = doc->load_buffer(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
      utf16 ? pugi::encoding_auto : pugi::encoding_utf8);
  if (!parsed) {
    return fail(ErrorCode::kInvalidArgument, "malformed XML in " + name + ": " +
                                                 parsed.description() + " at offset " +
                                                 std::to_string(parsed.offset));
  }
  // Names are canonicalised once per part here, so every reader below compares fixed strings such
  // as "w:p" through named().
  if (pugi::xml_node root = doc->document_element()) canonicalize_names(root);
  return doc;
}

// The character data directly inside an element.
std::string text_of(pugi::xml_node node) {
  std::string text;
  // Only direct text and CDATA children are joined; text inside child elements is not included.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

bool named(pugi::xml_node node, const char* name) { return std::strcmp(node.name(), name) == 0; }

bool truthy(pugi::xml_attribute attr) {
  std::string_view v = attr.value();
  // Any other value, including an absent attribute, counts as false.
  return v == "1" || v == "true" || v == "on";
}

// ---------------------------------------------------------------------------------------------
// Packages: parts located through relationships

struct Relationship {
  std::string id;
  std::string type;    // the type URI
  std::string target;  // resolved part name (no leading "/"); the raw URI when external
  bool external = false;
};

bool type_is(const Relationship& rel, std::string_view kind) {
  std::string_view type = rel.type;
  size_t slash = type.rfind('/');
  // Only the last segment of the type URI is compared, so ".../relationships/officeDocument"
  // matches kind "officeDocument" under either URI family.
  return type.substr(slash == std::string_view::npos ? 0 : slash + 1) == kind;
}

// "ppt/slides/slide1.xml" -> "ppt/slides/_rels/slide1.xml.rels"
std::string rels_part_of(std::string_view part) {
  size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

// Resolves a relative target against the folder of the source part ("" for the package).
std::string resolve_target(std::string_view source_part, std::string_view target) {
  // Example: with source "ppt/slides/slide1.xml" and target "../media/image1.png", base is
  // "ppt/slides/" and the ".." pops "slides", giving "ppt/media/image1.png". A leading "/" makes
  // the target relative to the package root. A ".." above the root is dropped, not answered as an
  // error.
  std::string base;
  if (!target.empty() && target.front() == '/') {
    target.remove_prefix(1);
  } else {
    size_t slash = source_part.rfind('/');
    if (slash != std::string_view::npos) base = std::string(source_part.substr(0, slash + 1));
  }
  std::string joined = base + std::string(target);
  std::vector<std::string> segments;
  size_t start = 0;
  // "<=" makes sure the final segment after the last slash is taken too. Empty and "." segments,
  // from doubled or trailing slashes, vanish.
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(std::move(segment));
    }
    start = end + 1;
  }
  std::string resolved;
  for (const std::string& segment : segments) {
    if (!resolved.empty()) resolved += '/';
    resolved += segment;
  }
  return resolved;
}

Result<std::vector<Relationship>> parse_relationships(const std::string& rels_part,
                                                      const std::string& source_part,
                                                      const std::string& bytes) {
  auto doc = parse_part(rels_part, bytes);
  if (!doc) return fail(doc.error());
  std::vector<Relationship> rels;
  // Only elements in the package-relationships namespace count. External targets keep their raw
  // URI because they name no part of the archive.
  for (pugi::xml_node node : (*doc)->document_element().children("rel:Relationship")) {
    Relationship rel;
    rel.id = node.attribute("Id").value();
    rel.type = node.attribute("Type").value();
    rel.external = std::string_view(node.attribute("TargetMode").value()) == "External";
    rel.target = rel.external ? node.attribute("Target").value()
                              : resolve_target(source_part, node.attribute("Target").value());
    rels.push_back(std::move(rel));
  }
  return rels;
}

const Relationship* find_rel_by_id(const std::vector<Relationship>& rels, std::string_view id) {
  for (const Relationship& rel : rels) {
    // External relationships are skipped, so a hyperlink is never taken for a slide or sheet part.
    // When ids repeat, the first match wins.
    if (rel.id == id && !rel.external) return &rel;
  }
  return nullptr;
}
const Relationship* find_rel_by_type(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const Relationship& rel : rels) {
    if (type_is(rel, kind) && !rel.external) return &rel;
  }
  return nullptr;
}

struct MainPart {
  std::string name;
  XmlDoc doc;
  std::vector<Relationship> rels;  // the main part's own relationships
};

// Reads the package's main document (named by the package relationships, `fallback` when they
// name none) and its relationships; one pass over the archive when it sits at `fallback`. The
// document's root element must be `root`, so that one kind of package is not read as another.
Result<MainPart> read_main_part(const fs::path& path, const std::string& fallback, const char* root,
                                const char* kind) {
  const std::string package_rels = "_rels/.rels";
  // One archive pass fetches the package relationships together with the usual main part and its
  // relationships. A second pass is made only when the package relationships name a different main
  // part.
  auto parts = read_zip_entries(path, {package_rels, fallback, rels_part_of(fallback)});
  if (!parts) return fail(parts.error());

  std::string main = fallback;
  if (auto it = parts->find(package_rels); it != parts->end()) {
    auto rels = parse_relationships(package_rels, "", it->second);
    if (!rels) return fail(rels.error());
    // Without "_rels/.rels", or without an officeDocument relationship in it, the fallback name is
    // kept.
    if (const Relationship* office = find_rel_by_type(*rels, "officeDocument"))
      main = office->target;
  }
  if (main != fallback) {
    auto more = read_zip_entries(path, {main, rels_part_of(main)});
    if (!more) return fail(more.error());
    // The second read replaces the first map entirely, so nothing from the fallback location is
    // used for a main part found elsewhere.
    parts = std::move(more);
  }
  auto it = parts->find(main);
  if (it == parts->end()) {
    return fail(ErrorCode::kInvalidArgument, fmt::format("not a {} (no part {})", kind, main));
  }
  MainPart out;
  out.name = main;
  auto doc = parse_part(main, it->second);
  if (!doc) return fail(doc.error());
  out.doc = std::move(*doc);
  // A workbook given to read_docx is led by its relationships to "xl/workbook.xml", whose root is
  // "x:workbook". It therefore fails with "not a word-processing document (xl/workbook.xml holds
  // x:workbook)".
  if (!named(out.doc->document_element(), root)) {
    return fail(ErrorCode::kInvalidArgument, fmt::format("not a {} ({} holds {})", kind, main,
                                                         out.doc->document_element().name()));
  }
  if (auto rels_it = parts->find(rels_part_of(main)); rels_it != parts->end()) {
    // The main part's relationships resolve against its own folder, so "worksheets/sheet1.xml"
    // listed in "xl/_rels/workbook.xml.rels" becomes "xl/worksheets/sheet1.xml".
    auto rels = parse_relationships(rels_it->first, main, rels_it->second);
    if (!rels) return fail(rels.error());
    out.rels = std::move(*rels);
  }
  return out;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Unicode white space: trimming removes ideographic and no-break spaces too.
bool is_space_code_point(char32_t c) {
  // Tested on decoded code points, so multi-byte spaces such as U+3000 are recognised at either
  // end.
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A stray continuation byte, or a sequence cut off by the end of
  // the string, reads as one byte with its own value, and continuation bits are not checked.
  // Example: E3 80 80 gives n=3 and c = ((3<<6)|0)<<6|0 = 0x3000.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return c;
}

std::string trim_text(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 1;
    if (!is_space_code_point(decode_at(s, begin, &len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    if (!is_space_code_point(decode_at(s, start, &len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Thrown from deep inside the recursive walkers and caught only in guarded, which abandons the
// whole read at once instead of passing a failure up through every level.
class NestingError {};

void check_depth(int depth) {
  if (depth > kMaxNesting) throw NestingError{};
}

// ---------------------------------------------------------------------------------------------
// Word-processing documents

class DocxWalker {
 public:
  void blocks(pugi::xml_node container, std::vector<std::string>* out, int depth) {
    // Every paragraph gives one entry, even an empty one, so blank paragraphs keep their place. A
    // content control's blocks join the parent sequence, and a table adds one entry per row. Any
    // other block element is skipped.
    check_depth(depth);
    for (pugi::xml_node child : container.children()) {
      if (named(child, "w:p")) {
        std::string text;
        inline_text(child, &text, depth + 1);
        out->push_back(std::move(text));
      } else if (named(child, "w:sdt")) {
        if (pugi::xml_node content = child.child("w:sdtContent")) blocks(content, out, depth + 1);
      } else if (named(child, "w:tbl")) {
        table(child, out, depth + 1);
      }
    }
  }

 private:
  // Rows and cells may sit inside content controls too.
  template <typename Fn>
  void each_child(pugi::xml_node parent, const char* name, int depth, Fn&& fn) {
    // Nested content controls recurse with depth+1, so they are bounded by kMaxNesting as well. fn
    // is called in document order.
    check_depth(depth);
    for (pugi::xml_node child : parent.children()) {
      if (named(child, name)) {
        fn(child);
      } else if (named(child, "w:sdt")) {
        if (pugi::xml_node content = child.child("w:sdtContent")) {
          each_child(content, name, depth + 1, fn);
        }
      }
    }
  }

  void table(pugi::xml_node tbl, std::vector<std::string>* out, int depth) {
    // Rows and cells are both visited at the table's depth. Only the cell content recurses one
    // level deeper, through blocks.
    each_child(tbl, "w:tr", depth, [&](pugi::xml_node tr) {
      std::vector<std::string> cells;
      each_child(tr, "w:tc", depth, [&](pugi::xml_node tc) {
        pugi::xml_node props = tc.child("w:tcPr");
        int span = props.child("w:gridSpan").attribute("w:val").as_int(1);
        // A missing or non-positive gridSpan reads as 1. A span of 3 gives the cell's text
        // followed by two empty cells, so later cells stay in their grid columns.
        span = std::clamp(span, 1, kMaxGridSpan);
        pugi::xml_node vmerge = props.child("w:vMerge");
        std::string_view vmerge_val = vmerge.attribute("w:val").value();
        // A vMerge without a value, or with any value except "restart", continues the cell above
        // it and gives an empty cell, so merged text appears only in its first row.
        bool continuation = vmerge && vmerge_val != "restart";
        std::string text;
        if (!continuation) {
          std::vector<std::string> texts;
          blocks(tc, &texts, depth + 1);
          text = join(texts, "\n");
        }
        cells.push_back(std::move(text));
        cells.resize(cells.size() + static_cast<size_t>(span - 1));
      });
      // A cell's paragraphs are joined by newlines and a row's cells by tabs. Cells "a" and
      // "b"/"c" give "a\tb\nc".
      out->push_back(join(cells, "\t"));
    });
  }

  // Runs directly in the paragraph or inside inline wrappers; content controls and simple
  // fields read as if their content stood in their place.
  void inline_text(pugi::xml_node parent, std::string* out, int depth) {
    check_depth(depth);
    for (pugi::xml_node child : parent.children()) {
      if (named(child, "w:r")) {
        run_text(child, out);
      } else if (named(child, "w:sdt")) {
        if (pugi::xml_node content = child.child("w:sdtContent")) {
          inline_text(content, out, depth + 1);
        }
      } else if (named(child, "w:hyperlink") || named(child, "w:fldSimple") ||
                 named(child, "w:smartTag") || named(child, "w:customXml") ||
                 named(child, "w:ins") || named(child, "w:moveTo") || named(child, "w:dir") ||
                 named(child, "w:bdo")) {
        // These wrappers hold runs of their own, whose text joins the paragraph in order. Elements
        // not listed here, such as w:del, are skipped together with their runs.
        inline_text(child, out, depth + 1);
      }
    }
  }

  static void run_text(pugi::xml_node run, std::string* out) {
    for (pugi::xml_node child : run.children()) {
      if (named(child, "w:t")) {
        *out += text_of(child);
      } else if (named(child, "w:tab") || named(child, "w:ptab")) {
        *out += '\t';
      } else if (named(child, "w:br")) {
        std::string_view type = child.attribute("w:type").value();
        // Only text-wrapping breaks (the default type) become newlines. Any other break type, such
        // as a page or column break, adds nothing.
        if (type.empty() || type == "textWrapping") *out += '\n';
      } else if (named(child, "w:cr")) {
        *out += '\n';
      } else if (named(child, "w:noBreakHyphen")) {
        *out += '-';
      }
    }
  }
};

Result<std::vector<std::string>> read_docx(const fs::path& path) {
  auto main = read_main_part(path, "word/document.xml", "w:document", "word-processing document");
  if (!main) return fail(main.error());
  // A document without w:body gives an empty node, whose walk yields no texts rather than failing.
  pugi::xml_node body = main->doc->document_element().child("w:body");
  std::vector<std::string> texts;
  DocxWalker().blocks(body, &texts, 0);
  return texts;
}

// ---------------------------------------------------------------------------------------------
// Presentations

std::string drawing_paragraph_text(pugi::xml_node para) {
  std::string text;
  for (pugi::xml_node child : para.children()) {
    // Text runs and fields contribute their a:t text, and a:br a newline. Other children, such as
    // paragraph properties, are ignored.
    if (named(child, "a:r") || named(child, "a:fld")) {
      text += text_of(child.child("a:t"));
    } else if (named(child, "a:br")) {
      text += '\n';
    }
  }
  return text;
}

void shape_texts(pugi::xml_node tree, std::vector<std::string>* out, int depth) {
  // Group shapes recurse with depth+1. A graphic frame is read as a table, giving no entries when
  // it holds something else. A text shape gives one entry per non-blank paragraph.
  check_depth(depth);
  for (pugi::xml_node shape : tree.children()) {
    if (named(shape, "p:grpSp")) {
      shape_texts(shape, out, depth + 1);
    } else if (named(shape, "p:graphicFrame")) {
      pugi::xml_node tbl = shape.child("a:graphic").child("a:graphicData").child("a:tbl");
      for (pugi::xml_node tr : tbl.children("a:tr")) {
        std::vector<std::string> cells;
        for (pugi::xml_node tc : tr.children("a:tc")) {
          // Cells covered by a horizontal or vertical merge are left out entirely; unlike Word
          // tables, no placeholders keep the columns. A row whose single cell spans two columns
          // gives just that cell's text.
          if (truthy(tc.attribute("hMerge")) || truthy(tc.attribute("vMerge"))) continue;
          std::vector<std::string> paragraphs;
          for (pugi::xml_node para : tc.child("a:txBody").children("a:p")) {
            paragraphs.push_back(drawing_paragraph_text(para));
          }
          cells.push_back(join(paragraphs, "\n"));
        }
        out->push_back(join(cells, "\t"));
      }
    } else if (named(shape, "p:sp")) {
      for (pugi::xml_node para : shape.child("p:txBody").children("a:p")) {
        // Shape paragraphs are trimmed and dropped when empty, so blank placeholder lines leave no
        // entries. Table cells above are neither trimmed nor dropped.
        std::string text = trim_text(drawing_paragraph_text(para));
        if (!text.empty()) out->push_back(std::move(text));
      }
    }
  }
}

Result<std::vector<std::vector<std::string>>> read_pptx(const fs::path& path) {
  auto main = read_main_part(path, "ppt/presentation.xml", "p:presentation", "presentation");
  if (!main) return fail(main.error());
  std::vector<std::string> slide_parts;
  // Slide order comes from p:sldIdLst, not from part names, so "slide10.xml" stays where the
  // presentation lists it. An id without an internal relationship fails the whole read.
  for (pugi::xml_node id : main->doc->document_element().child("p:sldIdLst").children("p:sldId")) {
    const Relationship* rel = find_rel_by_id(main->rels, id.attribute("r:id").value());
    if (rel == nullptr) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("slide relationship {} missing", id.attribute("r:id").value()));
    }
    slide_parts.push_back(rel->target);
  }
  auto parts =
      read_zip_entries(path, std::set<std::string>(slide_parts.begin(), slide_parts.end()));
  if (!parts) return fail(parts.error());

  std::vector<std::vector<std::string>> slides;
  for (const std::string& name : slide_parts) {
    auto it = parts->find(name);
    if (it == parts->end()) return fail(ErrorCode::kInvalidArgument, "slide part missing: " + name);
    auto doc = parse_part(name, it->second);
    if (!doc) return fail(doc.error());
    std::vector<std::string> texts;
    // A slide without cSld/spTree walks an empty node and gives an empty list.
    shape_texts((*doc)->document_element().child("p:cSld").child("p:spTree"), &texts, 0);
    slides.push_back(std::move(texts));
  }
  return slides;
}

// ---------------------------------------------------------------------------------------------
// Spreadsheets

// "_xHHHH_" escapes of characters XML cannot carry ("_x000D_" is a carriage return, "_x005F_" an
// underscore).
std::string unescape_xstring(std::string_view s) {
  // Example: "a_x000D_b" gives a, a carriage return and b. "_xD83D__xDE00_" is a surrogate pair
  // and combines into 0x10000 + (0x3D<<10) + 0x200 = 0x1F600. A malformed escape is copied byte by
  // byte.
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  auto hex_unit = [&s](size_t i, unsigned* unit) {
    // An escape is exactly seven bytes: '_', 'x', four hex digits of either case, and '_'.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
    unsigned v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = s[k];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    *unit = v;
    return true;
  };
  auto append_utf8 = [](std::string* out, char32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned unit = 0;
    if (hex_unit(i, &unit)) {
      // A high surrogate is decoded only when a low-surrogate escape follows at once; both escapes
      // (14 bytes) then become one code point.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        unsigned low = 0;
        if (hex_unit(i + 7, &low) && low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 14;
          continue;
        }
      } else if (unit < 0xDC00 || unit > 0xDFFF) {
        append_utf8(&out, unit);
        i += 7;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

// A string item: its plain text plus the text of its formatted runs (phonetic hints left out).
std::string rich_text(pugi::xml_node item) {
  // The plain text comes first, then the text of each x:r run in order. Unescaping happens after
  // they are joined.
  std::string text = text_of(item.child("x:t"));
  for (pugi::xml_node run : item.children("x:r")) text += text_of(run.child("x:t"));
  return unescape_xstring(text);
}

enum class DateKind : unsigned char { kNone, kDate, kDuration };

// Indexed like cellXfs, so a cell's "s" attribute selects its entry. A custom numFmt overrides the
// built-in format with the same id. A style marks kDate or kDuration only when
// spreadsheet::is_date_format accepts its format code.
std::vector<DateKind> style_date_kinds(pugi::xml_node stylesheet) {
  std::map<int, std::string> custom;
  for (pugi::xml_node fmt : stylesheet.child("x:numFmts").children("x:numFmt")) {
    // A numFmt without an id is stored under -1. An xf without a numFmtId reads 0, so it never
    // selects that entry.
    custom[fmt.attribute("numFmtId").as_int(-1)] = fmt.attribute("formatCode").value();
  }
  std::vector<DateKind> kinds;
  for (pugi::xml_node xf : stylesheet.child("x:cellXfs").children("x:xf")) {
    int id = xf.attribute("numFmtId").as_int(0);
    auto it = custom.find(id);
    std::string code =
        it != custom.end() ? it->second : std::string(spreadsheet::builtin_number_format(id));
    DateKind kind = DateKind::kNone;
    if (spreadsheet::is_date_format(code)) {
      kind = spreadsheet::is_timedelta_format(code) ? DateKind::kDuration : DateKind::kDate;
    }
    kinds.push_back(kind);
  }
  return kinds;
}

// Shared by all sheets of one workbook. The cells tally accumulates across sheets, so
// kMaxSpreadsheetCells limits the whole workbook, not each sheet.
struct WorkbookContext {
  std::vector<std::string> shared_strings;
  std::vector<DateKind> date_kinds;
  bool date1904 = false;
  size_t cells = 0;  // cell texts answered so far, placeholders and rows included
};

// The anchor cell of a shared formula; later cells in the group are offset from its row and
// column.
struct SharedFormula {
  std::string text;  // without the leading "="
  int row = 0;
  int column = 0;
};

Result<std::string> cached_text(pugi::xml_node cell, const WorkbookContext& ctx,
                                std::string_view cached, std::string_view type) {
  if (type == "s") {
    std::string index_text(cached);
    char* end = nullptr;
    unsigned long long index = std::strtoull(index_text.c_str(), &end, 10);
    // The index must be all digits with nothing after them and must fall inside the shared string
    // table. With four strings, "3" reads the fourth, while "4" or "3x" fails the sheet.
    if (end == index_text.c_str() || *end != '\0' || index >= ctx.shared_strings.size()) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("shared string index {} out of range", index_text));
    }
    return ctx.shared_strings[static_cast<size_t>(index)];
  }
  if (type == "b") {
    std::string number = spreadsheet::number_text(cached);
    // "0" reads False and any other integer reads True. When number_text's form holds anything
    // besides digits and '-', the value is shown as stored.
    if (number.find_first_not_of("-0123456789") != std::string::npos) return std::string(cached);
    return std::string(number == "0" ? "False" : "True");
  }
  if (type == "d") return spreadsheet::iso_date_text(cached);
  if (type == "n") {
    size_t style = cell.attribute("s").as_uint(0);
    // A style index beyond the style table, or a workbook without styles, reads as a plain number.
    DateKind kind = style < ctx.date_kinds.size() ? ctx.date_kinds[style] : DateKind::kNone;
    if (kind != DateKind::kNone) {
      std::string number = spreadsheet::number_text(cached);
      double serial = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), serial);
      // Only a number that parses completely as a double becomes a date or duration, using the
      // workbook's 1904 flag. Otherwise the number text is shown.
      if (ec == std::errc() && end == number.data() + number.size()) {
        return spreadsheet::serial_date_text(serial, ctx.date1904, kind == DateKind::kDuration);
      }
      return number;
    }
    return spreadsheet::number_text(cached);
  }
  return unescape_xstring(cached);  // "str", "e" and anything else: as stored
}

Result<std::vector<std::vector<std::string>>> sheet_rows(pugi::xml_node worksheet,
                                                         WorkbookContext* ctx) {
  std::vector<std::vector<std::string>> rows;
  std::map<std::string, SharedFormula> shared;
  // Adds to the workbook-wide tally and answers whether it is still within kMaxSpreadsheetCells.
  // Each new row counts once, and each row's width adds its cells.
  auto count = [ctx](size_t n) -> bool {
    ctx->cells += n;
    return ctx->cells <= kMaxSpreadsheetCells;
  };
  auto too_large = [] {
    return fail(ErrorCode::kTooLarge,
                fmt::format("spreadsheet has more than {} cells", kMaxSpreadsheetCells));
  };

  int row_number = 0;
  for (pugi::xml_node row : worksheet.child("x:sheetData").children("x:row")) {
    if (pugi::xml_attribute r = row.attribute("r")) {
      row_number = r.as_int(0);
    } else {
      // A row without "r" follows the previous row; a first row without "r" is row 1.
      ++row_number;
    }
    if (row_number < 1 || row_number > kMaxRow) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("invalid row number {}", row.attribute("r").value()));
    }
    // Rows out of order or repeated are skipped, as the data cannot be placed.
    if (static_cast<size_t>(row_number) <= rows.size()) continue;
    // Gaps are filled with empty rows. After row 2, a row with r=5 adds three to the tally and
    // grows rows to 5, leaving rows 3 and 4 empty; the new row is then rows.back().
    if (!count(static_cast<size_t>(row_number) - rows.size())) return too_large();
    rows.resize(static_cast<size_t>(row_number));

    std::vector<std::pair<int, std::string>> cells;  // (column, text)
    int column = 0;
    for (pugi::xml_node cell : row.children("x:c")) {
      if (pugi::xml_attribute ref = cell.attribute("r")) {
        int ref_row = 0;
        // Only the column comes from the reference; its row part goes into ref_row and is not
        // compared with the row number.
        if (!spreadsheet::parse_cell_reference(ref.value(), &ref_row, &column)) {
          return fail(ErrorCode::kInvalidArgument,
                      fmt::format("invalid cell reference {}", ref.value()));
        }
      } else {
        // A cell without "r" follows the previous cell; column restarts at 0 for each row, so the
        // first such cell is column 1.
        ++column;
      }
      if (column > kMaxColumn) return fail(ErrorCode::kInvalidArgument, "too many columns");

      // Formulas are looked at in every cell so that shared formulas can be placed later.
      std::optional<std::string> formula;
      if (pugi::xml_node f = cell.child("x:f")) {
        std::string text = text_of(f);
        if (std::string_view(f.attribute("t").value()) == "shared") {
          std::string index = f.attribute("si").value();
          // Later cells of a shared group carry only "si" and take the anchor's formula moved by
          // the offset. With the anchor at row 2, column 1 and this cell at row 5, column 1, the
          // offsets are 3 and 0. A group first seen with empty text gets no anchor.
          if (auto it = shared.find(index); it != shared.end()) {
            text = spreadsheet::translate_formula(it->second.text, row_number - it->second.row,
                                                  column - it->second.column);
          } else if (!text.empty()) {
            shared.emplace(index, SharedFormula{text, row_number, column});
          }
        }
        formula = "=" + text;
      }

      std::string_view type = cell.attribute("t").value();
      // A missing type means a number.
      if (type.empty()) type = "n";
      std::optional<std::string> cached;
      if (type == "inlineStr") {
        // An inline string counts as cached even when its text is empty, so it never shows the
        // formula placeholder.
        if (pugi::xml_node is = cell.child("x:is")) cached = rich_text(is);
      } else {
        std::string v = text_of(cell.child("x:v"));
        // An empty or missing cached value leaves cached unset, so a formula cell without a stored
        // result shows the placeholder below.
        if (!v.empty()) {
          auto text = cached_text(cell, *ctx, v, type);
          if (!text) return fail(text.error());
          cached = std::move(*text);
        }
      }

      std::string text;
      if (cached) {
        text = std::move(*cached);
      } else if (formula) {
        // For example "[Formula: =SUM(A1:A3) (not calculated)]".
        text = "[Formula: " + *formula + " (not calculated)]";
      }
      cells.emplace_back(column, std::move(text));
    }

    // Cells are placed up to the last cell element; trailing empty ones are dropped.
    std::vector<std::string>& out = rows.back();
    int last = cells.empty() ? 0 : cells.back().first;
    // width is the highest column up to the last cell element that holds non-empty text. Cells at
    // columns 1 ("a"), 3 ("") and 4 ("b") give width 4 with column 3 empty, while a trailing empty
    // cell adds nothing. The width counts against the cell budget.
    int width = 0;
    for (const auto& [col, text] : cells) {
      if (col <= last && !text.empty()) width = std::max(width, col);
    }
    if (!count(static_cast<size_t>(width))) return too_large();
    out.resize(static_cast<size_t>(width));
    for (auto& [col, text] : cells) {
      // Cells that repeat a column overwrite the earlier text; the later cell wins.
      if (col <= width) out[static_cast<size_t>(col - 1)] = std::move(text);
    }
  }
  return rows;
}

Result<std::vector<Sheet>> read_xlsx(const fs::path& path) {
  auto main = read_main_part(path, "xl/workbook.xml", "x:workbook", "workbook");
  if (!main) return fail(main.error());
  pugi::xml_node workbook = main->doc->document_element();

  struct SheetRef {
    std::string name;
    std::string part;
  };
  std::vector<SheetRef> refs;
  std::set<std::string> wanted;
  // Sheet names and order come from x:sheets. An id without an internal relationship fails the
  // read.
  for (pugi::xml_node sheet : workbook.child("x:sheets").children("x:sheet")) {
    const Relationship* rel = find_rel_by_id(main->rels, sheet.attribute("r:id").value());
    if (rel == nullptr) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("sheet relationship {} missing", sheet.attribute("r:id").value()));
    }
    if (!type_is(*rel, "worksheet")) continue;  // chart sheets hold no cells
    refs.push_back({sheet.attribute("name").value(), rel->target});
    wanted.insert(rel->target);
  }
  const Relationship* strings_rel = find_rel_by_type(main->rels, "sharedStrings");
  const Relationship* styles_rel = find_rel_by_type(main->rels, "styles");
  if (strings_rel != nullptr) wanted.insert(strings_rel->target);
  if (styles_rel != nullptr) wanted.insert(styles_rel->target);
  // Worksheets, shared strings and styles are all fetched in one archive pass.
  auto parts = read_zip_entries(path, wanted);
  if (!parts) return fail(parts.error());

  WorkbookContext ctx;
  // The workbook's date1904 flag applies to the serial dates of every sheet.
  ctx.date1904 = truthy(workbook.child("x:workbookPr").attribute("date1904"));
  if (strings_rel != nullptr) {
    // A related part missing from the archive is tolerated. Without shared strings, any "s" cell
    // fails as out of range; without styles, every number reads plain.
    if (auto it = parts->find(strings_rel->target); it != parts->end()) {
      auto doc = parse_part(it->first, it->second);
      if (!doc) return fail(doc.error());
      for (pugi::xml_node item : (*doc)->document_element().children("x:si")) {
        ctx.shared_strings.push_back(rich_text(item));
      }
    }
  }
  if (styles_rel != nullptr) {
    if (auto it = parts->find(styles_rel->target); it != parts->end()) {
      auto doc = parse_part(it->first, it->second);
      if (!doc) return fail(doc.error());
      ctx.date_kinds = style_date_kinds((*doc)->document_element());
    }
  }

  std::vector<Sheet> sheets;
  for (const SheetRef& ref : refs) {
    auto it = parts->find(ref.part);
    if (it == parts->end()) {
      return fail(ErrorCode::kInvalidArgument, "sheet part missing: " + ref.part);
    }
    auto doc = parse_part(it->first, it->second);
    if (!doc) return fail(doc.error());
    // ctx carries the cell tally from sheet to sheet.
    auto rows = sheet_rows((*doc)->document_element(), &ctx);
    if (!rows) return fail(rows.error());
    sheets.push_back(Sheet{ref.name, std::move(*rows)});
  }
  return sheets;
}

// ---------------------------------------------------------------------------------------------
// PDF

void route_poppler_messages(const std::string& message, void*) {
  LOG_DEBUG("[documents] pdf: {}", message);
}

Result<std::string> read_pdf(const fs::path& path) {
  std::error_code ec;
  // Checked first, so a missing path fails with kNotFound rather than the generic unreadable-PDF
  // error.
  if (!fs::is_regular_file(path, ec)) {
    return fail(ErrorCode::kNotFound, "not a readable file: " + path.string());
  }
  static std::once_flag once;
  // Installed once per process, on the first PDF read, so later reads share the same handler.
  std::call_once(once, [] { poppler::set_debug_error_function(route_poppler_messages, nullptr); });

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) return fail(ErrorCode::kInvalidArgument, "not a readable PDF: " + path.string());
  // A file that needs a password fails with kPermission, and none of its text is read.
  if (doc->is_locked()) return fail(ErrorCode::kPermission, "PDF is protected by a password");
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    // Pages are separated by one newline. A page that cannot be created adds nothing, but still
    // gets its separator, so the number of boundaries matches the page count.
    if (i > 0) text += '\n';
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string_view page_text(utf8.data(), utf8.size());
    // The layout engine ends every page with blank lines and a form feed; the join says enough.
    while (!page_text.empty() && (page_text.back() == '\f' || page_text.back() == '\n')) {
      page_text.remove_suffix(1);
    }
    text.append(page_text);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

template <typename Fn>
auto guarded(const fs::path& path, Fn&& fn) -> decltype(fn()) {
  // Starts as a failure that the try block or one of the catches always replaces.
  decltype(fn()) result = fail(ErrorCode::kInternal, "unreachable");
  try {
    result = fn();
  } catch (const NestingError&) {
    result = fail(ErrorCode::kInvalidArgument,
                  fmt::format("document nested deeper than {} levels", kMaxNesting));
  } catch (const std::bad_alloc&) {
    result = fail(ErrorCode::kTooLarge, "out of memory reading the document");
  } catch (const std::exception& e) {
    result = fail(ErrorCode::kInternal, e.what());
  }
  // Every failure, returned or converted from an exception, is logged here once with the path.
  if (!result) LOG_WARNING("[documents] cannot read {}: {}", path.string(), result.error().message);
  return result;
}

}  // namespace

// Each public reader runs under guarded, so exceptions raised while reading come back as failed
// Results.
Result<std::vector<std::string>> docx_body_text(const fs::path& path) {
  return guarded(path, [&] { return read_docx(path); });
}

Result<std::vector<std::vector<std::string>>> pptx_slide_texts(const fs::path& path) {
  return guarded(path, [&] { return read_pptx(path); });
}

Result<std::vector<Sheet>> spreadsheet_sheets(const fs::path& path) {
  return guarded(path, [&] { return read_xlsx(path); });
}

Result<std::string> pdf_text(const fs::path& path) {
  return guarded(path, [&] { return read_pdf(path); });
}

}  // namespace kiv
