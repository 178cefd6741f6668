#pragma once
// The game's own settings file: the built-in catalogue of options and key bindings the launcher may
// edit, the file's location, reading it into the view the page edits, and saving changes to it.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace game_settings {

// Plain nlohmann::json keeps object members sorted by name in byte order, which is the order both
// the settings file and the editable view use.
using Json = nlohmann::json;

// The settings file may hold at most this many bytes, and a save never writes more.
inline constexpr std::size_t kFileLimit = 16384;

// One allowed value of an option; the label is for the page only.
struct Choice {
  Json value;
  std::string label;
};

// One editable option of the settings file.
struct Field {
  std::string id;
  Json default_value;
  std::optional<std::vector<Choice>> options;  // when present, the complete list of allowed values
  std::optional<double> min;
  std::optional<double> max;  // a range applies only with both bounds and no options

  // Whether `value` may be stored for this option. Option values compare by number kind.
  bool accepts(const Json& value) const;
};

// One rebindable action, stored under the settings file's "bindings" object.
struct Binding {
  std::string id;
  std::string default_key;
  std::string context;  // "Pilot" is the pilot context; every other value is the common one
  bool shared = false;  // also available while seated, so no pilot action may use its key
};

struct Schema {
  std::map<std::string, std::vector<Field>> groups;  // by group name, in byte order
  std::vector<Binding> bindings;                     // in catalogue order
};

// The compiled-in catalogue text (generated from src/game_settings_schema.json).
std::string_view schema_text();

// Reads a catalogue text. Refuses repeated keys, missing required keys and wrongly typed values.
Result<Schema> parse_schema(std::string_view text);

// The one catalogue of this process, parsed from the compiled-in text on first use.
const Schema& schema();

// The option named `id`, searched in schema field order; null when there is none.
const Field* find_field(const Schema& schema, std::string_view id);

// JSON equality that tells number kinds apart: 2000 and 2000.0 differ, as do 1 and -1.
bool same_value(const Json& a, const Json& b);

// Whether a binding may hold this key name: one of A-Z, 0-9, or a named key such as "Space".
bool valid_key(std::string_view key);

// Full path of the game's settings.json, found from LOCALAPPDATA, XDG_CONFIG_HOME or HOME.
Result<std::filesystem::path> path();

// The parsed settings file; a missing file or folder is an empty document.
Result<Json> document(const std::filesystem::path& settings_path);

// The 17 options and 48 bindings of the catalogue, with stored values where allowed, else defaults.
Json editable(const Json& document);

// editable(document(path)).
Result<Json> read(const std::filesystem::path& settings_path);

// Applies `changes` to the settings file under the cross-process save lock, after checking each
// changed member against `expected` and the catalogue's rules; returns the new editable view.
Result<Json> save(const std::filesystem::path& settings_path, Json changes, Json expected);

}  // namespace game_settings
