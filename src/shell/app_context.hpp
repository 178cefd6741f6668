#pragma once
// Everything the shell needs to know about this application, compiled in and built once at
// start: identity, the one window, the page's content policy, the update facility's settings,
// the page files, the permission authority and the scripts the shell injects into the page.

#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"

namespace app_context {

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the start document in the page assets
  std::string title;
  int width = 0, height = 0;          // inner size at creation, logical pixels
  int min_width = 0, min_height = 0;  // no maximum
  bool decorations = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focused = true, maximized = false, fullscreen = false, always_on_top = false;
  bool skip_taskbar = false, transparent = false;
  Colour background;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string windows_install_mode;
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors, description;
  std::string package_name;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;  // the base policy; the page's hash sources are added when served
  bool asset_protocol = false;
  bool isolation_layer = false;
  bool global_page_api = true;
  UpdaterSettings updater;
  std::string development_url;  // development builds only; the product never loads it
};

struct AppContext {
  Configuration config;
  page_assets::AssetSet assets;
  PackageInfo package;
  permissions::Authority permissions;
  std::vector<std::string> injected_scripts;  // in injection order
};

// Parses "major.minor.patch".
Result<Version> parse_version(const std::string& text);

// The page's policy template with the service origin filled in and the script-hash placeholder
// removed (the hash sources are added per document when the page is served).
std::string resolve_policy(std::string_view policy_template, const std::string& service_origin);

Result<AppContext> build_app_context(const page_assets::AssetSet& assets);

}  // namespace app_context
