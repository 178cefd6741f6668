#pragma once
// Reads of the small documents each realm publishes on the launcher service host: the health probe
// and the release feed, through one bounded GET (short time-out, status before body, byte cap).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace realm {
enum class Realm : std::uint8_t;
}
namespace release {
struct Release;
}

namespace http {

// The result of one successful health probe.
struct Health {
  bool online = false;                    // protocol and players both known
  std::optional<std::uint32_t> protocol;  // 1 to 4294967295 only
  std::optional<std::uint32_t> players;   // only while the realm's authority is available, < 65536
  std::uint64_t response_ms = 0;          // from the start of the probe until its reply was checked

  bool operator==(const Health&) const = default;
};

// {"online":…,"protocol":…,"players":…,"responseMs":…} in that order.
nlohmann::ordered_json health_json(const Health& health);
void to_json(nlohmann::ordered_json& out, const Health& health);

// Byte caps of the realm documents.
inline constexpr std::uint64_t health_limit = 4096;
inline constexpr std::uint64_t release_feed_limit = 65536;

// GET of the service host's base address followed by `path` (which begins with "/"), bounded to
// 12 seconds for the whole exchange; a non-2xx status fails before any body byte is read, and a
// body longer than `limit` bytes fails after reading at most limit + 1 bytes.
Result<std::string> get_bounded(std::string_view path, std::uint64_t limit);

// Probes the realm's "/v1/health" and checks that the reply is that realm's and says it is up.
Result<Health> health_for(realm::Realm realm);

// Fetches and checks the realm's release feed "/releases/current.json" (read for Windows).
Result<release::Release> latest_for(realm::Realm realm);

}  // namespace http
