// posix_spawn with an argument vector: no shell ever parses what the launcher hands the program.
// The child's descriptors are exactly 0 (the null device), 1 and 2 (the caller's files) and, from
// 3 on, the ones the command names: every other one is closed before the program runs, on top of
// the close-on-exec flag that every launcher descriptor carries, so no other lock or connection of
// the launcher lives on in the child.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace platform::process {
namespace {

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }

  // `inherited` are copies numbered above every descriptor the child is to receive, so that no
  // dup2 into 3, 4, … overwrites one still to be handed on.
  bool prepare(const files::File& output, const files::File& error_output,
               const std::vector<files::File>& inherited) {
    actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    attributes_ready = posix_spawnattr_init(&attributes) == 0;
    if (!actions_ready || !attributes_ready) return false;
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0) return false;
    if (posix_spawn_file_actions_adddup2(&actions, output.fd(), 1) != 0) return false;
    if (posix_spawn_file_actions_adddup2(&actions, error_output.fd(), 2) != 0) return false;
    int next = 3;
    for (const files::File& file : inherited) {
      if (posix_spawn_file_actions_adddup2(&actions, file.fd(), next++) != 0) return false;
    }
    if (posix_spawn_file_actions_addclosefrom_np(&actions, next) != 0) return false;
    // The program starts with no blocked signals and every signal at its default action, whatever
    // the launcher's threads chose for themselves (an ignored SIGPIPE, for one).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_setsigmask(&attributes, &none) != 0) return false;
    if (posix_spawnattr_setsigdefault(&attributes, &all) != 0) return false;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(&attributes, flags) == 0;
  }
};

// Close-on-exec copies of the descriptors to hand on, all numbered from `3 + count` up.
Result<std::vector<files::File>> numbered_above_targets(const std::vector<int>& descriptors) {
  const int lowest = 3 + static_cast<int>(descriptors.size());
  std::vector<files::File> copies;
  for (const int descriptor : descriptors) {
    files::File copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, lowest));
    if (!copy.is_open()) return fail("The program could not be prepared.");
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (overrides.find(std::string(variable_name(text))) == overrides.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

Result<Child> start(const Command& command, const files::File& output, const files::File& error_output) {
  if (!output.is_open() || !error_output.is_open()) return fail("The program's output files are not open.");
  Result<std::vector<files::File>> inherited = numbered_above_targets(command.inherited);
  if (!inherited) return inherited.failure();
  SpawnSetup setup;
  if (!setup.prepare(output, error_output, *inherited)) return fail("The program could not be prepared.");

  std::string program = command.program.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = command.environment;
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = -1;
  const int error =
      posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (error != 0) return fail("The program could not be started.");
  return Child{child};
}

Result<int> wait_for_exit(const Child& child) {
  if (child.id <= 0) return fail("There is no program to wait for.");
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child.id, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child.id) return fail("The program's result could not be read.");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return fail("The program's result could not be read.");
}

}  // namespace platform::process
