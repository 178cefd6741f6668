#pragma once
// Runs a program to its end from an argument vector, never through a shell: no path or other
// argument is split at its spaces or read as shell syntax, whatever the folders are called.

#include <string>
#include <vector>

namespace run_program {

// Where the program's standard error goes.
enum class Errors {
  shown,        // to this process's own standard error
  discarded,    // to the null device
  with_output,  // into the output, as the program interleaves them
};

struct Outcome {
  int exit_code = -1;  // 128 plus the signal's number when a signal ended it; -1 when it never started
  std::string output;  // what it wrote to its standard output
};

// Runs `argv[0]` (looked up in PATH when it holds no slash) with the other entries as its arguments
// and standard input from the null device, and waits until it has ended.
Outcome run(const std::vector<std::string>& argv, Errors errors = Errors::shown);

// The argument vector as one line for a failure message, each argument quoted.
std::string describe(const std::vector<std::string>& argv);

}  // namespace run_program
