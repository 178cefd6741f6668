#pragma once
// The launcher's window icon, drawn at build time (src/shell/icon/draw_icon.py).

#include <span>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace shell {

// PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels.
std::span<const std::string_view> icon_images();

// Gives the window every size of the icon.
void set_window_icon(GtkWindow* window);

}  // namespace shell
