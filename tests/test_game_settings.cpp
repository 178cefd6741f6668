// The game settings catalogue, reading the game's settings.json into the editable view, and saving
// changes to it: rules, sentences and the exact bytes left on the disk.

#include "game_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_state.hpp"
#include "main/game_settings_commands.hpp"
#include "platform/files.hpp"
#include "scratch_dir.hpp"
#include "validation.hpp"

namespace {

namespace fs = std::filesystem;
using game_settings::Json;

// The expected sentence comes from the validation header instead of being spelled out again, so
// these tests check that the settings code reports the shared message, whatever its wording.
const std::string kFileAccess(validation::file_access_message);

// Returns the fixture's whole content. The tests compare it with dumped or stored JSON that has no
// final newline, so an editor that adds one to a fixture makes those comparisons fail.
std::string fixture(const std::string& name) {
  return scratch::read_file(fs::path(QV_TEST_DATA_DIR) / "game_settings" / name);
}

// The kind of each number follows from how it is written: "2000" parses as unsigned, "-1" as
// signed and "2000.0" as float. Tests about number kinds therefore pass text through here.
// Malformed text throws, so only valid literals belong here.
Json parse(const std::string& text) {
  return Json::parse(text);
}

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Keeps the name pointer itself, not a copy, so the name must outlive this object; the callers
  // pass string literals. A value of nullopt removes the variable, which is not the same as
  // setting it to an empty string.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before apply runs, because the pointer from getenv may
    // no longer be valid once the environment is changed.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~ScopedEnv() {
    // Restoring backwards makes the oldest saved value win when one name was set twice. With an
    // original of o and calls setting a and then b, the list holds o, a; undoing it applies a
    // first and o last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->name, it->value);
  }

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The last argument asks setenv to overwrite; with 0 a variable that already exists would
      // keep its old value.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<Saved> saved_;
};

// The id has to exist in the catalogue, since the result of the lookup is dereferenced to give the
// caller a reference.
const game_settings::Field& field(const std::string& id) {
  const game_settings::Field* found = game_settings::find_field(game_settings::schema(), id);
  EXPECT_NE(found, nullptr) << id;
  return *found;
}

// The 48 catalogue defaults as a bindings object.
Json default_bindings() {
  // Starting from an explicit object rather than a default Json keeps the result an object, not
  // null, even with no bindings to add.
  Json bindings = Json::object();
  for (const auto& binding : game_settings::schema().bindings) bindings[binding.id] = binding.default_key;
  return bindings;
}

// The catalogue defaults with some bindings set to other keys.
Json bindings_with(std::initializer_list<std::pair<const char*, Json>> edits) {
  // An id from the catalogue is overwritten in place, so the result still has 48 members. An id
  // outside the catalogue would be added as a 49th, and a test using it would then run into the
  // count of bindings instead of the rule it is after.
  Json bindings = default_bindings();
  for (const auto& [id, key] : edits) bindings[id] = key;
  return bindings;
}

// ---- catalogue ------------------------------------------------------------------------------

TEST(GameSettingsSchema, CompiledTextIsTheSourceFileByteForByte) {
  // The compiled-in text, the source file and the generated JSON copy have to agree to the byte,
  // so line endings, a byte-order mark or reformatting in any build step shows up here.
  const std::string_view text = game_settings::schema_text();
  const std::string source =
      scratch::read_file(fs::path(QV_SOURCE_DIR) / "src" / "game_settings_schema.json");
  // The size is pinned as well, so any edit that changes the catalogue's length needs this number
  // updated along with it.
  EXPECT_EQ(text.size(), 10714u);
  EXPECT_EQ(text, source);
  EXPECT_EQ(text, scratch::read_file(fs::path(QV_BINARY_DIR) / "generated" / "game-settings-schema.json"));
  // The page's module carries the same text as its exported value.
  const std::string module =
      scratch::read_file(fs::path(QV_BINARY_DIR) / "generated" / "game-settings-schema.js");
  // Drops the final newline, because the module puts a semicolon directly after the value and its
  // own newline after that.
  const std::string value(text.substr(0, text.size() - 1));
  EXPECT_NE(module.find("export const settingsSchema = " + value + ";\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
  EXPECT_NE(text.find("\"1280 \xC3\x97 720\""), std::string_view::npos);  // U+00D7 in the labels
  EXPECT_NE(text.find("          [false, \"Windowed\"],\n"), std::string_view::npos);
}

// Parsed as ordered_json because it keeps members in the order written, while the plain Json type
// sorts them by name and would hide a change of order. Here Graphics comes first; the parsed
// schema walks the same groups alphabetically.
TEST(GameSettingsSchema, TextKeepsGroupsAndRecordKeysInWrittenOrder) {
  const auto text = nlohmann::ordered_json::parse(game_settings::schema_text());
  std::vector<std::string> top;
  for (const auto& [key, value] : text.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"groups", "bindings"}));
  std::vector<std::string> groups;
  for (const auto& [key, value] : text["groups"].items()) groups.push_back(key);
  EXPECT_EQ(groups, (std::vector<std::string>{"Graphics", "Audio", "Interface", "Controls"}));
  std::vector<std::string> volume_keys;
  for (const auto& [key, value] : text["groups"]["Audio"][0].items()) volume_keys.push_back(key);
  EXPECT_EQ(volume_keys,
            (std::vector<std::string>{"id", "label", "default", "min", "max", "step", "percent"}));
}

// The catalogue's layout: two spaces per level, one member or element per line with one space
// after each colon, closing brackets on their own lines, and each option pair on one line.
std::string in_catalogue_layout(const nlohmann::ordered_json& value, const std::string& indent) {
  const std::string inner = indent + "  ";
  if (value.is_object()) {
    // Objects are written one member per line, recursing with the deeper indent. The closing brace
    // takes the caller's indent rather than the inner one, so it lines up with the line that
    // opened the object.
    std::string out = "{\n";
    std::size_t written = 0;
    for (const auto& [key, member] : value.items()) {
      out += inner + nlohmann::ordered_json(key).dump() + ": " + in_catalogue_layout(member, inner);
      // The counter is raised before the comparison, so with three members it reads 1, 2, 3 and
      // only the third gets a bare newline in place of a comma.
      out += ++written < value.size() ? ",\n" : "\n";
    }
    return out + indent + "}";
  }
  // An array of plain values, such as the option pair [false, "Windowed"], stays on one line. The
  // options list itself holds arrays, so it fails this check and is spread out below. An empty
  // array passes, since all_of is true on an empty range, and is written as [].
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_primitive(); })) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i > 0 ? ", " : "") + value[i].dump();
    return out + "]";
  }
  if (value.is_array()) {
    std::string out = "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += inner + in_catalogue_layout(value[i], inner) + (i + 1 < value.size() ? ",\n" : "\n");
    }
    return out + indent + "]";
  }
  return value.dump();
}

// Lists the keys in written order, so that comparing two lists checks the order of the keys as
// well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST(GameSettingsSchema, TextFollowsTheCatalogueLayoutAndKeyOrder) {
  const std::string_view text = game_settings::schema_text();
  const auto parsed = nlohmann::ordered_json::parse(text);
  // Parsing and writing the text again must give it back exactly. That also pins how numbers are
  // spelled: a step written as 0.10 would come back as 0.1 and fail.
  EXPECT_EQ(in_catalogue_layout(parsed, "") + "\n", text);  // numbers re-written as the text has them

  using Keys = std::vector<std::string>;
  // Each field record must have exactly one of these three shapes: a list of choices, a numeric
  // range or free text. A record that mixes them, lacks a key or has its keys in another order
  // matches none and fails.
  const Keys with_options{"id", "label", "default", "options"};
  const Keys with_range{"id", "label", "default", "min", "max", "step", "percent"};
  const Keys with_placeholder{"id", "label", "default", "placeholder"};
  for (const auto& [group, fields] : parsed["groups"].items()) {
    for (const auto& record : fields) {
      const Keys keys = keys_of(record);
      EXPECT_TRUE(keys == with_options || keys == with_range || keys == with_placeholder) << record["id"];
    }
  }
  for (const auto& record : parsed["bindings"]) {
    EXPECT_EQ(keys_of(record), (Keys{"id", "label", "default", "context", "shared"})) << record["id"];
  }
}

// Only the groups are sorted by name. Inside a group the fields keep their written order, as Audio
// shows by starting with volume and ending with microphone.
TEST(GameSettingsSchema, FieldsWalkGroupsInNameOrder) {
  const auto& schema = game_settings::schema();
  std::vector<std::string> groups;
  std::vector<std::string> ids;
  for (const auto& [group, fields] : schema.groups) {
    groups.push_back(group);
    for (const auto& f : fields) ids.push_back(f.id);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"Audio", "Controls", "Graphics", "Interface"}));
  EXPECT_EQ(
      ids, (std::vector<std::string>{"volume", "voice_enabled", "voice_volume", "microphone", "sensitivity",
                                     "fullscreen", "resolution", "upscaling", "frame_generation",
                                     "graphics_detail", "render_distance_m", "vsync", "ui_scale",
                                     "text_scale", "night_brightness", "reduced_motion", "compass_markers"}));
}

TEST(GameSettingsSchema, BindingsHoldContextsSharedFlagsAndValidDefaults) {
  const auto& bindings = game_settings::schema().bindings;
  ASSERT_EQ(bindings.size(), 48u);
  EXPECT_EQ(bindings.front().id, "Forward");
  EXPECT_EQ(bindings.back().id, "ConstructionMode");
  int pilot = 0;
  int shared = 0;
  for (const auto& binding : bindings) {
    EXPECT_TRUE(game_settings::valid_key(binding.default_key)) << binding.id;
    // The comparison yields a bool that adds 1 or 0, so this counts the bindings in the Pilot
    // context.
    pilot += binding.context == "Pilot";
    if (binding.shared) {
      ++shared;
      EXPECT_EQ(binding.context, "On Foot") << binding.id;
    }
  }
  EXPECT_EQ(pilot, 13);
  EXPECT_EQ(shared, 15);
  // Fixed positions are checked so that moving a binding within the catalogue is noticed even when
  // the total and the counts per context stay the same.
  EXPECT_EQ(bindings[30].id, "FlightForward");
  EXPECT_EQ(bindings[30].default_key, "W");
  EXPECT_EQ(bindings[6].id, "Inventory");
  EXPECT_TRUE(bindings[6].shared);
}

// The kind matters because choices are compared by kind as well as value, and because defaults are
// dumped into the view as they are: an unsigned 1 shows as 1, a float as 1.0. A range's bounds are
// plain doubles, so ui_scale can have an integer default between 0.75 and 1.5.
TEST(GameSettingsSchema, NumbersKeepTheKindTheTextWrites) {
  for (const char* id : {"ui_scale", "text_scale", "night_brightness", "sensitivity"}) {
    EXPECT_TRUE(field(id).default_value.is_number_unsigned()) << id;
  }
  EXPECT_TRUE(field("volume").default_value.is_number_float());
  const auto& distances = *field("render_distance_m").options;
  ASSERT_EQ(distances.size(), 7u);
  for (const auto& choice : distances) EXPECT_TRUE(choice.value.is_number_unsigned());
  EXPECT_EQ(field("ui_scale").min, 0.75);
  EXPECT_EQ(field("ui_scale").max, 1.5);
  EXPECT_FALSE(field("microphone").options.has_value());
  EXPECT_FALSE(field("microphone").min.has_value());
  // Each default must pass its own field's rule. Reading falls back on defaults, so one that
  // failed could be shown to the player but refused when sent back in a save.
  for (const auto& [group, fields] : game_settings::schema().groups) {
    for (const auto& f : fields) EXPECT_TRUE(f.accepts(f.default_value)) << f.id;
  }
}

TEST(GameSettingsSchema, ReadingRules) {
  // A binding record known to be readable, so in the cases that use it only the field record can
  // decide the outcome.
  const std::string binding = R"({"id":"Jump","default":"Space","context":"On Foot","shared":false})";
  auto text = [&](const std::string& field_record, const std::string& binding_record) {
    return R"({"groups":{"G":[)" + field_record + R"(]},"bindings":[)" + binding_record + "]}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Each unreadable case breaks one thing. The readable ones also show what may be left out: the
  // second has no label in either record and gives null for options and min. A repeated key makes
  // the catalogue unreadable, whereas in settings.json the later value wins.
  const std::vector<Case> cases = {
      {"unread keys are ignored",
       text(R"({"id":"a","label":"A","default":1,"min":0,"max":2,"step":0.1,"percent":true,"x":[]})",
            R"({"id":"Jump","label":"J","default":"Space","context":"On Foot","shared":false,"y":1})"),
       true},
      {"null options and bounds mean not given",
       text(R"({"id":"a","default":"","options":null,"min":null})", binding), true},
      {"a repeated key", text(R"({"id":"a","id":"b","default":1})", binding), false},
      {"a repeated key in a binding",
       text(R"({"id":"a","default":1})",
            R"({"id":"J","default":"S","default":"S","context":"P","shared":false})"),
       false},
      {"a field without default", text(R"({"id":"a"})", binding), false},
      {"a field id that is no string", text(R"({"id":1,"default":1})", binding), false},
      {"an option that is not a pair", text(R"({"id":"a","default":1,"options":[[1]]})", binding), false},
      {"an option label that is no string", text(R"({"id":"a","default":1,"options":[[1,2]]})", binding),
       false},
      {"a min that is no number", text(R"({"id":"a","default":1,"min":"0","max":1})", binding), false},
      {"shared that is no bool",
       text(R"({"id":"a","default":1})", R"({"id":"J","default":"S","context":"P","shared":"no"})"), false},
      {"a binding without context",
       text(R"({"id":"a","default":1})", R"({"id":"J","default":"S","shared":true})"), false},
      {"no bindings", R"({"groups":{}})", false},
      {"a group that is no list", R"({"groups":{"G":{}},"bindings":[]})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_settings::parse_schema(c.text).ok(), c.readable) << c.what;
  }
}

// ---- values and keys ------------------------------------------------------------------------

TEST(GameSettingsValues, EqualityTellsNumberKindsApart) {
  // The library's own == calls 2000 and 2000.0 equal, which is why same_value exists. It compares
  // kinds inside arrays and objects too. The check after the loop covers an int made in code,
  // which the library stores as signed while parsed text gives unsigned; for non-negative numbers
  // the two must still count as one kind.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"2000", "2000", true},
      {"2000", "2000.0", false},
      {"1", "-1", false},
      {"-1", "-1", true},
      {"0.5", "0.5", true},
      {"\"a\"", "\"a\"", true},
      {"[1,2.0]", "[1,2.0]", true},
      {"[1,2]", "[1,2.0]", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"b":1})", false},
      {"null", "false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_settings::same_value(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
  }
  // A non-negative integer made in code is the same kind as one read from text.
  EXPECT_TRUE(game_settings::same_value(Json(2000), parse("2000")));
}

TEST(GameSettingsValues, FieldAcceptsByItsRule) {
  struct Case {
    const char* id;
    Json value;
    bool accepted;
  };
  // Three rules are exercised. A field with choices takes only an exact one, so 2000.0 and the
  // upper-case resolution fail. A field with a range takes any number within the inclusive bounds,
  // whatever its kind, and 0.8123 shows that the step is not enforced. A field with neither takes
  // text of up to 256 bytes.
  const std::vector<Case> cases = {
      {"render_distance_m", parse("2000"), true},
      {"render_distance_m", parse("2000.0"), false},
      {"render_distance_m", parse("3000"), false},
      {"fullscreen", parse("true"), true},
      {"fullscreen", parse("1"), false},
      {"resolution", parse("\"r1920x1080\""), true},
      {"resolution", parse("\"R1920X1080\""), false},
      {"volume", parse("1"), true},
      {"volume", parse("0"), true},
      {"volume", parse("0.8123"), true},
      {"volume", parse("1.01"), false},
      {"volume", parse("-0.01"), false},
      {"volume", parse("\"0.5\""), false},
      {"ui_scale", parse("0.75"), true},
      {"ui_scale", parse("0.7"), false},
      {"microphone", Json(std::string(256, 'm')), true},
      {"microphone", Json(std::string(257, 'm')), false},
      {"microphone", parse("5"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field(c.id).accepts(c.value), c.accepted)
        << c.id << " " << c.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Shows that the limit counts bytes, not characters: 200 bytes pass, and adding 57 single-byte
  // characters makes 257 bytes, which is refused although the text has only 157 characters.
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xC3\xA9";  // 100 characters, 200 bytes
  EXPECT_TRUE(field("microphone").accepts(Json(two_byte)));
  two_byte += std::string(57, 'x');  // 257 bytes
  EXPECT_FALSE(field("microphone").accepts(Json(two_byte)));

  // A list of choices that is present but empty accepts nothing, not even the field's own default.
  // That differs from an absent list, which leaves the decision to the range or text rule.
  const game_settings::Field no_choices{"x", Json(1), std::vector<game_settings::Choice>{}, std::nullopt,
                                        std::nullopt};
  EXPECT_FALSE(no_choices.accepts(Json(1)));
  // A range needs both bounds. With only a minimum the field is treated as free text, so the
  // number is refused and the string accepted.
  const game_settings::Field only_min{"x", Json(""), std::nullopt, 0.0, std::nullopt};
  EXPECT_FALSE(only_min.accepts(Json(1)));
  EXPECT_TRUE(only_min.accepts(Json("text")));
}

TEST(GameSettingsValues, KeyNames) {
  // Counts every accepted single byte, so an extra one anywhere in the 256 raises the total. The
  // expected 46 is the ten named keys plus 36 single characters, as many as there are capital
  // letters and digits together.
  int accepted = 0;
  for (int byte = 0; byte < 256; ++byte)
    accepted += game_settings::valid_key(std::string(1, static_cast<char>(byte)));
  for (const char* named :
       {"Space", "Tab", "Enter", "Shift", "Control", "Alt", "Up", "Down", "Left", "Right"}) {
    EXPECT_TRUE(game_settings::valid_key(named)) << named;
    ++accepted;
  }
  EXPECT_EQ(accepted, 46);
  for (const char* refused : {"a", "space", "F1", "", "SPACE", " Space", "Space ", "AB"}) {
    EXPECT_FALSE(game_settings::valid_key(refused)) << refused;
  }
  EXPECT_TRUE(game_settings::valid_key("Q"));
  EXPECT_TRUE(game_settings::valid_key("7"));
}

// ---- location -------------------------------------------------------------------------------

TEST(GameSettingsPath, EnvironmentOrder) {
  using Env = std::optional<std::string>;
  struct Case {
    Env localappdata;
    Env xdg;
    Env home;
    std::optional<std::string> folder;  // none: the path cannot be found
  };
  // Variables are tried in the order LOCALAPPDATA, XDG_CONFIG_HOME, HOME, and unset differs from
  // empty. An empty HOME still counts as given and yields the relative folder .config, while an
  // unset one leaves nothing to build the path from.
  const std::vector<Case> cases = {
      {"/l", "/x", "/h", "/l"},
      {std::nullopt, "/x", "/h", "/x"},
      {"", "/x", "/h", "/h/.config"},  // an empty LOCALAPPDATA skips XDG_CONFIG_HOME
      {std::nullopt, "", "/h", "/h/.config"},
      {std::nullopt, std::nullopt, "/h", "/h/.config"},
      {std::nullopt, std::nullopt, "", ".config"},
      {"", "/x", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" /l ", std::nullopt, std::nullopt, " /l "},  // used as given, not trimmed
  };
  for (const auto& c : cases) {
    // Created inside the loop so that its destructor restores the environment before the next
    // case, and also when a fatal assertion leaves the test early.
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto found = game_settings::path();
    if (c.folder) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, fs::path(*c.folder) / "Quorvanta Ryvo Development" / "settings.json");
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), "Could not locate the game's settings folder.");
    }
  }
}

// ---- reading --------------------------------------------------------------------------------

class GameSettingsFile : public ::testing::Test {
 protected:
  // Has the same folder and file name as game_settings::path() appends to its base folder, so a
  // test that points LOCALAPPDATA at the scratch folder reaches this very file.
  fs::path settings() const { return folder_.path() / "Quorvanta Ryvo Development" / "settings.json"; }
  fs::path lock_file() const { return settings().parent_path() / "settings-launcher.lock"; }
  // The settings folder does not exist at the start of a test, so storing has to create it along
  // with the file. Tests that need the folder missing simply do not call this.
  void store(const std::string& bytes) const { scratch::write_file(settings(), bytes); }
  std::string stored() const { return scratch::read_file(settings()); }

  scratch::Dir folder_;
};

TEST_F(GameSettingsFile, DocumentIsStrict) {
  const std::string invalid = "The game settings file contains invalid JSON.";
  // The member's opening {"f":" takes 6 bytes and the closing "} takes 2, so 16384 - 8 letters
  // bring the document to exactly the limit.
  const std::string exact = "{\"f\":\"" + std::string(16384 - 8, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 16384u);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> error;
  };
  // Going one byte over by adding a space to valid JSON shows that size is judged on the raw
  // bytes, white space included. The NUL case gives its length, 2 + 1 + 7 = 10, because a string
  // built from the bare literal would end at the NUL and hold just the valid {}.
  const std::vector<Case> cases = {
      {"an object", R"({"volume":0.5})", std::nullopt},
      {"white space around it", " \r\n\t{}\n ", std::nullopt},
      {"exactly the limit", exact, std::nullopt},
      {"one byte over the limit", exact + " ", "The game settings file exceeds the game's size limit."},
      {"an empty file", "", invalid},
      {"an array", "[]", invalid},
      {"a number", "1", invalid},
      {"a byte-order mark", "\xEF\xBB\xBF{}", invalid},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", invalid},
      {"trailing content", "{} {}", invalid},
      {"a comment", "{} // note", invalid},
      {"a syntax error", "{\"a\":}", invalid},
      {"a NUL byte after the object", std::string("{}\0{\"a\":1}", 10), invalid},
  };
  for (const auto& c : cases) {
    store(c.bytes);
    auto document = game_settings::document(settings());
    if (c.error) {
      ASSERT_FALSE(document.ok()) << c.what;
      EXPECT_EQ(document.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(document.ok()) << c.what << ": " << document.error();
    }
    EXPECT_EQ(stored(), c.bytes) << c.what;  // reading never changes the file
  }
}

TEST_F(GameSettingsFile, RepeatedMemberKeepsTheLaterValue) {
  store(R"({"volume":0.1,"volume":0.5})");
  auto view = game_settings::read(settings());
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ((*view)["volume"], 0.5);
}

TEST_F(GameSettingsFile, MissingFileOrFolderIsAnEmptyDocument) {
  auto document = game_settings::document(settings());
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(*document, Json::object());
  // A file where the settings folder should be reads as missing too.
  scratch::write_file(folder_.path() / "plain", "x");
  // Reading treats this path as a missing file and gives an empty document. A save below such a
  // plain file fails instead, because it has to create the folder.
  auto below_file = game_settings::document(folder_.path() / "plain" / "settings.json");
  ASSERT_TRUE(below_file.ok()) << below_file.error();
  EXPECT_EQ(*below_file, Json::object());
}

TEST_F(GameSettingsFile, SomethingOtherThanAFileIsRefusedWithoutBlocking) {
  fs::create_directories(settings().parent_path());
  ASSERT_EQ(mkfifo(settings().c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  auto from_fifo = game_settings::document(settings());
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error(), kFileAccess);
  // The pipe has to go first, since the folder is created under the same name for the second half
  // of the test.
  fs::remove(settings());
  fs::create_directory(settings());
  auto from_folder = game_settings::document(settings());
  ASSERT_FALSE(from_folder.ok());
  EXPECT_EQ(from_folder.error(), kFileAccess);
}

TEST_F(GameSettingsFile, MissingFileGivesEveryDefaultInMemberOrder) {
  auto view = game_settings::read(settings());
  ASSERT_TRUE(view.ok()) << view.error();
  // Comparing the dumped text rather than the parsed values also checks the order of members and
  // the kind of every number, which == on Json would let through.
  EXPECT_EQ(view->dump(), fixture("defaults-view.json"));
  EXPECT_FALSE(fs::exists(settings().parent_path()));  // reading creates nothing
}

TEST_F(GameSettingsFile, ViewTakesAllowedStoredValuesAndDefaultsForTheRest) {
  // Each member tries one rule: a float where the choice is an integer, values on and beyond a
  // range's bounds, text where a bool belongs, an unknown name, and bindings with a lower-case
  // key, a number and an unknown action. One bad member costs only that member, never the rest of
  // the file.
  store(R"({
    "render_distance_m": 2000.0, "volume": 1, "voice_volume": 1.01, "ui_scale": 1.25,
    "microphone": "USB Mic", "fullscreen": "yes", "graphics_detail": "low", "unknown": 5,
    "bindings": {"Forward": "w", "Jump": "Up", "Left": 7, "Extra": "K", "Sprint": "Q", "Variant": "Q"}
  })");
  auto view = game_settings::read(settings());
  ASSERT_TRUE(view.ok()) << view.error();
  const Json& v = *view;
  EXPECT_EQ(v.at("render_distance_m").dump(), "2000");  // kind mismatch shows the integer default
  EXPECT_EQ(v.at("volume").dump(), "1");
  EXPECT_EQ(v.at("voice_volume").dump(), "0.8");
  EXPECT_EQ(v.at("ui_scale").dump(), "1.25");
  EXPECT_EQ(v.at("microphone"), "USB Mic");
  EXPECT_EQ(v.at("fullscreen"), false);
  EXPECT_EQ(v.at("graphics_detail"), "low");
  EXPECT_FALSE(v.contains("unknown"));
  // The catalogue's 17 fields plus the bindings object make 18; the unknown member adds nothing.
  EXPECT_EQ(v.size(), 18u);
  const Json& b = v.at("bindings");
  EXPECT_EQ(b.size(), 48u);
  EXPECT_EQ(b.at("Forward"), "W");
  EXPECT_EQ(b.at("Jump"), "Up");
  EXPECT_EQ(b.at("Left"), "A");
  EXPECT_FALSE(b.contains("Extra"));
  EXPECT_EQ(b.at("Sprint"), "Q");  // conflicts are a matter for saving, not for reading
  EXPECT_EQ(b.at("Variant"), "Q");
}

TEST_F(GameSettingsFile, BindingsThatAreNoObjectGiveAllDefaults) {
  for (const char* stored_bindings : {"[\"W\"]", "\"W\"", "null", "3"}) {
    store(std::string(R"({"bindings":)") + stored_bindings + "}");
    auto view = game_settings::read(settings());
    ASSERT_TRUE(view.ok()) << view.error();
    EXPECT_EQ((*view)["bindings"], default_bindings()) << stored_bindings;
  }
}

// ---- saving ---------------------------------------------------------------------------------

TEST_F(GameSettingsFile, SaveRefusalsLeaveTheFileAlone) {
  const std::string original = R"({"volume": 0.5, "ui_scale": 1, "keep": true})";
  // Still has 48 entries, so it gets past the count and fails on the unknown name. The shorter
  // list below has 47 and is stopped by the count, which is why the two give different sentences.
  Json renamed = default_bindings();
  renamed.erase("Forward");
  renamed["Forwards"] = "W";
  Json short_list = default_bindings();
  short_list.erase("Tutorial");
  const Json defaults = default_bindings();
  const std::string conflict = "Game settings changed on disk. Reopen Game Settings to reload them.";
  const std::string same_key = "Two actions share the same key in one control context.";

  struct Case {
    const char* what;
    Json changes;
    Json expected;
    std::string error;
  };
  // Which sentence appears depends on the order of the checks. With nonsense in both objects the
  // expected value is compared first and gives the conflict; with an empty expected object the
  // unknown name itself is reported. In the case with two changes the volume is valid, yet it must
  // not be written when vsync is refused.
  const std::vector<Case> cases = {
      {"expected lacks the changed member", {{"volume", 0.6}}, Json::object(), conflict},
      {"expected differs from the file", {{"volume", 0.6}}, {{"volume", 0.4}}, conflict},
      {"expected names a member the file view lacks", {{"nonsense", 1}}, {{"nonsense", 1}}, conflict},
      {"a member that is not an option",
       {{"nonsense", 1}},
       Json::object(),
       "This field is not an editable game setting."},
      {"a kind mismatch against the options",
       {{"render_distance_m", 2000.0}},
       {{"render_distance_m", 2000}},
       "A game setting has an invalid value."},
      {"out of range", {{"ui_scale", 1.6}}, {{"ui_scale", 1.0}}, "A game setting has an invalid value."},
      {"a later change fails",
       {{"volume", 0.6}, {"vsync", "on"}},
       {{"volume", 0.5}, {"vsync", true}},
       "A game setting has an invalid value."},
      {"bindings that are no object",
       {{"bindings", Json::array()}},
       {{"bindings", defaults}},
       "Invalid key bindings."},
      {"47 bindings",
       {{"bindings", short_list}},
       {{"bindings", defaults}},
       "The key bindings list is incomplete."},
      {"a binding renamed", {{"bindings", renamed}}, {{"bindings", defaults}}, "Invalid key binding."},
      {"a lower-case key",
       {{"bindings", bindings_with({{"Jump", "w"}})}},
       {{"bindings", defaults}},
       "Invalid key binding."},
      {"a key that is no string",
       {{"bindings", bindings_with({{"Jump", 5}})}},
       {{"bindings", defaults}},
       "Invalid key binding."},
      {"two on-foot actions on one key",
       {{"bindings", bindings_with({{"Jump", "W"}})}},
       {{"bindings", defaults}},
       same_key},
      {"two pilot actions on one key",
       {{"bindings", bindings_with({{"FlightUp", "W"}})}},
       {{"bindings", defaults}},
       same_key},
      {"a pilot key on a shared action",
       {{"bindings", bindings_with({{"FlightBrake", "I"}})}},
       {{"bindings", defaults}},
       "A pilot key conflicts with an action available while seated."},
      {"bindings expected out of date",
       {{"bindings", defaults}},
       {{"bindings", bindings_with({{"Jump", "J"}})}},
       conflict},
  };
  for (const auto& c : cases) {
    // The file is written afresh for each case, so one that wrongly saved something cannot affect
    // the cases after it.
    store(original);
    auto saved = game_settings::save(settings(), c.changes, c.expected);
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
    EXPECT_EQ(stored(), original) << c.what;
    // The += operator adds the text to the file name itself and gives settings.json.next, the
    // save's temporary file; the / operator would make .next an entry below settings.json.
    EXPECT_FALSE(fs::exists(fs::path(settings()) += ".next")) << c.what;
  }
}

TEST_F(GameSettingsFile, SaveAcceptsWhatTheRulesAllow) {
  struct Case {
    const char* what;
    Json changes;
    Json expected;
  };
  // With no file on disk the expected values are held against the defaults, by value only, so 1.0
  // matches a default of 1. One key may serve an on-foot and a pilot action as long as the on-foot
  // one is not shared; the defaults rely on this, with Forward and FlightForward both on W.
  const std::vector<Case> cases = {
      {"expected matches the default of a missing member", {{"volume", 0.5}}, {{"volume", 0.8}}},
      {"numbers match by value in the optimistic check", {{"ui_scale", 1.25}}, {{"ui_scale", 1.0}}},
      {"the defaults as bindings", {{"bindings", default_bindings()}}, {{"bindings", default_bindings()}}},
      {"an on-foot action on a key only a pilot action uses",
       {{"bindings", bindings_with({{"Jump", "Up"}})}},
       {{"bindings", default_bindings()}}},
      {"a step the page would not offer", {{"volume", 0.8123}}, {{"volume", 0.8}}},
  };
  for (const auto& c : cases) {
    // Removing the file puts every case back on the defaults. On the first pass there is nothing
    // to remove, which is not an error.
    fs::remove(settings());
    auto saved = game_settings::save(settings(), c.changes, c.expected);
    ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error();
    for (const auto& [name, value] : c.changes.items()) {
      // Uses same_value so that the number's kind must survive the save, not just its value.
      EXPECT_TRUE(game_settings::same_value((*saved)[name], value)) << c.what;
    }
    auto reread = game_settings::read(settings());
    ASSERT_TRUE(reread.ok());
    // The view a save returns must be the one a fresh read gives, so a caller can show it without
    // reading the file again.
    EXPECT_EQ(reread->dump(), saved->dump()) << c.what;
  }
}

TEST_F(GameSettingsFile, SavedFileIsCompactSortedAndKeepsUnmanagedMembers) {
  store(R"({
    "zeta": {"b": 2, "a": [1.5, 1e300, -3]},
    "fullscreen": "not an option value",
    "volume": 0.25,
    "bindings": {"Forward": "W", "Legacy": "K"},
    "alpha": "\u00e9"
  })");
  // Changes and expected values differ in kind on purpose: ui_scale goes from 1 to 1.0, equal by
  // value but written differently. The save must store what the change holds, so the view below
  // shows 1.0.
  const Json changes = {{"ui_scale", 1.0}, {"voice_volume", 0.0}, {"render_distance_m", 4000}};
  const Json expected = {{"ui_scale", 1}, {"voice_volume", 0.8}, {"render_distance_m", 2000}};
  auto saved = game_settings::save(settings(), changes, expected);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(stored(), fixture("saved-unmanaged.json"));
  EXPECT_EQ((*saved)["ui_scale"].dump(), "1.0");
  EXPECT_EQ((*saved)["fullscreen"], false);
  EXPECT_TRUE(fs::exists(lock_file()));
  // The lock file carries no content and stays behind after the save, so finding it on disk does
  // not mean that a save is running.
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  EXPECT_FALSE(fs::exists(fs::path(settings()) += ".next"));
}

TEST_F(GameSettingsFile, SavingBindingsMergesIntoTheStoredObject) {
  Json bindings = default_bindings();
  bindings["Jump"] = "J";
  store(R"({"bindings":{"Legacy":"K","Jump":"Space"}})");
  auto saved = game_settings::save(settings(), {{"bindings", bindings}}, {{"bindings", default_bindings()}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  Json on_disk = parse(stored());
  // The 48 catalogue bindings plus the stored Legacy entry, which the save keeps. The returned
  // view leaves Legacy out and so equals the bindings sent in.
  EXPECT_EQ(on_disk["bindings"].size(), 49u);
  EXPECT_EQ(on_disk["bindings"]["Legacy"], "K");
  EXPECT_EQ(on_disk["bindings"]["Jump"], "J");
  EXPECT_EQ((*saved)["bindings"], bindings);

  store(R"({"bindings":"W"})");  // a stored value that is no object is replaced whole
  // The expected bindings are still the defaults, because a stored value that is no object is
  // shown as all defaults.
  auto replaced =
      game_settings::save(settings(), {{"bindings", bindings}}, {{"bindings", default_bindings()}});
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(parse(stored())["bindings"], bindings);
}

TEST_F(GameSettingsFile, EmptyChangesRewriteTheFileCompactly) {
  // A save without changes still creates the file, but writes {} rather than the defaults; those
  // appear only in the returned view.
  auto created = game_settings::save(settings(), Json::object(), Json::object());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(stored(), "{}");
  EXPECT_EQ(created->dump(), fixture("defaults-view.json"));

  // Members that are not in the catalogue are kept but rewritten: sorted by name, without white
  // space, and with 2.50 shortened to 2.5.
  store("{ \"b\" : 1 ,\n \"a\" : 2.50 }\n");
  ASSERT_TRUE(game_settings::save(settings(), Json::object(), Json::object()).ok());
  EXPECT_EQ(stored(), R"({"a":2.5,"b":1})");
}

TEST_F(GameSettingsFile, SaveFailsOnAnUnreadableFile) {
  // After a NUL byte the file may still hold the pilot's bindings: a save must not drop them.
  const std::string after_nul = std::string("{}\0", 3) + R"({"bindings":{"Forward":"Up"}})";
  for (const std::string& bytes : {std::string("[1]"), after_nul}) {
    store(bytes);
    auto saved = game_settings::save(settings(), {{"volume", 0.5}}, {{"volume", 0.8}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "The game settings file contains invalid JSON.");
    EXPECT_EQ(stored(), bytes);
  }
}

TEST_F(GameSettingsFile, TextThatCannotBeWrittenAsJsonChangesNothing) {
  store(R"({"microphone":"USB"})");
  // The two bytes are not valid UTF-8. The microphone rule looks only at type and length, so the
  // value passes it and fails when the document is turned into text, which must happen before the
  // stored file is touched.
  auto saved = game_settings::save(settings(), {{"microphone", "\xC3\x28"}}, {{"microphone", "USB"}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Cannot serialize launcher state.");
  EXPECT_EQ(stored(), R"({"microphone":"USB"})");
}

TEST_F(GameSettingsFile, SaveNeedsAFolderItCanCreate) {
  // A bare file name has an empty parent path, so there is no folder to create or to put the lock
  // file in.
  auto no_parent = game_settings::save("settings.json", Json::object(), Json::object());
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "Missing game settings folder.");

  scratch::write_file(folder_.path() / "plain", "x");
  auto under_file =
      game_settings::save(folder_.path() / "plain" / "sub" / "settings.json", Json::object(), Json::object());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), kFileAccess);
}

TEST_F(GameSettingsFile, SaveReportsAnUnusableLockOrTemporaryFile) {
  const std::string original = R"({"volume":0.5})";
  const std::vector<fs::path> blocked = {lock_file(), fs::path(settings()) += ".next"};
  for (const auto& blocker : blocked) {
    store(original);
    // Creating the inner folder also creates the blocker itself as a folder that is not empty. It
    // can neither be opened for writing as a file nor be cleared away by a plain remove.
    fs::create_directories(blocker / "inside");  // a folder where the save needs a file
    auto saved = game_settings::save(settings(), {{"volume", 0.6}}, {{"volume", 0.5}});
    ASSERT_FALSE(saved.ok()) << blocker;
    EXPECT_EQ(saved.error(), kFileAccess) << blocker;
    EXPECT_EQ(stored(), original) << blocker;
    // Taken away before the next round, so that the second blocker is tested with a usable lock
    // file.
    fs::remove_all(blocker);
  }
}

TEST_F(GameSettingsFile, SizeLimitIsMeasuredOnTheCompactFile) {
  // {"filler":"aaa"} grows by `,"microphone":"<m>"` in the save; pick sizes around the limit.
  const std::string added_prefix = R"(,"microphone":"")";
  for (const std::size_t target : {std::size_t{16384}, std::size_t{16385}}) {
    const std::string microphone(200, 'm');
    // The empty filler document takes 13 bytes and the added member 16 besides its 200 letters.
    // For 16384 that leaves 16155 filler letters, so the file starts at 16168 bytes, within the
    // limit, and the save brings it to exactly 16384. The second target has one letter more and
    // ends one byte over.
    const std::size_t filler = target - std::string(R"({"filler":""})").size() - added_prefix.size() - 200;
    const std::string original = R"({"filler":")" + std::string(filler, 'a') + "\"}";
    store(original);
    auto saved = game_settings::save(settings(), {{"microphone", microphone}}, {{"microphone", ""}});
    if (target == 16384) {
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ(stored().size(), 16384u);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "Saving would exceed the game's settings file size limit.");
      EXPECT_EQ(stored(), original);
      EXPECT_FALSE(fs::exists(fs::path(settings()) += ".next"));
    }
  }
}

// Holds settings-launcher.lock in a child process, as a second launcher would.
class LockHolder {
 public:
  // Two pipes keep the processes in step. The child reports over the first whether it got the
  // lock, and the constructor waits for that byte, so held() is settled once it returns. The child
  // then blocks on the second pipe and keeps the lock until this object is destroyed. If a pipe or
  // the fork fails, held() stays false.
  explicit LockHolder(const fs::path& lock_path) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release[1]);  // else the child would keep its own release pipe open forever
      // The launcher's own lock call, as a second launcher would make it.
      const platform::files::LockAttempt attempt = platform::files::try_lock_exclusive(lock_path);
      const char locked = attempt.lock.held() ? '1' : '0';
      (void)!write(ready[1], &locked, 1);
      char ignored = 0;
      (void)!read(release[0], &ignored, 1);  // until the parent lets go
      // Leaves without running the test program's exit handlers or destructors a second time in
      // the child. The end of the process closes its files, which gives up the lock.
      _exit(0);
    }
    // The parent has to close its own write end, otherwise the read below would wait forever if
    // the child ended without reporting. With it closed that read returns 0 and held_ becomes
    // false.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char locked = '0';
    held_ = read(ready[0], &locked, 1) == 1 && locked == '1';
    close(ready[0]);
  }
  ~LockHolder() {
    // Closing the pipe ends the child's read, and only then can the child exit, so this must come
    // before the wait; the other way round both processes would wait for each other. Waiting also
    // ensures that the lock is free before the test goes on.
    if (release_ >= 0) close(release_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(GameSettingsFile, SaveIsRefusedWhileAnotherLauncherHoldsTheLock) {
  const std::string original = R"({"volume":0.5})";
  store(original);
  {
    // The inner block ends the holder's life before the second save, which would otherwise be
    // refused as well.
    LockHolder other(lock_file());
    ASSERT_TRUE(other.held());
    auto saved = game_settings::save(settings(), {{"volume", 0.6}}, {{"volume", 0.5}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Another launcher is saving game settings.");
    EXPECT_EQ(stored(), original);
  }
  // Once the other launcher is done, the lock file is still there and the save goes through.
  EXPECT_TRUE(fs::exists(lock_file()));
  auto saved = game_settings::save(settings(), {{"volume", 0.6}}, {{"volume", 0.5}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(stored(), R"({"volume":0.6})");
  EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(GameSettingsFile, LockIsReleasedAfterAFailedSave) {
  store("{}");
  // The save fails on the unknown member, after which another process must be able to take the
  // lock at once. If the failed save still held it, the child would report 0 and the next
  // expectation would fail.
  ASSERT_FALSE(game_settings::save(settings(), {{"nonsense", 1}}, Json::object()).ok());
  LockHolder other(lock_file());
  EXPECT_TRUE(other.held());
}

// ---- commands -------------------------------------------------------------------------------

class GameSettingsCommands : public GameSettingsFile {
 protected:
  // LOCALAPPDATA is looked up first, so setting it is enough whatever the other variables hold.
  // The scratch folder belongs to the base class and therefore exists before this runs; it is also
  // destroyed after the environment has been restored.
  GameSettingsCommands() { env_.set("LOCALAPPDATA", folder_.path().string()); }

  ScopedEnv env_;
  desktop_state::Backend backend_{folder_.path() / "data", desktop_state::Data{}};
};

TEST_F(GameSettingsCommands, ReadGivesTheViewOfTheFileTheEnvironmentNames) {
  store(R"({"volume":0.25})");
  auto view = commands::read_game_settings();
  ASSERT_TRUE(view.ok()) << view.error();
  EXPECT_EQ(view->at("volume"), 0.25);
  store("[]");
  auto invalid = commands::read_game_settings();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "The game settings file contains invalid JSON.");
  EXPECT_FALSE(backend_.busy);
}

TEST_F(GameSettingsCommands, SaveTakesBusyAndAlwaysGivesItBack) {
  store(R"({"volume":0.25})");
  auto saved = commands::save_game_settings({{"volume", 0.5}}, {{"volume", 0.25}}, backend_);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->at("volume"), 0.5);
  EXPECT_EQ(stored(), R"({"volume":0.5})");
  EXPECT_FALSE(backend_.busy);

  // Fails on the range rule, inside the save itself, so the busy flag has already been taken and
  // must be given back on the error path too.
  auto refused = commands::save_game_settings({{"volume", 2}}, {{"volume", 0.5}}, backend_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "A game setting has an invalid value.");
  EXPECT_FALSE(backend_.busy);

  // Set on top of the fixture's own environment and destroyed before it, so LOCALAPPDATA first
  // returns to the scratch folder and then to its value from before the test. With all three unset
  // the command fails before it has a file to save, and busy must be clear then as well.
  ScopedEnv nowhere;
  nowhere.set("LOCALAPPDATA", std::nullopt);
  nowhere.set("XDG_CONFIG_HOME", std::nullopt);
  nowhere.set("HOME", std::nullopt);
  auto unlocated = commands::save_game_settings({{"volume", 0.6}}, {{"volume", 0.5}}, backend_);
  ASSERT_FALSE(unlocated.ok());
  EXPECT_EQ(unlocated.error(), "Could not locate the game's settings folder.");
  EXPECT_FALSE(backend_.busy);
}

TEST_F(GameSettingsCommands, SaveIsRefusedByTheOperationGuard) {
  store(R"({"volume":0.25})");
  struct Case {
    bool running;
    bool busy;
    std::string error;
  };
  // The running game is checked before the busy flag, as the case with both set shows by getting
  // the sentence about the game. The change and the expected value would be accepted otherwise, so
  // only the guard can cause the refusal.
  const std::vector<Case> cases = {
      {true, false, "Close the game before updating or verifying files."},
      {true, true, "Close the game before updating or verifying files."},
      {false, true, "Another operation is in progress."},
  };
  for (const auto& c : cases) {
    backend_.running = c.running;
    backend_.busy = c.busy;
    auto saved = commands::save_game_settings({{"volume", 0.5}}, {{"volume", 0.25}}, backend_);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    // Compared with the value set before the call, not with false: clearing the flag here would
    // end the claim of the operation that is still in progress.
    EXPECT_EQ(backend_.busy, c.busy);  // a refused save leaves the flag to its holder
    EXPECT_EQ(stored(), R"({"volume":0.25})");
  }
}

}  // namespace
