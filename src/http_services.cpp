/*
 * Fetches a realm's health and its current release as JSON and turns them into checked values.
 * Both go through get_bounded, which makes one GET with a fixed time-out and a size limit and
 * gives failed steps their own sentences. The callers then parse the body and refuse one that
 * names another realm than the one asked for. Every call builds its own client, so no connection
 * is shared.
 */
#include "http_services.hpp"

#include <chrono>
#include <string>

#include "config.hpp"
#include "http.hpp"
#include "realm.hpp"
#include "release.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace http {

namespace {

// Set as the request's time-out, so it covers connecting, the head and the whole body together.
constexpr std::chrono::milliseconds kServiceReadTimeout{12'000};

// A JSON integer written without sign, fraction or exponent that fits in 64 bits; anything else
// (nlohmann keeps exactly those as unsigned numbers) counts as absent.
std::optional<std::uint64_t> plain_count(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Strict on type: a missing key, the number 1 and the string "true" all count as false.
bool is_true(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool names_service(const nlohmann::json& body, realm::Realm realm) {
  if (!body.is_object()) return false;
  auto found = body.find("realm");
  return found != body.end() && found->is_string() &&
         found->get_ref<const std::string&>() == realm::service_id(realm);
}

}  // namespace

// The ordered type keeps the keys in the order written here. Unknown counts become null, so all
// four keys are present either way.
nlohmann::ordered_json health_json(const Health& health) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["online"] = health.online;
  out["protocol"] =
      health.protocol ? nlohmann::ordered_json(*health.protocol) : nlohmann::ordered_json(nullptr);
  out["players"] = health.players ? nlohmann::ordered_json(*health.players) : nlohmann::ordered_json(nullptr);
  out["responseMs"] = health.response_ms;
  return out;
}

// nlohmann finds this by argument lookup, which lets a Health be assigned straight into an
// ordered_json value.
void to_json(nlohmann::ordered_json& out, const Health& health) {
  out = health_json(health);
}

Result<std::string> get_bounded(std::string_view path, std::uint64_t limit) {
  auto client = http();
  if (!client) return client.failure();
  Request request;
  request.method = Method::Get;
  request.url = config::settings().service_origin + std::string(path);
  request.timeout = kServiceReadTimeout;
  auto reply = client->send(request);
  if (!reply) return fail("Cannot reach Quorvanta services.");
  // Redirects are not followed, so a 3xx reply ends here as well.
  if (reply->status < 200 || reply->status > 299)
    return fail("Quorvanta service is temporarily unavailable.");
  // The extra byte tells a full body from an oversized one: with a limit of 100, a body of 100
  // bytes passes and a longer one yields 101 and is refused.
  auto body = reply->read_up_to(static_cast<std::size_t>(limit) + 1);
  if (!body) return fail(std::string(validation::file_access_message));
  if (body->size() > limit) return fail("Service response exceeds limit.");
  return std::move(body).value();
}

Result<Health> health_for(realm::Realm realm) {
  // Taken before the client is built, so response_ms includes connecting, reading and parsing.
  const auto started = std::chrono::steady_clock::now();
  auto body = get_bounded(std::string(realm::base_path(realm)) + "/v1/health", health_limit);
  if (!body) return body.failure();
  auto value = storage::parse_whole(*body);
  if (!value) return fail("Invalid realm response.");
  if (!names_service(*value, realm)) return fail("Realm service identity does not match selection.");
  if (!is_true(*value, "ok")) return fail("Realm is unavailable.");

  const bool authority = is_true(*value, "authority_available");
  const auto protocol = plain_count(*value, "protocol");
  const auto players = plain_count(*value, "players_online");
  const auto elapsed = std::chrono::steady_clock::now() - started;

  Health health;
  health.response_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The range is checked before the cast, which would otherwise wrap: 4294967297 would become 1. A
  // value outside it, 0 included, leaves the protocol unset.
  if (protocol && *protocol >= 1 && *protocol <= 0xFFFFFFFFu)
    health.protocol = static_cast<std::uint32_t>(*protocol);
  // The player count is used only when the authority is available, and 65535 is the highest
  // accepted.
  if (authority && players && *players < 65536) health.players = static_cast<std::uint32_t>(*players);
  // A count of 0 players still counts as known. Without the authority the call succeeds but
  // reports offline.
  health.online = health.protocol.has_value() && health.players.has_value();
  return health;
}

Result<release::Release> latest_for(realm::Realm realm) {
  auto body =
      get_bounded(std::string(realm::base_path(realm)) + "/releases/current.json", release_feed_limit);
  if (!body) return body.failure();
  auto release = release::Release::parse_for_platform(*body, "Windows");
  if (!release) return release.failure();
  if (release->realm != realm) return fail("Update feed belongs to another realm.");
  return std::move(release).value();
}

}  // namespace http
