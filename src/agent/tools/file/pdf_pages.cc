/*
 * Wraps a poppler document behind a pimpl. open loads the file, turns library failures into Result
 * errors and rejects locked documents. page_text creates one page object per call and converts its
 * text to UTF-8, so only the pages asked for are ever parsed.
 */
#include "agent/tools/file/pdf_pages.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <mutex>

#include "common/log.h"

namespace kiv::file_tools {
namespace {

void route_poppler_messages(const std::string& message, void*) {
  LOG_DEBUG("[read] pdf: {}", message);
}

}  // namespace

struct PdfPages::Impl {
  std::unique_ptr<poppler::document> doc;
};

PdfPages::PdfPages(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfPages::~PdfPages() = default;

Result<std::unique_ptr<PdfPages>> PdfPages::open(std::string_view path) {
  // The library prints its complaints about damaged files to stderr unless routed.
  static std::once_flag once;
  // call_once installs the message router once per process, even when documents are opened
  // concurrently.
  std::call_once(once, [] { poppler::set_debug_error_function(route_poppler_messages, nullptr); });
  // Exceptions from the library or from allocation become kInternal instead of leaving open.
  try {
    auto impl = std::make_unique<Impl>();
    impl->doc.reset(poppler::document::load_from_file(std::string(path)));
    // load_from_file answers null for a file it cannot parse.
    if (!impl->doc) return fail(ErrorCode::kInvalidArgument, "not a readable PDF document");
    if (impl->doc->is_locked())
      return fail(ErrorCode::kPermission, "the PDF document is protected by a password");
    // The constructor is private, so the object is built with new here rather than with
    // make_unique.
    return std::unique_ptr<PdfPages>(new PdfPages(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, e.what());
  }
}

int PdfPages::page_count() const { return impl_->doc->pages(); }

std::string PdfPages::page_text(int number) const {
  // Checked before converting to the library's 0-based index: page 1 is index 0, and 0 or count+1
  // answer "".
  if (number < 1 || number > page_count()) return {};
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(number - 1));
  if (!page) return {};
  poppler::byte_array utf8 =
      page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.data(), utf8.size());
  // Trailing form feeds and line breaks are dropped: "abc\n\f" becomes "abc".
  while (!text.empty() && (text.back() == '\f' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace kiv::file_tools
