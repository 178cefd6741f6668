// The shell's side of what the launcher's commands need: blocking work on the worker pool, the
// native folder picker over the main window, and the restart after a launcher update.
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <vector>

#include "platform/self_update.hpp"
#include "shell/host.hpp"
#include "shell/ui_thread.hpp"

namespace shell {

namespace {

constexpr std::size_t kWorkers = 4;

std::optional<std::filesystem::path> chosen_folder(GtkWidget* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
  if (name == nullptr) return std::nullopt;
  std::filesystem::path folder(name);
  g_free(name);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// The launcher's look is dark: the picker takes the dark variant of the GTK theme. It opens centred
// over the launcher's window and never larger than it, whatever size it saved or computes itself.
void match_launcher_window(GtkWidget* dialog, GtkWindow* parent) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (parent == nullptr) return;
  constexpr int kMargin = 40;
  int width = 0, height = 0;
  gtk_window_get_size(parent, &width, &height);
  GdkGeometry limit{};
  limit.max_width = std::max(1, width - 2 * kMargin);
  limit.max_height = std::max(1, height - 2 * kMargin);
  gtk_window_set_geometry_hints(GTK_WINDOW(dialog), nullptr, &limit, GDK_HINT_MAX_SIZE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
}

GtkWidget* folder_chooser(GtkWindow* parent, const std::string& title, const std::filesystem::path& start) {
  GtkWidget* chooser =
      gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  match_launcher_window(chooser, parent);
  std::error_code error;
  if (!start.empty() && std::filesystem::is_directory(start, error))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  return chooser;
}

struct PickRequest {
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_pick_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<PickRequest*>(data);
  request->answer.set_value(chosen_folder(GTK_WIDGET(dialog), response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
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
    GtkWidget* chooser = folder_chooser(parent_, title, start);
    const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
    auto folder = chosen_folder(chooser, response);
    gtk_widget_destroy(chooser);
    return folder;
  }
  auto* request = new PickRequest;
  auto answer = request->answer.get_future();
  ui_thread::invoke([this, request, title, start] {
    GtkWidget* chooser = folder_chooser(parent_, title, start);
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), request);
    gtk_widget_show(chooser);
  });
  return answer.get();
}

void Host::restart() {
  platform::self_update::restart(executable_, arguments_);
}

}  // namespace shell
