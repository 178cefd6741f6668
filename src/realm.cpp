/*
 * Maps the two realms to their fixed names and paths, loads and saves the stored choice, and keeps
 * the state of health probes per realm. Reading a realm from JSON goes through read_json_form,
 * whether the caller gets a Result, an exception or an optional. A probe starts in begin_check or
 * force_check, which hand out a generation number; the caller gives that number back to complete,
 * and snapshot turns the stored entries into views.
 */
#include "realm.hpp"

#include <string>

#include "platform/files.hpp"
#include "storage.hpp"

namespace realm {

namespace {

constexpr std::string_view kTessivarId = "tessivar";
constexpr std::string_view kPtrId = "ptr";

// The match is exact and case-sensitive, so "PTR" gives nothing.
std::optional<Realm> realm_named(std::string_view text) {
  if (text == kTessivarId) return Realm::Tessivar;
  if (text == kPtrId) return Realm::Ptr;
  return std::nullopt;
}

std::string unknown_variant(const std::string& text) {
  return "unknown variant `" + text + "`, expected `tessivar` or `ptr`";
}

template <class Json>
std::string type_name_of(const Json& value) {
  // This test is also true for unsigned numbers, so 5 and -5 both give "integer". A string has no
  // branch of its own and ends as "value".
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "floating point";
  if (value.is_boolean()) return "boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return "value";
}

template <class Json>
Result<Realm> read_json_form(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.template get_ref<const std::string&>();
    if (auto found = realm_named(text)) return *found;
    return fail(unknown_variant(text));
  }
  // The one-key object form of a data-less enumeration value: {"ptr":null}.
  if (value.is_object() && value.size() == 1) {
    const auto member = value.begin();
    // The key is judged before the value: {"x":1} reports an unknown variant, {"ptr":1} reports
    // "invalid type: integer, expected unit".
    auto found = realm_named(member.key());
    if (!found) return fail(unknown_variant(member.key()));
    if (!member.value().is_null())
      return fail("invalid type: " + type_name_of(member.value()) + ", expected unit");
    return *found;
  }
  // An empty object or one with two keys also ends here, as "invalid type: map, expected enum
  // Realm".
  return fail("invalid type: " + type_name_of(value) + ", expected enum Realm");
}

template <class Json>
void throw_unless_realm(const Json& in, Realm& out) {
  auto read = read_json_form(in);
  // Throwing is how a from_json adapter reports failure to get<>. The realm passed in keeps its
  // old value then.
  if (!read)
    throw nlohmann::json::type_error::create(302, read.error(), static_cast<const nlohmann::json*>(nullptr));
  out = *read;
}

constexpr std::size_t kRealmFileLimit = 128;

// Parses exactly one JSON realm value. nlohmann merges repeated keys, so a second key of the
// one-key object form is refused here before the general reader sees the value.
std::optional<Realm> parse_realm_file(const std::string& bytes) {
  int top_level_keys = 0;
  auto count_keys = [&top_level_keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // Keys of the outermost object arrive at depth 1. {"ptr":null,"ptr":null} counts 2 here,
    // although the merged value has one key and would pass read_json_form.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) ++top_level_keys;
    return true;
  };
  const std::optional<nlohmann::json> value = storage::parse_whole(bytes, count_keys);
  // The count is complete only after the parse, so it is tested here and not earlier.
  if (!value || top_level_keys > 1) return std::nullopt;
  auto read = read_json_form(*value);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace

std::string_view id(Realm realm) {
  return realm == Realm::Ptr ? kPtrId : kTessivarId;
}

std::string_view service_id(Realm realm) {
  return realm == Realm::Ptr ? "ryvo-ptr" : "ryvo-engineering";
}

std::string_view base_path(Realm realm) {
  return realm == Realm::Ptr ? "/ryvo/ptr" : "/ryvo";
}

std::filesystem::path game_root(Realm realm, const std::filesystem::path& root) {
  // Tessivar uses the root itself, so the PTR folder lies inside Tessivar's.
  if (realm == Realm::Ptr) return root / "realms/ptr";
  return root;
}

Result<Realm> realm_from_json(const nlohmann::json& value) {
  return read_json_form(value);
}
Result<Realm> realm_from_json(const nlohmann::ordered_json& value) {
  return read_json_form(value);
}

void to_json(nlohmann::json& out, Realm realm) {
  out = std::string(id(realm));
}
void to_json(nlohmann::ordered_json& out, Realm realm) {
  out = std::string(id(realm));
}
void from_json(const nlohmann::json& in, Realm& realm) {
  throw_unless_realm(in, realm);
}
void from_json(const nlohmann::ordered_json& in, Realm& realm) {
  throw_unless_realm(in, realm);
}

Result<Realm> read_realm(const std::filesystem::path& data_folder) {
  const std::filesystem::path path = data_folder / "selected-realm.json";
  // Only a path whose metadata cannot be read at all means "no choice stored".
  if (platform::files::metadata_follow(path).error != 0) return Realm::Tessivar;
  const auto file = platform::files::read_small_file(path, kRealmFileLimit);
  // More than 128 bytes is reported as a bad choice, not as a failed read.
  if (file.status == platform::files::SmallRead::too_large) return fail("Invalid selected realm.");
  if (file.status != platform::files::SmallRead::ok) return fail("Cannot read selected realm.");
  auto realm = parse_realm_file(file.bytes);
  if (!realm) return fail("Invalid selected realm.");
  return *realm;
}

Result<void> save_realm(const std::filesystem::path& data_folder, Realm realm) {
  return storage::write_json(data_folder / "selected-realm.json", realm);
}

// A returned number must be handed to complete even when the probe fails. Otherwise in_flight
// stays set and this method keeps giving nothing for the realm.
std::optional<std::uint64_t> RealmHealthCache::begin_check(Realm realm) {
  auto found = entries.find(realm);
  if (found != entries.end() && found->second.in_flight) return std::nullopt;
  return force_check(realm);
}

std::uint64_t RealmHealthCache::force_check(Realm realm) {
  HealthEntry& entry = entries[realm];
  // A new entry starts at 0, so the first probe gets 1. Raising the number is what makes an older
  // probe stale: with 3 running, a forced probe gets 4, and complete with 3 then changes nothing,
  // leaving in_flight set until 4 reports.
  entry.generation += 1;
  entry.in_flight = true;
  return entry.generation;
}

void RealmHealthCache::complete(Realm realm, std::uint64_t generation, const Result<http::Health>& outcome,
                                Clock::time_point now) {
  // For a realm not probed yet this creates an entry with generation 0, which a passed 0 would
  // match without the separate test below.
  HealthEntry& entry = entries[realm];
  // A newer probe was started, so this one is stale; generation 0 is never handed out.
  if (generation == 0 || entry.generation != generation) return;
  entry.in_flight = false;
  if (outcome.ok()) {
    entry.last = std::make_pair(now, outcome.value());
  } else {
    // A failed probe drops the earlier success, even one still within the freshness window.
    entry.last.reset();
  }
}

std::map<Realm, RealmHealthView> RealmHealthCache::snapshot(Clock::time_point now) const {
  std::map<Realm, RealmHealthView> views;
  for (Realm realm : all_realms) {
    RealmHealthView view;
    auto found = entries.find(realm);
    if (found != entries.end()) {
      view.checking = found->second.in_flight;
      const auto& last = found->second.last;
      // The cast drops fractions of a second: 44.9 s counts as 44 and is shown, 45.0 s is not.
      if (last && std::chrono::duration_cast<std::chrono::seconds>(now - last->first) < health_freshness) {
        view.health = last->second;
      }
    }
    // Added outside the test above, so a realm without an entry still gets a view: not checking,
    // no health.
    views.emplace(realm, view);
  }
  return views;
}

nlohmann::ordered_json view_json(const RealmHealthView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["checking"] = view.checking;
  out["health"] = view.health ? http::health_json(*view.health) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json views_json(const std::map<Realm, RealmHealthView>& views) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (Realm realm : all_realms) {
    auto found = views.find(realm);
    // A realm missing from the map is written as {"checking":false,"health":null}, which keeps
    // both keys present.
    out[std::string(id(realm))] = view_json(found == views.end() ? RealmHealthView{} : found->second);
  }
  return out;
}

}  // namespace realm
