#pragma once
// Short commands behind the page's buttons and profile menu: open the game or log folder, open the
// community link, and read the signed-in pilot's portrait. None of them takes `busy`.

#include <optional>
#include <string>

#include "desktop_state.hpp"
#include "realm.hpp"
#include "result.hpp"

namespace commands {

// "install" opens the selected realm's game root, "logs" its session log folder.
Result<void> open_folder(desktop_state::Backend& backend, const std::string& folder);

// Opens the community invite link in the default browser.
Result<void> open_discord();

// The portrait of the signed-in pilot as a data URL, when `realm` is the selected realm and
// `username` is the signed-in pilot's name byte for byte; otherwise none.
std::optional<std::string> profile_portrait(desktop_state::Backend& backend, realm::Realm realm,
                                            const std::string& username);

}  // namespace commands
