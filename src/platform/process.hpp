#pragma once
// Starting a program the launcher waits for (the game session bridge): an argument vector and a
// complete environment, never a shell; standard input from the null device and both output
// streams into files the caller opened. The child inherits no other descriptor of the launcher
// than the ones the caller names.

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
  // Open descriptors the program receives as 3, 4, … in this order (a lock it is to hold for as
  // long as it runs); they must stay open until `start` returns.
  std::vector<int> inherited;
};

// A started child, waited for with `wait_for_exit`.
struct Child {
  int id = -1;
};

// The launcher's own environment with `overrides` added; a variable of the same name is replaced,
// so each name occurs once.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides);

// Starts the command with standard output on `output` and standard error on `error_output`.
// Fails when the program cannot be started.
Result<Child> start(const Command& command, const files::File& output, const files::File& error_output);

// Waits until the child has ended and gives its exit code; a child ended by a signal gives
// 128 plus the signal number. Fails when the child's status cannot be read.
Result<int> wait_for_exit(const Child& child);

}  // namespace platform::process
