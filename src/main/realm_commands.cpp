#include "main/realm_commands.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "http_services.hpp"
#include "installation.hpp"
#include "release.hpp"

namespace commands {
namespace {

using desktop_state::Backend;

realm::Realm other_realm(realm::Realm realm) {
  return realm == realm::Realm::Tessivar ? realm::Realm::Ptr : realm::Realm::Tessivar;
}

// The one sentence a check reports, in the order in which the failures win.
std::optional<std::string> check_failure(const Result<release::Release>& latest,
                                         const Result<http::Health>& health) {
  if (!latest) return "Update service unavailable. Check your connection and retry.";
  if (!health || !health->online) return "Realm service unavailable. Check your connection and retry.";
  if (!health->protocol || *health->protocol != latest->protocol) {
    return "Realm is updating. Check for updates and try again shortly.";
  }
  return std::nullopt;
}

// Starts the background probe on a detached thread that keeps the Backend alive until it ends.
void start_background_probe(const std::shared_ptr<Backend>& backend, realm::Realm realm,
                            std::uint64_t generation) {
  try {
    std::thread([backend, realm, generation] { probe_health(backend, realm, generation); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the probe cannot run; close its generation so the realm is not shown as
    // checking for ever.
    auto data = backend->data();
    data->health_cache.complete(realm, generation, fail("Realm service unavailable."), backend->clock());
  }
}

}  // namespace

void probe_health(const std::shared_ptr<Backend>& backend, realm::Realm realm, std::uint64_t generation) {
  Result<http::Health> outcome = fail("Realm service unavailable.");
  try {
    outcome = http::health_for(realm);
  } catch (...) {
    // A probe that could not finish counts as a failed one.
  }
  const auto now = backend->clock();
  auto data = backend->data();
  data->health_cache.complete(realm, generation, outcome, now);
}

Result<void> check_services(const std::shared_ptr<Backend>& backend, realm::Realm realm) {
  std::optional<std::uint64_t> background;
  std::uint64_t generation = 0;
  {
    auto data = backend->data();
    background = data->health_cache.begin_check(other_realm(realm));
    generation = data->health_cache.force_check(realm);
  }
  if (background) start_background_probe(backend, other_realm(realm), *background);

  const Result<release::Release> latest = http::latest_for(realm);
  const Result<http::Health> health = http::health_for(realm);
  const std::optional<std::string> failure = check_failure(latest, health);

  const auto now = backend->clock();
  auto data = backend->data();
  data->health_cache.complete(realm, generation, health, now);
  if (data->selected_realm != realm) return {};
  data->health_checked_at = now;
  data->health = health ? std::optional<http::Health>(*health) : std::nullopt;
  if (latest) data->latest = *latest;
  data->service_notice = failure;
  if (failure) return fail(*failure);
  return {};
}

Result<void> refresh(const std::shared_ptr<Backend>& backend) {
  realm::Realm selected = realm::Realm::Tessivar;
  {
    auto data = backend->data();
    selected = data->selected_realm;
  }
  return check_services(backend, selected);
}

namespace {

// Steps 1 to 4 of the switch; the caller ends the operation with the result.
Result<void> switch_and_check(const std::shared_ptr<Backend>& backend, realm::Realm target) {
  std::filesystem::path root;
  {
    auto data = backend->data();
    root = data->locations.game_root(target, backend->base_dir);
  }
  auto installed = installation::read_installed(root);
  if (!installed) return installed.failure();
  if (auto saved = realm::save_realm(backend->base_dir, target); !saved) return saved.failure();
  {
    auto data = backend->data();
    data->selected_realm = target;
    data->installed = std::move(*installed);
    data->latest.reset();
    data->health.reset();
    data->health_checked_at.reset();
    data->service_notice.reset();
    data->detail.clear();
  }
  return check_services(backend, target);
}

}  // namespace

Result<void> switch_realm(const std::shared_ptr<Backend>& backend, realm::Realm target) {
  try {
    Result<void> result = switch_and_check(backend, target);
    backend->finish(result ? std::nullopt : std::optional<std::string>(result.error()));
    return result;
  } catch (...) {
    // The switch could not complete; the operation must still end and give `busy` back.
    backend->finish("Realm selection failed.");
    throw;
  }
}

}  // namespace commands
