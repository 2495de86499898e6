// The application's icons on Linux (GTK): the window's icon list, the tray's icon images.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace quorlan::platform::desktop {

// "a/b".
inline std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

// Creates `path` and its parents, owner-only for the ones made here.
inline void make_private_dir(const std::string& path) { g_mkdir_with_parents(path.c_str(), 0700); }

inline constexpr const char* kIconName = "quorlan";
inline constexpr const char* kAttentionIconName = "quorlan-attention";  // the icon with a badge: messages wait

// The icon images under <data>/quorlan/.icons/hicolor/<n>x<n>/apps/quorlan.png (and the same with
// a badge as quorlan-attention.png), where the tray host looks them up by name. Rewritten only
// when they differ. Returns the theme folder, or "" when the images could not be written (the
// tray icon then goes without an image).
std::string install_tray_icons();

// The window's icons in every size, decoded (the caller owns the list and its pixbufs).
GList* window_icons();

}  // namespace quorlan::platform::desktop
