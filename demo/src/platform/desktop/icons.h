// The application icon (the page icon's lime slice) as PNG images of 16 to 256 pixels, built into
// the executable from demo/assets/icons/ for the window and the tray.
#pragma once

#include <span>
#include <string_view>

namespace quorlan::platform::desktop {

struct IconImage {
  int pixels;            // width and height
  std::string_view png;  // the PNG file's bytes
};

// Smallest first.
std::span<const IconImage> icon_images();

}  // namespace quorlan::platform::desktop
