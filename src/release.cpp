/*
 * Turns the JSON text of an update manifest into a Release, or into one of three fixed error
 * texts. parse_for_platform tests the platform and the size, parses the text, lets read_fields
 * copy the fields with type checks, and then lets checked judge their values. Notes and history
 * follow a softer rule: a fault in them empties that list while the manifest still passes. The
 * to_json functions write the data back with keys in a fixed order.
 */
#include "release.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "storage.hpp"
#include "validation.hpp"

namespace release {

namespace {

constexpr std::string_view invalid_error = "Invalid update manifest.";
constexpr std::string_view too_large_error = "Update manifest exceeds limit.";
constexpr std::string_view platform_error = "Unsupported game platform.";

constexpr std::array<std::string_view, 4> platforms{"Windows", "Linux-x86_64", "macOS-arm64", "macOS-x86_64"};

constexpr std::size_t max_sections = 8;
constexpr std::size_t max_items = 12;
constexpr std::size_t max_title_chars = 80;
constexpr std::size_t max_item_chars = 512;
constexpr std::size_t max_history = 50;
constexpr std::size_t max_version_chars = 80;

Failure invalid() {
  return fail(std::string(invalid_error));
}

// Decodes one code point of valid UTF-8 (the JSON reader has already refused invalid text).
char32_t next_code_point(std::string_view text, std::size_t& at) {
  // The lead byte gives the sequence length and the top bits; each following byte adds six more.
  // For C3 A9, C3 & 1F is 3, then (3 << 6) | 29 gives E9, and the position moves on by 2.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t point = lead;
  if (lead >= 0xF0) {
    length = 4;
    point = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = 3;
    point = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    length = 2;
    point = lead & 0x1FU;
  }
  // The second condition keeps a sequence cut off by the end of the text from being read past it.
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
    point = (point << 6U) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
  }
  at += length;
  return point;
}

// A text with something besides white space, of at most `limit` code points as given.
bool visible_within(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  bool visible = false;
  for (std::size_t at = 0; at < text.size();) {
    // The decoding call must stay left of the || so that it runs on each pass. On the right it
    // would be skipped once something visible was found, and the position would stop moving while
    // the count ran past the limit.
    visible = !validation::unicode_white_space(next_code_point(text, at)) || visible;
    // Counts code points, not bytes: with a limit of 80, 80 two-byte letters pass and the 81st
    // refuses the text. An empty text skips the loop and is refused as not visible.
    if (++count > limit) return false;
  }
  return visible;
}

bool read_u64(const nlohmann::json& value, std::uint64_t& out) {
  // The parser stores a non-negative whole number as unsigned, so -1, 5.0 and "5" are refused
  // here.
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

bool read_u32(const nlohmann::json& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // The range is tested before the cast, which would turn 4294967296 into 0.
  if (!read_u64(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool read_text(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Tests the presence and type of the two keys and ignores other keys. Lengths and counts are left
// to section_within_bounds, which lenient_list applies after the conversion.
std::optional<ReleaseSection> convert_section(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto title = value.find("title");
  const auto items = value.find("items");
  if (title == value.end() || items == value.end() || !items->is_array()) return std::nullopt;
  ReleaseSection section;
  if (!read_text(*title, section.title)) return std::nullopt;
  for (const nlohmann::json& item : *items) {
    if (!item.is_string()) return std::nullopt;
    section.items.push_back(item.get<std::string>());
  }
  return section;
}

bool section_within_bounds(const ReleaseSection& section) {
  if (!visible_within(section.title, max_title_chars)) return false;
  // A section needs 1 to 12 items; a title alone is not enough.
  if (section.items.empty() || section.items.size() > max_items) return false;
  for (const std::string& item : section.items) {
    if (!visible_within(item, max_item_chars)) return false;
  }
  return true;
}

std::optional<ReleaseHistory> convert_history_entry(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto sequence = value.find("sequence");
  const auto notes = value.find("notes");
  if (sequence == value.end() || notes == value.end()) return std::nullopt;
  ReleaseHistory entry;
  if (!read_u32(*sequence, entry.sequence)) return std::nullopt;
  // A missing version and a null one mean the same, no version. A value of another type refuses
  // the entry.
  if (const auto version = value.find("version"); version != value.end() && !version->is_null()) {
    std::string text;
    if (!read_text(*version, text)) return std::nullopt;
    entry.version = std::move(text);
  }
  // Bad notes do not fail here but come back as an empty list. history_entry_within_bounds then
  // refuses the entry for its empty notes, so one bad section in one entry empties the whole
  // history.
  entry.notes = deserialize_notes(*notes);
  return entry;
}

bool history_entry_within_bounds(const ReleaseHistory& entry) {
  if (entry.sequence == 0) return false;
  if (entry.version && !visible_within(*entry.version, max_version_chars)) return false;
  return !entry.notes.empty();
}

// A list read leniently: a value that is not a list of convertible elements, a list longer than
// `limit`, or one element out of bounds gives the empty list.
template <class Convert, class WithinBounds>
auto lenient_list(const nlohmann::json& value, std::size_t limit, Convert convert,
                  WithinBounds within_bounds) {
  using Element = typename std::invoke_result_t<Convert, const nlohmann::json&>::value_type;
  std::vector<Element> elements;
  // A list of exactly the limit passes: 8 sections are kept, 9 give an empty list, not the first
  // 8.
  if (!value.is_array() || value.size() > limit) return elements;
  for (const nlohmann::json& item : value) {
    std::optional<Element> element = convert(item);
    // Returns a new empty list so that the elements converted so far are dropped as well.
    if (!element) return std::vector<Element>();
    elements.push_back(std::move(*element));
  }
  for (const Element& element : elements) {
    if (!within_bounds(element)) return std::vector<Element>();
  }
  return elements;
}

// Reads the manifest object's fields by the reading rules; false on a missing key or wrong type.
bool read_fields(const nlohmann::json& object, Release& out) {
  // The pointer refers into the parsed object and is valid while that object lives; null means the
  // key is missing.
  const auto required = [&](const char* key) -> const nlohmann::json* {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  };
  // The realm may be left out, and the field then keeps its default. A realm that is present but
  // unreadable, null included, refuses the manifest.
  if (const auto realm_value = object.find("realm"); realm_value != object.end()) {
    Result<realm::Realm> realm = realm::realm_from_json(*realm_value);
    if (!realm) return false;
    out.realm = *realm;
  }
  const nlohmann::json* sequence = required("sequence");
  const nlohmann::json* launcher_sequence = required("launcher_sequence");
  const nlohmann::json* protocol = required("protocol");
  const nlohmann::json* version = required("version");
  const nlohmann::json* package = required("package");
  const nlohmann::json* sha256 = required("sha256");
  const nlohmann::json* launcher_sha256 = required("launcher_sha256");
  const nlohmann::json* package_bytes = required("package_bytes");
  const nlohmann::json* launcher_bytes = required("launcher_bytes");
  // All nine keys are tested before the first is read, since the reads below dereference these
  // pointers.
  if (!sequence || !launcher_sequence || !protocol || !version || !package || !sha256 || !launcher_sha256 ||
      !package_bytes || !launcher_bytes) {
    return false;
  }
  if (!read_u32(*sequence, out.sequence) || !read_u32(*launcher_sequence, out.launcher_sequence) ||
      !read_u32(*protocol, out.protocol) || !read_text(*version, out.version) ||
      !read_text(*package, out.package) || !read_text(*sha256, out.sha256) ||
      !read_text(*launcher_sha256, out.launcher_sha256) || !read_u64(*package_bytes, out.package_bytes) ||
      !read_u64(*launcher_bytes, out.launcher_bytes)) {
    return false;
  }
  // These two lists cannot make the function return false; a faulty one is stored empty.
  if (const auto notes = object.find("notes"); notes != object.end()) out.notes = deserialize_notes(*notes);
  if (const auto history = object.find("release_history"); history != object.end()) {
    out.release_history = deserialize_history(*history);
  }
  return true;
}

bool macos(std::string_view platform) {
  return platform.starts_with("macOS-");
}

// Checks of the fields that decide downloads, file names and folder names, in their order.
bool checked(const Release& manifest, std::string_view platform) {
  if (manifest.sequence == 0 || manifest.protocol == 0) return false;
  // The launcher's number lies between 1 and the manifest's own: with sequence 7, 5 and 7 pass, 0
  // and 8 do not.
  if (manifest.launcher_sequence < 1 || manifest.launcher_sequence > manifest.sequence) return false;
  if (!validation::valid_leaf(manifest.version)) return false;
  // The package name is not free text: it must equal the one built from platform and sequence. For
  // Windows and 42 it has to end in "-Windows-42.zip".
  if (manifest.package != package_name(platform, manifest.sequence)) return false;
  // A PTR manifest is refused for both macOS platforms.
  if (macos(platform) && manifest.realm != realm::Realm::Tessivar) return false;
  if (!validation::hash_valid(manifest.sha256) || !validation::hash_valid(manifest.launcher_sha256))
    return false;
  // Both size limits are inclusive, and a size of 0 is refused.
  if (manifest.package_bytes < 1 || manifest.package_bytes > package_bytes_limit) return false;
  return manifest.launcher_bytes >= 1 && manifest.launcher_bytes <= launcher_bytes_limit;
}

}  // namespace

// The names are compared exactly, including case: "Linux-x86_64" is known, "linux-x86_64" is not.
bool known_platform(std::string_view platform) {
  for (const std::string_view name : platforms) {
    if (name == platform) return true;
  }
  return false;
}

// Used by checked to compare with the manifest, so a change to this pattern refuses manifests that
// carry the old names.
std::string package_name(std::string_view platform, std::uint32_t sequence) {
  return "Quorvanta-Ryvo-" + std::string(platform) + "-" + std::to_string(sequence) + ".zip";
}

std::vector<ReleaseSection> deserialize_notes(const nlohmann::json& value) {
  return lenient_list(value, max_sections, convert_section, section_within_bounds);
}

std::vector<ReleaseHistory> deserialize_history(const nlohmann::json& value) {
  return lenient_list(value, max_history, convert_history_entry, history_entry_within_bounds);
}

Result<Release> Release::parse_for_platform(std::string_view body, std::string_view platform) {
  if (!known_platform(platform)) return fail(std::string(platform_error));
  // Tested before the parse, so an oversized text is not parsed at all; exactly manifest_limit
  // bytes still pass.
  if (body.size() > manifest_limit) return fail(std::string(too_large_error));
  const std::optional<nlohmann::json> object = storage::parse_object_strict(body);
  if (!object) return invalid();
  Release manifest;
  // An exception thrown while fields are read or converted becomes the same invalid result as a
  // failed check.
  try {
    if (!read_fields(*object, manifest)) return invalid();
  } catch (const std::exception&) {
    return invalid();
  }
  // Has to follow read_fields, because it compares fields with each other, such as the package
  // name with the sequence.
  if (!checked(manifest, platform)) return invalid();
  return manifest;
}

Result<Release> Release::parse(std::string_view body) {
  return parse_for_platform(body, "Windows");
}

void to_json(nlohmann::ordered_json& out, const ReleaseSection& section) {
  out = nlohmann::ordered_json::object();
  out["title"] = section.title;
  out["items"] = section.items;
}

void to_json(nlohmann::ordered_json& out, const ReleaseHistory& entry) {
  out = nlohmann::ordered_json::object();
  out["sequence"] = entry.sequence;
  // An absent version leaves the key out instead of writing null; convert_history_entry reads both
  // forms alike.
  if (entry.version) out["version"] = *entry.version;
  out["notes"] = entry.notes;
}

void to_json(nlohmann::ordered_json& out, const Release& release) {
  out = nlohmann::ordered_json::object();
  // Written through the realm's own to_json, as "tessivar" or "ptr".
  out["realm"] = release.realm;
  out["sequence"] = release.sequence;
  out["launcher_sequence"] = release.launcher_sequence;
  out["protocol"] = release.protocol;
  out["version"] = release.version;
  out["package"] = release.package;
  out["sha256"] = release.sha256;
  out["launcher_sha256"] = release.launcher_sha256;
  out["package_bytes"] = release.package_bytes;
  out["launcher_bytes"] = release.launcher_bytes;
  out["notes"] = release.notes;
  out["release_history"] = release.release_history;
}

}  // namespace release
