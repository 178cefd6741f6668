/*
 * Decides where each realm's game files live and keeps that choice as a small JSON record in the
 * data folder. A change runs in a fixed order: the record's lock is taken, the record is loaded, a
 * picked folder is turned into an install folder, and the result is saved. Loading, choosing and
 * saving all end in the same validation, so a record that breaks the folder rules neither enters
 * nor leaves through them. Folders are compared by their components rather than their text, and a
 * realm without a stored folder falls back to its default root.
 */
#include "location.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "storage.hpp"
#include "validation.hpp"

namespace location {

namespace files = platform::files;

namespace {

constexpr std::string_view absolute_error = "Choose an absolute installation folder.";
constexpr std::string_view separate_error = "Tessivar and PTR must use separate game folders.";
constexpr std::string_view read_error = "Cannot read installation locations.";
constexpr std::string_view too_large_error = "Installation location record exceeds limit.";
constexpr std::string_view invalid_error = "Invalid installation location record.";
constexpr std::string_view create_error = "Cannot write to the selected installation folder.";

// Folds only A to Z, independent of locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Bytes of
// multi-byte characters pass through unchanged.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_folding_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Looks at the first byte only, so "" and "g/q" both count as relative.
bool is_absolute_folder(const std::filesystem::path& folder) {
  return folder.native().starts_with('/');
}

// A folder's components by the platform's path syntax: repeated separators, "." components and a
// trailing separator say nothing about which folder is meant, so they are dropped, and ".." takes
// back the component before it ("/g/x/../q" is "/g/q"; above the root it stays at the root), so
// that two spellings of one folder never pass as two folders.
std::vector<std::string> components(const std::filesystem::path& folder) {
  std::vector<std::string> parts;
  const std::string& text = folder.native();
  const bool absolute = is_absolute_folder(folder);
  std::size_t start = 0;
  // The bound is inclusive so that an empty text or a trailing separator yields one last empty
  // part, which is dropped. When no separator is left, end is the text's size and start moves one
  // past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    // A relative path keeps its leading ".." parts, since there is nothing known to take back:
    // "../../q" stays three parts, while "a/../q" becomes just "q".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part == ".." && absolute) {
      // the root's parent is the root
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

// Components lose the leading separator, so "/g" and "g" both give one part "g"; the separate
// check of absoluteness tells them apart.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return is_absolute_folder(a) == is_absolute_folder(b) && components(a) == components(b);
}

// Used where two folders must not collide: on a file system that ignores case, "/Games/Q" and
// "/games/q" are one folder, so they count as equal here even where the system would keep them
// apart.
bool same_folder_folding_ascii(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::vector<std::string> left = components(a);
  const std::vector<std::string> right = components(b);
  if (is_absolute_folder(a) != is_absolute_folder(b) || left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!equal_folding_ascii(left[i], right[i])) return false;
  }
  return true;
}

// The last component's text; empty for the root.
std::string last_name(const std::vector<std::string>& parts, std::size_t from_end) {
  // Also keeps the unsigned subtraction below from wrapping. For "/g/q", 0 gives "q", 1 gives "g"
  // and 2 gives the empty text.
  if (parts.size() <= from_end) return {};
  return parts[parts.size() - 1 - from_end];
}

// Returns a reference into the record, so assigning through it stores the realm's folder in place.
std::optional<std::filesystem::path>& folder_of(InstallLocations& locations, realm::Realm realm) {
  return realm == realm::Realm::Tessivar ? locations.tessivar : locations.ptr;
}

const std::optional<std::filesystem::path>& folder_of(const InstallLocations& locations, realm::Realm realm) {
  return realm == realm::Realm::Tessivar ? locations.tessivar : locations.ptr;
}

// A NUL byte ends the path for the system, so "/g/a\0x" would open "/g/a": such a text names no
// folder of its own and is refused like any other unusable folder.
bool acceptable_folder(const std::optional<std::filesystem::path>& folder) {
  return !folder || (is_absolute_folder(*folder) && folder->native().size() <= folder_limit &&
                     folder->native().find('\0') == std::string::npos);
}

// Accepts only the two realm ids as keys, each with a string or null. A key that is absent leaves
// its folder unset, the same as null. Folder rules are not checked here; load does that on the
// result.
Result<InstallLocations> parse_record(std::string_view text) {
  const std::optional<nlohmann::json> parsed = storage::parse_object_strict(text);
  if (!parsed) return fail(std::string(invalid_error));
  InstallLocations locations;
  for (const auto& [key, value] : parsed->items()) {
    std::optional<std::filesystem::path>* field = nullptr;
    if (key == realm::id(realm::Realm::Tessivar)) field = &locations.tessivar;
    if (key == realm::id(realm::Realm::Ptr)) field = &locations.ptr;
    // An unknown key refuses the whole record instead of being dropped, as a later save would
    // write the record without it.
    if (field == nullptr) return fail(std::string(invalid_error));
    if (value.is_string()) {
      *field = std::filesystem::path(value.get<std::string>());
    } else if (!value.is_null()) {
      return fail(std::string(invalid_error));
    }
  }
  return locations;
}

}  // namespace

// The returned lock belongs to the caller, who must keep it alive across load, choose and save;
// letting it go earlier would allow another launcher's change to be overwritten.
Result<files::FileLock> lock_record(const std::filesystem::path& data_folder) {
  files::LockAttempt attempt = files::lock_exclusive(data_folder / lock_file_name);
  if (attempt.error != 0) return fail(validation::io_error(attempt.error));
  return std::move(attempt.lock);
}

std::filesystem::path default_game_root(realm::Realm realm, const std::filesystem::path& data_folder) {
  return realm == realm::Realm::Tessivar ? data_folder : data_folder / "realms/ptr";
}

Result<InstallLocations> InstallLocations::load(const std::filesystem::path& data_folder) {
  const std::filesystem::path path = data_folder / file_name;
  if (files::metadata_follow(path).error != 0) return InstallLocations{};
  files::SmallFile file = files::read_small_file(path, record_limit);
  if (file.status == files::SmallRead::too_large) return fail(std::string(too_large_error));
  if (file.status != files::SmallRead::ok) return fail(std::string(read_error));
  Result<InstallLocations> locations = parse_record(file.bytes);
  if (!locations) return locations;
  // The file may have been edited by hand, so its folders pass the same rules as a fresh choice
  // before anyone uses them.
  if (Result<void> valid = locations->validate(); !valid) return valid.failure();
  return locations;
}

Result<void> InstallLocations::save(const std::filesystem::path& data_folder) const {
  if (Result<void> valid = validate(); !valid) return valid;
  return storage::write_json(data_folder / file_name, *this);
}

// An unset folder passes, so the empty record is valid, and the two realms are compared only when
// both have a stored folder.
Result<void> InstallLocations::validate() const {
  if (!acceptable_folder(tessivar) || !acceptable_folder(ptr)) return fail(std::string(absolute_error));
  // Compared as folders, not as texts: "/g/q", "/g/q/" and "/g//./q" are one folder, and two realms
  // in one game root would overwrite each other's records and prune each other's builds.
  if (tessivar && ptr && same_folder_folding_ascii(*tessivar, *ptr)) return fail(std::string(separate_error));
  return {};
}

// Picking "/g" gives "/g/Quorvanta" for Tessivar and "/g/Quorvanta/PTR" for PTR. Picking
// "/g/quorvanta" adds no second product folder, and for PTR a pick of "/g/Quorvanta/ptr" is taken
// as it is.
Result<std::filesystem::path> InstallLocations::choose(const std::filesystem::path& data_folder,
                                                       realm::Realm realm,
                                                       const std::filesystem::path& picked) {
  if (!acceptable_folder(picked)) return fail(std::string(absolute_error));
  const std::vector<std::string> parts = components(picked);
  const std::string name = last_name(parts, 0);
  const std::filesystem::path default_root = default_game_root(realm, data_folder);

  std::filesystem::path target;
  // Picking the data folder itself means the default layout, so PTR gets its "realms/ptr" below it
  // rather than a product folder inside the data folder.
  if (same_folder(picked, data_folder) || same_folder(picked, default_root)) {
    target = default_root;
  } else if (realm == realm::Realm::Ptr && equal_folding_ascii(name, "ptr") &&
             equal_folding_ascii(last_name(parts, 1), "quorvanta")) {
    target = picked;
  } else {
    const std::filesystem::path base =
        equal_folding_ascii(name, product_folder) ? picked : picked / product_folder;
    target = realm == realm::Realm::Tessivar ? base : base / ptr_folder;
  }

  // Works on a copy, so a refused or uncreatable target leaves this record as it was.
  InstallLocations changed = *this;
  folder_of(changed, realm) = target;
  // The target can break rules the pick met: a pick of 4,090 bytes grows to 4,100 with
  // "/Quorvanta", over the 4,096 limit. Checking before creation leaves no stray folder behind.
  if (Result<void> valid = changed.validate(); !valid) return valid.failure();

  std::error_code error;
  // A folder that already exists is no error, so choosing the same place again succeeds.
  std::filesystem::create_directories(target, error);
  if (error) return fail(std::string(create_error));
  *this = std::move(changed);
  return target;
}

bool InstallLocations::contains(realm::Realm realm) const {
  return folder_of(*this, realm).has_value();
}

std::filesystem::path InstallLocations::game_root(realm::Realm realm,
                                                  const std::filesystem::path& data_folder) const {
  const std::optional<std::filesystem::path>& folder = folder_of(*this, realm);
  return folder ? *folder : default_game_root(realm, data_folder);
}

// Writes the same realm ids that parse_record accepts, so a saved record can be read back.
void to_json(nlohmann::ordered_json& out, const InstallLocations& locations) {
  out = nlohmann::ordered_json::object();
  for (const realm::Realm realm : realm::all_realms) {
    const std::optional<std::filesystem::path>& folder = folder_of(locations, realm);
    out[std::string(realm::id(realm))] = folder ? nlohmann::ordered_json(folder->native()) : nullptr;
  }
}

}  // namespace location
