#pragma once
// The text rules that guard names and digests taken from outside (release manifests, installation
// records, archive entries) and the one sentence every file-system failure is reported with.

#include <string>
#include <string_view>
#include <system_error>

namespace validation {

// The sentence that replaces every file-system error; the system error itself is never shown.
inline constexpr std::string_view file_access_message =
    "Could not access launcher files. Check permissions and available disk space.";

// A name that may become a file or folder name: 1 to 121 bytes of ASCII letters, digits, ".", "-"
// and "_", the first a letter or a digit. Works on bytes, so nothing non-ASCII passes.
bool valid_leaf(std::string_view name);

// A SHA-256 digest as `storage::hash_file` writes it: exactly 64 bytes of 0-9 and a-f.
bool hash_valid(std::string_view text);

// The Unicode White_Space property of one code point, for texts that must hold something visible
// (release notes, pilot names).
bool unicode_white_space(char32_t c);

// Drops a file-system error and gives the file-access message in its place.
std::string io_error(const std::error_code& error);
// The same for an errno value from the platform file layer.
std::string io_error(int system_error);

}  // namespace validation
