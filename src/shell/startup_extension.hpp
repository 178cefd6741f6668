#pragma once
// What a build of the launcher adds to the shell's start-up. The product adds nothing; the
// test-configured launcher points the settings at the test service and drives the page.

#include "shell/shell.hpp"

namespace shell {

// Runs first in main, before anything reads the settings.
void extend_startup(Options& options);

}  // namespace shell
