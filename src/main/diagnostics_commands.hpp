#pragma once
// A one-shot, read-only report on the selected realm: its health service, its release feed and
// the build installed in its game root. Changes nothing and takes no part in `busy`.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_state.hpp"
#include "realm.hpp"

namespace commands {

struct Diagnostic {
  std::string name;  // "Realm", "Update service" or "Installation"
  bool ok = false;
  std::string detail;
};

// What the report looks at, read from the shared state before the blocking work starts.
struct DiagnosticsTarget {
  realm::Realm realm = realm::Realm::Tessivar;
  std::filesystem::path game_root;
};

DiagnosticsTarget diagnostics_target(desktop_state::Backend& backend);

// The three checks, one after the other, each whatever the earlier ones found. Blocks.
std::vector<Diagnostic> run_diagnostics(const DiagnosticsTarget& target);

// [{"name":…,"ok":…,"detail":…}, …] with the keys in that order.
nlohmann::ordered_json diagnostics_json(const std::vector<Diagnostic>& lines);

}  // namespace commands
