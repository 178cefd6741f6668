// The shell's side of what the launcher's commands need: blocking work on the worker pool, the
// native folder picker over the main window, and the restart after a launcher update.
#include <gtk/gtk.h>

#include <future>
#include <vector>

#include "platform/self_update.hpp"
#include "shell/host.hpp"
#include "shell/ui_thread.hpp"

namespace shell {

namespace {

constexpr std::size_t kWorkers = 4;

std::optional<std::filesystem::path> chosen_folder(GtkFileChooserNative* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  if (name == nullptr) return std::nullopt;
  std::filesystem::path folder(name);
  g_free(name);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

GtkFileChooserNative* folder_chooser(GtkWindow* parent, const std::string& title,
                                     const std::filesystem::path& start) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  std::error_code error;
  if (!start.empty() && std::filesystem::is_directory(start, error))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  return chooser;
}

struct PickRequest {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickRequest*>(data);
  request->answer.set_value(chosen_folder(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  g_object_unref(dialog);
  delete request;
}

}  // namespace

Host::Host(std::vector<std::string> arguments)
    : pool_(worker_pool::start(kWorkers)),
      arguments_(std::move(arguments)),
      // Taken now: once an update has replaced the file, the system names the old one.
      executable_(platform::self_update::running_executable()) {}

void Host::set_parent(GtkWindow* parent) {
  parent_ = parent;
}

void Host::run_blocking(std::function<void()> job) {
  worker_pool::post(pool_, std::move(job));
}

std::optional<std::filesystem::path> Host::pick_folder(const std::string& title,
                                                       const std::filesystem::path& start) {
  if (ui_thread::is_current()) {  // a nested loop keeps the window alive while the dialog is open
    GtkFileChooserNative* chooser = folder_chooser(parent_, title, start);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    auto folder = chosen_folder(chooser, response);
    g_object_unref(chooser);
    return folder;
  }
  auto* request = new PickRequest;
  auto answer = request->answer.get_future();
  ui_thread::invoke([this, request, title, start] {
    request->chooser = folder_chooser(parent_, title, start);
    g_signal_connect(request->chooser, "response", G_CALLBACK(on_pick_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->chooser));
  });
  return answer.get();
}

void Host::restart() {
  platform::self_update::restart(executable_, arguments_);
}

}  // namespace shell
