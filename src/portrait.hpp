#pragma once
// Pilot portraits: a 156 by 186 PNG per pilot under a realm's session folder, read safely into a
// data URL the page can show. The launcher only ever reads portraits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace portrait {

// Byte cap of a portrait file.
inline constexpr std::uint64_t portrait_limit = 131072;

// root/portraits/<SHA-256 of the user name's bytes as 64 lower-case hex digits>.png. Computed only.
std::filesystem::path portrait_path(const std::filesystem::path& root, const std::string& username);

// "data:image/png;base64,…" of the pilot's portrait; nothing when it is missing, a link, not a
// regular file, too large, or not a PNG of exactly 156 by 186 pixels.
std::optional<std::string> read_portrait(const std::filesystem::path& root, const std::string& username);

}  // namespace portrait
