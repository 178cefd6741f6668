#pragma once
// The launcher's compiled-in settings: service host, identity, community link, update key and the
// trusted TLS roots. They are fixed at build time; nothing here is read from files or the environment.

#include <string>

namespace config {

struct Settings {
  std::string service_origin;  // "https://host[:port]", no trailing slash
  std::string app_id;          // reverse-domain application identifier
  std::string community_url;   // absolute HTTPS address of the community invite
  std::string update_pubkey;   // minisign public key of the launcher update feed
  std::string tls_roots_pem;   // PEM bundle that HTTPS servers are verified against
  std::string version;         // the launcher's own version
};

// The values the build was configured with.
const Settings& compiled_settings();

// The settings in force: the compiled ones unless a test replaced them.
const Settings& settings();

// Test seam: replaces the settings for the whole process. Call before any thread reads them.
void replace_settings_for_tests(Settings replacement);

}  // namespace config
