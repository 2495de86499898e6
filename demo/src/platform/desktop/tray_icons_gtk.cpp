// The application's icons on Linux: the window's icon list, and the tray's images (the icon and
// the icon with a badge) written where the tray host looks them up by name.
#include "platform/desktop/tray_icons_gtk.h"

#include <cmath>
#include <string>
#include <string_view>

#include "platform/desktop/icons.h"

namespace quorlan::platform::desktop {
namespace {

GdkPixbuf* decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Paints `r, g, b` over the RGBA pixel at `p` with the coverage `a` (0 to 1).
void blend(guchar* p, double r, double g, double b, double a) {
  const double below = p[3] / 255.0;
  const double out = a + below * (1 - a);
  if (out <= 0) return;
  const double rgb[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) p[c] = static_cast<guchar>((rgb[c] * a + p[c] * below * (1 - a)) / out + 0.5);
  p[3] = static_cast<guchar>(out * 255 + 0.5);
}

// The icon with a red badge in its upper right corner, ringed in white, as PNG bytes ("" when it
// could not be made).
std::string attention_png(std::string_view png) {
  GdkPixbuf* decoded = decode_png(png);
  if (decoded == nullptr) return "";
  GdkPixbuf* image = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  if (image == nullptr) return "";
  const int size = gdk_pixbuf_get_width(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  guchar* pixels = gdk_pixbuf_get_pixels(image);
  const double radius = size * 0.25;
  const double ring = std::max(1.0, size * 0.06);
  const double cx = size - radius - 0.5;
  const double cy = radius - 0.5;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  for (int y = 0; y < size && y < 2 * radius + 1; ++y) {
    for (int x = std::max(0, static_cast<int>(size - 2 * radius - 1)); x < size; ++x) {
      int in_badge = 0;
      int in_ring = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double dx = x + (sx + 0.5) / kSamples - 0.5 - cx;
          const double dy = y + (sy + 0.5) / kSamples - 0.5 - cy;
          const double d = std::sqrt(dx * dx + dy * dy);
          if (d <= radius - ring) ++in_badge;
          else if (d <= radius) ++in_ring;
        }
      }
      guchar* p = pixels + y * stride + x * 4;
      constexpr double kAll = kSamples * kSamples;
      if (in_ring + in_badge > 0) blend(p, 255, 255, 255, (in_ring + in_badge) / kAll);
      if (in_badge > 0) blend(p, 0xd9, 0x30, 0x25, in_badge / kAll);
    }
  }
  gchar* out = nullptr;
  gsize out_len = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(image, &out, &out_len, "png", nullptr, nullptr);
  g_object_unref(image);
  std::string bytes = saved ? std::string(out, out_len) : "";
  g_free(out);
  return bytes;
}

// Writes `bytes` to `file` unless it holds them already.
bool write_if_changed(const std::string& file, std::string_view bytes) {
  gchar* old = nullptr;
  gsize old_len = 0;
  bool same = g_file_get_contents(file.c_str(), &old, &old_len, nullptr) && std::string_view(old, old_len) == bytes;
  g_free(old);
  return same || g_file_set_contents(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

}  // namespace

std::string install_tray_icons() {
  const std::string theme = join(join(g_get_user_data_dir(), "quorlan"), ".icons");
  for (const auto& icon : icon_images()) {
    const std::string size = std::to_string(icon.pixels);
    const std::string dir = join(join(theme, "hicolor"), size + "x" + size) + "/apps";
    make_private_dir(dir);
    if (!write_if_changed(join(dir, std::string(kIconName) + ".png"), icon.png)) return "";
    const std::string badge = attention_png(icon.png);
    if (!badge.empty()) (void)write_if_changed(join(dir, std::string(kAttentionIconName) + ".png"), badge);
  }
  return theme;
}

GList* window_icons() {
  GList* list = nullptr;
  for (const auto& icon : icon_images()) {
    if (GdkPixbuf* pixbuf = decode_png(icon.png)) list = g_list_append(list, pixbuf);
  }
  return list;
}

}  // namespace quorlan::platform::desktop
