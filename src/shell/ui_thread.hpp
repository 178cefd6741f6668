#pragma once
// Runs work on the UI thread, the thread of GLib's default main context. Every GTK and WebKit
// call and every reply to the page goes through here.

#include <functional>

namespace ui_thread {

// Runs `job` on the UI thread: at once when called there, else from its main loop.
void invoke(std::function<void()> job);

// Whether the caller is the UI thread.
bool is_current();

}  // namespace ui_thread
