/*
 * Decodes the linked-in PNG images one at a time and gives GTK the whole list at once. An image
 * that fails to decode is left out, and the others are still used.
 */
#include "shell/icon.hpp"

#include <gtk/gtk.h>

namespace shell {

void set_window_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (const auto image : icon_images()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    const auto* bytes = reinterpret_cast<const guchar*>(image.data());
    if (loader != nullptr && gdk_pixbuf_loader_write(loader, bytes, image.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns its pixbuf, so the list takes a reference of its own that outlasts the
      // loader.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    if (loader != nullptr) g_object_unref(loader);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace shell
