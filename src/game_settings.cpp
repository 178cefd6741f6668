/*
 * Reads the game's JSON settings file, presents it through a catalogue compiled into the program,
 * and writes checked changes back. The catalogue is parsed once and then decides which members may
 * be edited, which values they take and which default stands in for a stored value that is absent
 * or unacceptable. Reading goes from raw bytes to a document and then to the page's view, which
 * holds catalogue fields and key bindings only. Saving takes the folder lock, reloads the
 * document, compares the caller's expected values with the current view, applies the changes in
 * memory and writes the whole document once. Members unknown to the catalogue stay in the document
 * throughout.
 */
#include "game_settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace game_settings {
namespace {

namespace files = platform::files;

constexpr std::string_view kSettingsFolder = "Quorvanta Ryvo Development";
constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kLockFile = "settings-launcher.lock";
constexpr std::string_view kBindingsMember = "bindings";
constexpr std::string_view kPilotContext = "Pilot";
// Counted in bytes of the stored string, not in characters: 128 two-byte UTF-8 letters already
// fill it.
constexpr std::size_t kFreeTextLimit = 256;

constexpr std::string_view kInvalidSchema = "The game settings schema is not valid.";
constexpr std::string_view kTooLarge = "The game settings file exceeds the game's size limit.";
constexpr std::string_view kInvalidJson = "The game settings file contains invalid JSON.";
constexpr std::string_view kNoFolder = "Could not locate the game's settings folder.";
constexpr std::string_view kMissingFolder = "Missing game settings folder.";
constexpr std::string_view kLockHeld = "Another launcher is saving game settings.";
constexpr std::string_view kChangedOnDisk =
    "Game settings changed on disk. Reopen Game Settings to reload them.";
constexpr std::string_view kNotEditable = "This field is not an editable game setting.";
constexpr std::string_view kInvalidValue = "A game setting has an invalid value.";
constexpr std::string_view kInvalidBindings = "Invalid key bindings.";
constexpr std::string_view kIncompleteBindings = "The key bindings list is incomplete.";
constexpr std::string_view kInvalidBinding = "Invalid key binding.";
constexpr std::string_view kSharedKeyInContext = "Two actions share the same key in one control context.";
constexpr std::string_view kPilotConflict = "A pilot key conflicts with an action available while seated.";
constexpr std::string_view kWouldExceed = "Saving would exceed the game's settings file size limit.";

Failure fail_with(std::string_view sentence) {
  return fail(std::string(sentence));
}

// ---- catalogue text -------------------------------------------------------------------------

// Parses JSON and reports whether any object, at any depth, repeats a member name. nlohmann keeps
// the last of repeated names silently, which the catalogue's reading rules forbid.
Json parse_refusing_repeats(std::string_view text, bool& repeated) {
  // A stack with one set of names per open object, so a name counts as repeated only within its
  // own object. {"a":1,"b":{"a":2}} passes because the inner "a" goes into a second set, while
  // {"a":1,"a":2} fails its second insert and raises the flag.
  std::vector<std::set<std::string>> open_objects;
  repeated = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value; a repeat is reported through the flag alone, and
    // the caller must test it.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value. That value is not an object, so
  // the caller's object check refuses it as well.
  return Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
}

// A required member, or null when it is absent.
const Json* required(const Json& record, const char* key) {
  // The pointer refers into the record and is valid only while the record lives unchanged. A
  // member holding null is still found here, unlike in the optional lookup below.
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// An optional member: absent and null both mean "not given".
const Json* optional_member(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() || it->is_null() ? nullptr : &*it;
}

Result<std::string> required_string(const Json& record, const char* key) {
  const Json* value = required(record, key);
  if (value == nullptr || !value->is_string()) return fail_with(kInvalidSchema);
  return value->get<std::string>();
}

Result<std::optional<double>> optional_number(const Json& record, const char* key) {
  const Json* value = optional_member(record, key);
  if (value == nullptr) return std::optional<double>{};
  if (!value->is_number()) return fail_with(kInvalidSchema);
  return std::optional<double>{value->get<double>()};
}

// Three outcomes must stay apart: a failure for a malformed list, an empty optional when no list
// is given, and a vector otherwise. An empty vector is still a list of choices, so such a field
// accepts nothing.
Result<std::optional<std::vector<Choice>>> read_choices(const Json& record) {
  const Json* list = optional_member(record, "options");
  if (list == nullptr) return std::optional<std::vector<Choice>>{};
  if (!list->is_array()) return fail_with(kInvalidSchema);
  std::vector<Choice> choices;
  for (const Json& pair : *list) {
    // The order of these tests matters: the element may be indexed only once it is known to be an
    // array of two. The first entry may be any JSON value, the second must be its text.
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) return fail_with(kInvalidSchema);
    choices.push_back(Choice{pair[0], pair[1].get<std::string>()});
  }
  return std::optional<std::vector<Choice>>{std::move(choices)};
}

Result<Field> read_field(const Json& record) {
  if (!record.is_object()) return fail_with(kInvalidSchema);
  auto id = required_string(record, "id");
  if (!id) return id.failure();
  // Only the presence of the default is checked, so any JSON type passes, null included.
  const Json* default_value = required(record, "default");
  if (default_value == nullptr) return fail_with(kInvalidSchema);
  auto choices = read_choices(record);
  if (!choices) return choices.failure();
  auto min = optional_number(record, "min");
  if (!min) return min.failure();
  auto max = optional_number(record, "max");
  if (!max) return max.failure();
  return Field{std::move(*id), *default_value, std::move(*choices), *min, *max};
}

Result<Binding> read_binding(const Json& record) {
  if (!record.is_object()) return fail_with(kInvalidSchema);
  auto id = required_string(record, "id");
  if (!id) return id.failure();
  auto default_key = required_string(record, "default");
  if (!default_key) return default_key.failure();
  auto context = required_string(record, "context");
  if (!context) return context.failure();
  const Json* shared = required(record, "shared");
  if (shared == nullptr || !shared->is_boolean()) return fail_with(kInvalidSchema);
  return Binding{std::move(*id), std::move(*default_key), std::move(*context), shared->get<bool>()};
}

Schema load_compiled_schema() {
  auto parsed = parse_schema(schema_text());
  if (!parsed) {
    // The text is compiled in, so this is a build defect that no user action can mend.
    std::cerr << "valid game settings schema\n";
    std::abort();
  }
  return std::move(*parsed);
}

// ---- values ---------------------------------------------------------------------------------

enum class NumberKind { non_negative, negative, floating };

// nlohmann stores a non-negative integer built in code as a signed number; by value it is the
// same kind as one read from a file, so the kind follows the sign, not the storage type.
NumberKind number_kind(const Json& number) {
  if (number.is_number_float()) return NumberKind::floating;
  // The unsigned test must come first. A value above the signed 64-bit maximum would turn negative
  // in the conversion and be sorted into the wrong kind.
  if (number.is_number_unsigned() || number.get<std::int64_t>() >= 0) return NumberKind::non_negative;
  return NumberKind::negative;
}

// Integers are compared as integers, never through double, where 9007199254740992 and
// 9007199254740993 would become equal. An integer and a float never match here, so 1 differs from
// 1.0.
bool same_number(const Json& a, const Json& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  switch (kind) {
    case NumberKind::floating:
      return a.get<double>() == b.get<double>();
    case NumberKind::non_negative:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case NumberKind::negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return false;
}

bool same_object(const Json& a, const Json& b) {
  // Names are unique within an object, so equal sizes plus every member of the first being found
  // in the second prove both hold the same names. Member order plays no part.
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto other = b.find(it.key());
    if (other == b.end() || !same_value(it.value(), *other)) return false;
  }
  return true;
}

bool same_array(const Json& a, const Json& b) {
  // The size test guards the comparison: this form of std::equal takes no end for the second range
  // and would read past a shorter array.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
}

// The optimistic check of a save: numbers match by value whatever their kind, so a page that
// sends 1.0 for a stored 1 is not told the file changed.
bool matches_current(const Json* expected, const Json* current) {
  // Two absent members match, one absent member does not. A name the catalogue lacks, absent on
  // both sides, therefore passes here and is refused later as not editable.
  if (expected == nullptr || current == nullptr) return expected == current;
  if (expected->is_number() && current->is_number()) return expected->get<double>() == current->get<double>();
  return same_value(*expected, *current);
}

// Accepts any JSON value and treats a non-object as having no members, so callers may pass
// unchecked input such as the expected values of a save.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const Json& empty_object() {
  // Static because callers keep a reference to it after the call returns.
  static const Json empty = Json::object();
  return empty;
}

// The stored bindings object; any other stored value counts as empty.
const Json& stored_bindings(const Json& document) {
  const Json* stored = member(document, kBindingsMember);
  return stored != nullptr && stored->is_object() ? *stored : empty_object();
}

// ---- reading the file -----------------------------------------------------------------------

Result<Json> parse_document(std::string_view bytes) {
  std::optional<Json> parsed = storage::parse_whole(bytes);
  // Requiring an object here lets the later steps set members by name without testing the type
  // again.
  if (!parsed || !parsed->is_object()) return fail_with(kInvalidJson);
  return std::move(*parsed);
}

// ---- saving ---------------------------------------------------------------------------------

// A failed flock (held elsewhere, or locking unsupported) against a failed open of the lock file.
bool is_lock_refusal(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL;
}

Result<files::FileLock> lock_settings_folder(const std::filesystem::path& folder) {
  files::LockAttempt attempt = files::try_lock_exclusive(folder / kLockFile);
  if (attempt.error == 0) return std::move(attempt.lock);
  if (is_lock_refusal(attempt.error)) return fail_with(kLockHeld);
  // Other errors, such as a denied open of the lock file, must not be blamed on another launcher,
  // so they keep their own error code.
  return fail(validation::io_error(attempt.error));
}

// Checks a whole set of key bindings against the catalogue's binding rules.
Result<void> check_bindings(const Json& sent, const Schema& catalogue) {
  if (!sent.is_object()) return fail_with(kInvalidBindings);
  // Equal counts together with the lookup of every catalogue id below also rule out unknown names,
  // provided catalogue ids are distinct. With three bindings, a sent set of two known names and
  // one unknown passes the count but fails when the third id is looked up.
  if (sent.size() != catalogue.bindings.size()) return fail_with(kIncompleteBindings);
  std::set<std::string> pilot_keys;
  std::set<std::string> common_keys;
  std::set<std::string> shared_keys;
  for (const Binding& binding : catalogue.bindings) {
    const Json* key = member(sent, binding.id);
    if (key == nullptr || !key->is_string() || !valid_key(key->get_ref<const std::string&>())) {
      return fail_with(kInvalidBinding);
    }
    const std::string& name = key->get_ref<const std::string&>();
    // All contexts other than the pilot one share a single set, so two such actions on "E" are
    // refused even if their context texts differ. A pilot action and a common action may both use
    // "E", unless the common one is marked shared.
    auto& context_keys = binding.context == kPilotContext ? pilot_keys : common_keys;
    if (!context_keys.insert(name).second) return fail_with(kSharedKeyInContext);
    // A pilot binding marked shared would put its key in both sets compared below, and every
    // complete set of bindings would then be refused. The catalogue must not contain one.
    if (binding.shared) shared_keys.insert(name);
  }
  // Compared only after the loop, since the two conflicting bindings may come in either order in
  // the catalogue.
  const bool conflict = std::any_of(pilot_keys.begin(), pilot_keys.end(),
                                    [&](const std::string& name) { return shared_keys.contains(name); });
  if (conflict) return fail_with(kPilotConflict);
  return {};
}

// The stored bindings object with every sent binding set; members naming no binding stay.
Json merged_bindings(const Json& document, const Json& sent) {
  Json merged = stored_bindings(document);
  for (auto it = sent.begin(); it != sent.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

// Checks one changed member and applies it to the document.
Result<void> apply_change(Json& document, const std::string& name, Json& value, const Schema& catalogue) {
  if (name == kBindingsMember) {
    // The check comes before the merge, so a refused set leaves the document as it was.
    auto checked = check_bindings(value, catalogue);
    if (!checked) return checked;
    document[name] = merged_bindings(document, value);
    return {};
  }
  const Field* field = find_field(catalogue, name);
  if (field == nullptr) return fail_with(kNotEditable);
  if (!field->accepts(value)) return fail_with(kInvalidValue);
  // Moving empties the value inside the caller's changes, which is fine only because each change
  // is visited once.
  document[name] = std::move(value);
  return {};
}

}  // namespace

// ---- catalogue ------------------------------------------------------------------------------

Result<Schema> parse_schema(std::string_view text) {
  bool repeated = false;
  const Json root = parse_refusing_repeats(text, repeated);
  if (repeated || !root.is_object()) return fail_with(kInvalidSchema);
  const Json* groups = required(root, "groups");
  const Json* bindings = required(root, "bindings");
  if (groups == nullptr || !groups->is_object() || bindings == nullptr || !bindings->is_array()) {
    return fail_with(kInvalidSchema);
  }
  Schema schema;
  for (auto group = groups->begin(); group != groups->end(); ++group) {
    if (!group->is_array()) return fail_with(kInvalidSchema);
    // The lookup creates the group, so an empty array still yields a group without fields.
    std::vector<Field>& fields = schema.groups[group.key()];
    for (const Json& record : *group) {
      auto field = read_field(record);
      if (!field) return field.failure();
      fields.push_back(std::move(*field));
    }
  }
  for (const Json& record : *bindings) {
    auto binding = read_binding(record);
    if (!binding) return binding.failure();
    schema.bindings.push_back(std::move(*binding));
  }
  return schema;
}

const Schema& schema() {
  static const Schema parsed = load_compiled_schema();  // initialised once, thread-safe
  return parsed;
}

const Field* find_field(const Schema& catalogue, std::string_view id) {
  // Field ids need to be unique across all groups: the first match wins here, while a later field
  // of the same id would overwrite the earlier one in the editable view.
  for (const auto& [group, fields] : catalogue.groups) {
    for (const Field& field : fields) {
      if (field.id == id) return &field;
    }
  }
  return nullptr;
}

bool same_value(const Json& a, const Json& b) {
  // Numbers are handled before the type test because 5 may be stored as signed on one side and
  // unsigned on the other; the type test alone would call them different.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) return same_object(a, b);
  if (a.is_array()) return same_array(a, b);
  return a == b;
}

bool Field::accepts(const Json& value) const {
  // A list of choices overrides any limits and matches strictly: if the choice is 1, a sent 1.0 is
  // refused.
  if (options) {
    return std::any_of(options->begin(), options->end(),
                       [&](const Choice& choice) { return same_value(choice.value, value); });
  }
  // The range applies only when both ends are given, and both belong to it. With 0 and 100, the
  // number 100 passes, while 100.5 and the text "50" do not. A field with one limit or none falls
  // through to the free text rule.
  if (min && max) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    return number >= *min && number <= *max;
  }
  return value.is_string() && value.get_ref<const std::string&>().size() <= kFreeTextLimit;
}

bool valid_key(std::string_view key) {
  static constexpr std::array<std::string_view, 10> kNamedKeys = {"Space", "Tab", "Enter", "Shift", "Control",
                                                                  "Alt",   "Up",  "Down",  "Left",  "Right"};
  // Single keys are upper-case ASCII letters and digits: "A" and "7" pass, "a" does not. An empty
  // name falls through to the named keys and matches none.
  if (key.size() == 1) return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
  return std::find(kNamedKeys.begin(), kNamedKeys.end(), key) != kNamedKeys.end();
}

// ---- the settings file ----------------------------------------------------------------------

Result<std::filesystem::path> path() {
  // LOCALAPPDATA wins whenever it is set, even empty; only its absence lets XDG_CONFIG_HOME speak.
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) base = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path folder;
  // An empty value leads on to HOME, not to the other variable: with LOCALAPPDATA set but empty
  // and XDG_CONFIG_HOME filled, the folder is still .config under HOME.
  if (base != nullptr && *base != '\0') {
    folder = base;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    folder = std::filesystem::path(home) / ".config";
  } else {
    return fail_with(kNoFolder);
  }
  return folder / kSettingsFolder / kSettingsFile;
}

Result<Json> document(const std::filesystem::path& settings_path) {
  files::SmallFile file = files::read_small_file(settings_path, kFileLimit);
  switch (file.status) {
    case files::SmallRead::ok:
      return parse_document(file.bytes);
    case files::SmallRead::missing:
      // A missing file counts as an empty document, so reading shows the defaults and the first
      // save can create the file.
      return Json::object();
    case files::SmallRead::too_large:
      return fail_with(kTooLarge);
    case files::SmallRead::failed:
      // A file where a folder of the path should be is "not found" as well, as the folder is.
      if (file.error == ENOTDIR) return Json::object();
      break;
    case files::SmallRead::not_regular:
      break;
  }
  return fail(validation::io_error(file.error));
}

Json editable(const Json& document) {
  const Schema& catalogue = schema();
  Json view = Json::object();
  for (const auto& [group, fields] : catalogue.groups) {
    for (const Field& field : fields) {
      const Json* stored = member(document, field.id);
      // An unacceptable stored value is replaced in the view only; the document keeps it until a
      // save changes that member.
      view[field.id] = stored != nullptr && field.accepts(*stored) ? *stored : field.default_value;
    }
  }
  const Json& stored = stored_bindings(document);
  Json bindings = Json::object();
  for (const Binding& binding : catalogue.bindings) {
    const Json* key = member(stored, binding.id);
    const bool usable = key != nullptr && key->is_string() && valid_key(key->get_ref<const std::string&>());
    bindings[binding.id] = usable ? key->get<std::string>() : binding.default_key;
  }
  view[std::string(kBindingsMember)] = std::move(bindings);
  return view;
}

Result<Json> read(const std::filesystem::path& settings_path) {
  // No lock is taken. A change to the file after this read is caught by the next save, for the
  // members it touches, when it compares the expected values.
  auto parsed = document(settings_path);
  if (!parsed) return parsed.failure();
  return editable(*parsed);
}

Result<Json> save(const std::filesystem::path& settings_path, Json changes, Json expected) {
  // An object is required because the loop below asks each entry for its member name, which other
  // JSON types cannot give.
  if (!changes.is_object()) return fail_with(kInvalidValue);
  const std::filesystem::path folder = settings_path.parent_path();
  // A bare file name has an empty parent and a root path has no file part; neither names a folder
  // to create and lock.
  if (!settings_path.has_relative_path() || folder.empty()) return fail_with(kMissingFolder);
  std::error_code created;
  // The folder must exist before the lock is taken, because the lock file is created inside it.
  std::filesystem::create_directories(folder, created);
  if (created) return fail(validation::io_error(created));

  auto lock = lock_settings_folder(folder);  // held until this function returns
  if (!lock) return lock.failure();

  // Loaded under the lock, so no launcher honouring it can change the file between this read and
  // the write below.
  auto loaded = document(settings_path);
  if (!loaded) return loaded.failure();
  Json current_document = std::move(*loaded);
  // Taken once, before any change is applied, so every comparison is made with the state on disk.
  // It is the view with defaults filled in: for a setting missing from the file, the caller must
  // expect its default.
  const Json current = editable(current_document);
  const Schema& catalogue = schema();

  for (auto it = changes.begin(); it != changes.end(); ++it) {  // sorted by member name
    // Only members being changed are compared. If the page changes one setting and another was
    // altered on disk, the save goes through and keeps the other's new value; if the same setting
    // was altered, it is refused.
    if (!matches_current(member(expected, it.key()), member(current, it.key()))) {
      return fail_with(kChangedOnDisk);
    }
    auto applied = apply_change(current_document, it.key(), it.value(), catalogue);
    // Earlier changes live only in memory at this point, so one refused member abandons the whole
    // save and leaves the file untouched.
    if (!applied) return applied.failure();
  }

  // The limit is measured on exactly the bytes that are written.
  auto text = storage::compact_json(current_document);
  if (!text) return text.failure();
  // Reading applies the same limit, so a larger file could not be loaded again. A text of exactly
  // the limit is allowed.
  if (text->size() > kFileLimit) return fail_with(kWouldExceed);
  auto written = storage::write_json_text(settings_path, *text);
  if (!written) return written.failure();
  // Returns the view after the save, which the caller can use as the expected values of its next
  // one.
  return editable(current_document);
}

}  // namespace game_settings
