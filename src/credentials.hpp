#pragma once
// The saved sign-in: the session token (never the password) in the system credential store under
// the application identifier and the user "pilot"; the marker that the pilot has made a sign-in
// choice with this launcher; and the one-time read of an older launcher's protected session file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace credentials {

// Byte cap of the legacy session file and of its plaintext.
inline constexpr std::uint64_t legacy_limit = 8192;

// The stored token as found (unchecked); nothing when the store is unusable or holds no entry.
std::optional<std::string> saved_token();

// Stores the token, replacing any earlier one, or with none removes the entry.
Result<void> remember_token(const std::optional<std::string>& token);

// Writes `launcher-session-choice.json` ({"migrated":true}) in the data folder.
Result<void> mark_session_choice(const std::filesystem::path& data_folder);

// The token of the legacy `online-session.bin` in the data folder, unless the session-choice
// marker exists. Every failure gives nothing; the legacy file is only ever read.
std::optional<std::string> legacy_token(const std::filesystem::path& data_folder);

}  // namespace credentials
