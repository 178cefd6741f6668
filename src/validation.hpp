#pragma once
// The text rules that guard names and digests taken from outside (release manifests, installation
// records, archive entries) and the one sentence every file-system failure is reported with.

#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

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

// The deepest nesting of arrays and objects that a message from outside (a page call, a driver
// line) may have, the outermost counting as one. The page's own calls nest a few levels.
inline constexpr int max_json_depth = 64;

// One JSON text whose arrays and objects nest at most `max_json_depth` deep. A text that holds a
// NUL byte is not JSON.
struct BoundedJson {
  nlohmann::json value;   // discarded when the text is not JSON
  bool too_deep = false;  // something nested deeper; it was dropped while reading
};
BoundedJson parse_json_bounded(std::string_view text);

// The refusal of a command whose arguments nest deeper than `max_json_depth`.
std::string nested_too_deeply(std::string_view command);

// Drops a file-system error and gives the file-access message in its place.
std::string io_error(const std::error_code& error);
// The same for an errno value from the platform file layer.
std::string io_error(int system_error);

}  // namespace validation
