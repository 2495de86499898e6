// The page document and its icon, built into the executable from demo/assets/ and served from
// memory.
#pragma once

#include <string_view>

namespace quorlan::web {

// The single-page interface: one HTML document with its style sheet and script inline.
std::string_view page_document();
// The icon, an SVG document.
std::string_view page_icon();

}  // namespace quorlan::web
