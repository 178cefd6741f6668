/*
 * Builds a three-line health report for one realm in two stages: a brief read of the shared state
 * copies out the realm and its game root, then the blocking checks work from that copy alone. Each
 * check turns its own failure into a line with the error text, so one failing service never hides
 * the others. The finished lines are then turned into JSON for the reply.
 */
#include "main/diagnostics_commands.hpp"

#include "http_services.hpp"
#include "installation.hpp"
#include "release.hpp"

namespace commands {
namespace {

constexpr const char* separator = " \u00B7 ";

// A failed probe shows its error text, while a service that answers but is not online is also not
// ok, yet still shows its time, as in "Unavailable · 42 ms".
Diagnostic realm_line(realm::Realm realm) {
  const auto health = http::health_for(realm);
  if (!health) return {.name = "Realm", .ok = false, .detail = health.error()};
  const std::string state = health->online ? "Online" : "Unavailable";
  return {.name = "Realm",
          .ok = health->online,
          .detail = state + separator + std::to_string(health->response_ms) + " ms"};
}

Diagnostic update_service_line(realm::Realm realm) {
  const auto latest = http::latest_for(realm);
  if (!latest) return {.name = "Update service", .ok = false, .detail = latest.error()};
  return {.name = "Update service",
          .ok = true,
          .detail = "Build " + std::to_string(latest->sequence) + separator + "protocol " +
                    std::to_string(latest->protocol)};
}

Diagnostic installation_line(const std::filesystem::path& game_root) {
  const auto installed = installation::read_installed(game_root);
  if (!installed) return {.name = "Installation", .ok = false, .detail = installed.error()};
  // Reading succeeded but found no build: an outer success holding an empty value, unlike the read
  // error above.
  if (!*installed) return {.name = "Installation", .ok = false, .detail = "Game not installed"};
  return {.name = "Installation",
          .ok = true,
          .detail = "Build " + std::to_string((*installed)->sequence) +
                    " detected. Use Verify game files for an integrity check."};
}

}  // namespace

DiagnosticsTarget diagnostics_target(desktop_state::Backend& backend) {
  DiagnosticsTarget target;
  target.game_root = backend.game_root();
  auto data = backend.data();
  target.realm = data->selected_realm;
  return target;
}

std::vector<Diagnostic> run_diagnostics(const DiagnosticsTarget& target) {
  std::vector<Diagnostic> lines;
  lines.push_back(realm_line(target.realm));
  lines.push_back(update_service_line(target.realm));
  lines.push_back(installation_line(target.game_root));
  return lines;
}

nlohmann::ordered_json diagnostics_json(const std::vector<Diagnostic>& lines) {
  // Made an array explicitly, so an empty report gives [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& line : lines) {
    out.push_back({{"name", line.name}, {"ok", line.ok}, {"detail", line.detail}});
  }
  return out;
}

}  // namespace commands
