#pragma once
// Service checks of a realm (release feed and health), the background probe of the other realm,
// and the realm switch. Results are stored only while their realm is still the selected one.

#include <cstdint>
#include <memory>

#include "desktop_state.hpp"
#include "realm.hpp"
#include "result.hpp"

namespace commands {

// Checks the realm's release feed and health, starting a background probe of the other realm
// unless one is in flight. Stores the outcome while the realm is still selected and then returns
// its failure sentence; a check of a realm the user has left meanwhile succeeds.
Result<void> check_services(const std::shared_ptr<desktop_state::Backend>& backend, realm::Realm realm);

// Probes the realm's health and hands the result to the health cache under its generation.
void probe_health(const std::shared_ptr<desktop_state::Backend>& backend, realm::Realm realm,
                  std::uint64_t generation);

// The blocking work of `refresh`: a service check of the selected realm.
Result<void> refresh(const std::shared_ptr<desktop_state::Backend>& backend);

// The blocking work of `select_realm`, run while the caller holds `busy` and after it recorded
// the realm it switches to: reads the new realm's build record, saves the choice, resets the
// realm's fields, checks the new realm and ends the operation through `Backend::finish`.
Result<void> switch_realm(const std::shared_ptr<desktop_state::Backend>& backend, realm::Realm target);

}  // namespace commands
