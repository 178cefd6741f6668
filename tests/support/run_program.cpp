/*
 * Runs a program to its end with empty standard input and gives back its output and exit code.
 * `run` starts it, `read_all` drains the pipe until no process holds the write end, and `wait_for`
 * then reaps the child.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iomanip>
#include <sstream>

extern char** environ;

namespace run_program {
namespace {

// Signals are reported as a shell does: SIGSEGV (11) gives 139. -1 means that no exit could be
// learned.
int wait_for(pid_t child) {
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void read_all(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    into.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, Errors errors) {
  Outcome outcome;
  if (argv.empty()) return outcome;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return outcome;
  // The spawn call wants writable pointers, so the arguments are copied first.
  std::vector<std::string> text = argv;
  std::vector<char*> arguments;
  for (auto& argument : text) arguments.push_back(argument.data());
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  if (errors == Errors::discarded) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (errors == Errors::with_output) posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  pid_t child = -1;
  const int error = ::posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // Reading comes before waiting: a child that fills the pipe would block on its write and never
  // exit.
  if (error == 0) read_all(output[0], outcome.output);
  ::close(output[0]);
  if (error == 0) outcome.exit_code = wait_for(child);
  return outcome;
}

std::string describe(const std::vector<std::string>& argv) {
  std::ostringstream line;
  // Comparing addresses finds the first argument even when a later one has the same text; {"ls",
  // "a b"} gives "ls" "a b".
  for (const auto& argument : argv) line << (&argument == &argv.front() ? "" : " ") << std::quoted(argument);
  return line.str();
}

}  // namespace run_program
