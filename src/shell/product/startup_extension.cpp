/*
 * Supplies the start-up extension that leaves the options as they are.
 */
#include "shell/startup_extension.hpp"

namespace shell {

void extend_startup(Options&) {}

}  // namespace shell
