#pragma once
// Hands a folder or a link to the desktop's default handler (the file manager, the browser). The
// handler is started through an argument vector, never a shell, with its standard streams on the
// null device; it is not waited for, and its process is reaped in the background.

#include <filesystem>
#include <string>

#include "result.hpp"

namespace platform {

// Opens an absolute folder in the file manager. Fails when the path is not absolute or no handler
// could be started; callers replace the sentence with their own.
Result<void> open_folder(const std::filesystem::path& folder);

// Opens an absolute https:// address in the default browser. Fails on any other address or when
// no handler could be started.
Result<void> open_link(const std::string& address);

}  // namespace platform
