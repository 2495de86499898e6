/*
 * Exposes the built-in byte arrays as string views without copying them.
 */
#include "web/page_assets.h"

#include "page_assets_data.h"

namespace quorlan::web {
namespace {

template <std::size_t N>
std::string_view as_text(const unsigned char (&bytes)[N]) {
  // The length is the array's own N, so a zero byte cannot cut the view short.
  return {reinterpret_cast<const char*>(bytes), N};
}

}  // namespace

std::string_view page_document() { return as_text(kPageDocumentBytes); }
std::string_view page_icon() { return as_text(kPageIconBytes); }

}  // namespace quorlan::web
