#pragma once
// The game's two realms, the live realm Tessivar and the public test realm PTR, with the constants
// attached to each; the file that remembers the user's choice; and the per-realm health cache that
// lets overlapping health probes store only the newest result.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http_services.hpp"
#include "result.hpp"

namespace realm {

// Declared in sort order: Tessivar sorts before PTR everywhere realms are ordered.
enum class Realm : std::uint8_t { Tessivar, Ptr };

inline constexpr std::array<Realm, 2> all_realms{Realm::Tessivar, Realm::Ptr};

// "tessivar" or "ptr": the realm's JSON form and its key in realm-keyed objects.
std::string_view id(Realm realm);
// The identity a realm's health reply names: "ryvo-engineering" or "ryvo-ptr".
std::string_view service_id(Realm realm);
// URL path prefix on the launcher service host: "/ryvo" or "/ryvo/ptr".
std::string_view base_path(Realm realm);
// The realm's folder under a root: the root itself, or root joined with "realms/ptr".
std::filesystem::path game_root(Realm realm, const std::filesystem::path& root);

// Reads a realm from its JSON form: the identifier string, or the one-key object whose key is an
// identifier and whose value is null ({"ptr":null}). The failure text names what was wrong.
Result<Realm> realm_from_json(const nlohmann::json& value);
Result<Realm> realm_from_json(const nlohmann::ordered_json& value);

// nlohmann adapters: writing gives the identifier string; reading throws
// nlohmann::json::type_error with the text of `realm_from_json` (callers catch around get<>).
void to_json(nlohmann::json& out, Realm realm);
void to_json(nlohmann::ordered_json& out, Realm realm);
void from_json(const nlohmann::json& in, Realm& realm);
void from_json(const nlohmann::ordered_json& in, Realm& realm);

// The stored choice in `selected-realm.json` of the data folder; Tessivar when there is no file.
Result<Realm> read_realm(const std::filesystem::path& data_folder);
// Writes the choice atomically to `selected-realm.json` of the data folder.
Result<void> save_realm(const std::filesystem::path& data_folder, Realm realm);

using Clock = std::chrono::steady_clock;

struct HealthEntry {
  std::optional<std::pair<Clock::time_point, http::Health>> last;  // last accepted success
  std::uint64_t generation = 0;  // the most recently started probe; handed-out values start at 1
  bool in_flight = false;
};

// One realm's health as the page sees it.
struct RealmHealthView {
  bool checking = false;
  std::optional<http::Health> health;
};

// A stored result counts while fewer than this many whole seconds have passed since it was stored.
inline constexpr std::chrono::seconds health_freshness{45};

// Per-realm probe bookkeeping. Used only under the shared state's mutex; never blocks.
struct RealmHealthCache {
  std::map<Realm, HealthEntry> entries;

  // Starts a probe unless one of that realm is running; absent when one is.
  std::optional<std::uint64_t> begin_check(Realm realm);
  // Starts a probe whatever runs; an older probe of the realm becomes stale.
  std::uint64_t force_check(Realm realm);
  // Stores the outcome of the probe with this generation, unless a newer probe was started since.
  void complete(Realm realm, std::uint64_t generation, const Result<http::Health>& outcome,
                Clock::time_point now = Clock::now());
  // Both realms' views, Tessivar first; a result older than the freshness window is left out.
  std::map<Realm, RealmHealthView> snapshot(Clock::time_point now = Clock::now()) const;
};

// {"checking":…,"health":…} in that order.
nlohmann::ordered_json view_json(const RealmHealthView& view);
// {"tessivar":view,"ptr":view}, both keys always present, Tessivar first.
nlohmann::ordered_json views_json(const std::map<Realm, RealmHealthView>& views);

}  // namespace realm
