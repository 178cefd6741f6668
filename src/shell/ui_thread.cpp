/*
 * Moves each job to the heap, has GLib's default main context run it once, and frees it in the
 * destroy callback even when the job throws.
 */
#include "shell/ui_thread.hpp"

#include <glib.h>

namespace ui_thread {

namespace {

gboolean run_once(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  try {
    (*job)();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may unwind through GLib
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void invoke(std::function<void()> job) {
  // While no thread owns the context, GLib can run the job on the calling thread.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(job)),
                             destroy);
}

bool is_current() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace ui_thread
