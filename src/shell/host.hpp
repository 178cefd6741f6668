#pragma once
// The shell's implementation of the platform host that the launcher's commands use.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_host.hpp"
#include "shell/worker_pool.hpp"

typedef struct _GtkWindow GtkWindow;

namespace shell {

class Host final : public platform::AppHost {
 public:
  explicit Host(std::vector<std::string> arguments);

  void set_parent(GtkWindow* parent);
  void run_blocking(std::function<void()> job) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                   const std::filesystem::path& start) override;
  // Starts the executable again with the same arguments and ends this process with code 0.
  // Returns only when the new process could not be started.
  void restart() override;

 private:
  worker_pool::Pool pool_;
  std::vector<std::string> arguments_;
  std::filesystem::path executable_;
  GtkWindow* parent_ = nullptr;
};

}  // namespace shell
