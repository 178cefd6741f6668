#pragma once
// Where each realm's game root lies: by default inside the launcher's data folder, or in a folder
// the user picked. The choices are one record, kept as `install-locations.json` in the data folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "realm.hpp"
#include "result.hpp"

namespace location {

inline constexpr std::string_view file_name = "install-locations.json";
// Beside the record: held by a launcher from reading the record to saving its change of it.
inline constexpr std::string_view lock_file_name = "install-locations.lock";
inline constexpr std::size_t record_limit = 32768;  // bytes of install-locations.json
inline constexpr std::size_t folder_limit = 4096;   // bytes of one stored folder
inline constexpr std::string_view product_folder = "Quorvanta";
inline constexpr std::string_view ptr_folder = "PTR";

struct InstallLocations {
  std::optional<std::filesystem::path> tessivar;  // none: the default game root
  std::optional<std::filesystem::path> ptr;

  // Reads `install-locations.json` of the data folder; no file gives the empty record.
  static Result<InstallLocations> load(const std::filesystem::path& data_folder);
  // Checks the record, then writes it atomically; an invalid record is never written.
  Result<void> save(const std::filesystem::path& data_folder) const;
  // Every stored folder absolute and at most 4,096 bytes; both realms never in one folder.
  Result<void> validate() const;
  // Turns a picked folder into the realm's install folder, creates it and stores it in this
  // record (only on success); gives the new folder. Does not save the record.
  Result<std::filesystem::path> choose(const std::filesystem::path& data_folder, realm::Realm realm,
                                       const std::filesystem::path& picked);
  // Whether a folder is stored for the realm.
  bool contains(realm::Realm realm) const;
  // The realm's stored folder, else its default game root under the data folder.
  std::filesystem::path game_root(realm::Realm realm, const std::filesystem::path& data_folder) const;

  bool operator==(const InstallLocations&) const = default;
};

// Waits until no other launcher on the data folder is changing the record, and keeps others from
// changing it until the lock is released.
Result<platform::files::FileLock> lock_record(const std::filesystem::path& data_folder);

// A realm's game root when no folder is stored: the data folder for Tessivar, its "realms/ptr"
// for PTR.
std::filesystem::path default_game_root(realm::Realm realm, const std::filesystem::path& data_folder);

// {"tessivar":…,"ptr":…} in that order, a missing folder as null.
void to_json(nlohmann::ordered_json& out, const InstallLocations& locations);

}  // namespace location
