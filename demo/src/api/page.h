// The page document and its icon, constant bytes served from memory by "/" and "/favicon.svg".
#pragma once

#include <string_view>

namespace quorlan::api {

// The single-page interface: one HTML document with its style and script inline.
extern const std::string_view kPageDocument;
// The icon, an SVG document.
extern const std::string_view kPageIcon;

}  // namespace quorlan::api
