// Starts `xdg-open` (or, when that is not installed, `gio open`) with the one target as its own
// argument. Only absolute paths and https:// addresses get here, so the target can never be taken
// for an option of the opener.

#include "platform/desktop_open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Starts the program named by argv[0] (searched in PATH) with every standard stream on /dev/null.
// Returns the child's id, or -1 when it could not be started.
pid_t spawn_detached(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int stream : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t child = -1;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? child : -1;
}

// Collects the child's exit status off the caller's thread, so no zombie is left behind.
void reap_in_background(pid_t child) {
  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the opener stays a zombie until the launcher exits, which is harmless.
  }
}

Result<void> open_with_desktop(const std::string& target) {
  pid_t child = spawn_detached({"xdg-open", target});
  if (child < 0) child = spawn_detached({"gio", "open", target});
  if (child < 0) return fail("Could not start the desktop's default handler.");
  reap_in_background(child);
  return {};
}

}  // namespace

Result<void> open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return fail("Only absolute folders can be opened.");
  return open_with_desktop(folder.string());
}

Result<void> open_link(const std::string& address) {
  if (address.rfind("https://", 0) != 0) return fail("Only https addresses can be opened.");
  return open_with_desktop(address);
}

}  // namespace platform
