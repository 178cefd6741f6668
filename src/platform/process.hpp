#pragma once
// Starting a program the launcher waits for (the game session bridge): an argument vector and a
// complete environment, never a shell; standard input from the null device and both output
// streams into files the caller opened. The program receives no other descriptor of the launcher.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "result.hpp"

namespace platform::process {

struct Command {
  std::filesystem::path program;         // run as it is, not searched in PATH
  std::vector<std::string> arguments;    // after the program's own name
  std::vector<std::string> environment;  // complete, "NAME=value" each
  // Open descriptors (locks) kept open for exactly as long as the program runs, whatever becomes
  // of the launcher meanwhile. They must stay open until `start` returns.
  std::vector<int> held;
};

// A started program, waited for with `wait_for_exit`. `id` is the process of the launcher's own
// that holds the command's `held` descriptors and waits for the program: it ends with the
// program's exit code, and, being a process like any other, gives the descriptors back when it
// ends, exits or is killed. Neither the program nor anything it starts ever holds one of them.
struct Child {
  int id = -1;
};

// The launcher's own environment with `overrides` added; a variable of the same name is replaced,
// so each name occurs once.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

// Starts the command with standard output on `output` and standard error on `error_output`.
// Fails when the program cannot be started.
Result<Child> start(const Command& command, const files::File& output, const files::File& error_output);

// Waits until the program has ended and gives its exit code; a program ended by a signal gives
// 128 plus the signal number. Fails when the result cannot be read.
Result<int> wait_for_exit(const Child& child);

}  // namespace platform::process
