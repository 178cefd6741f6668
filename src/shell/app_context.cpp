/*
 * Assembles the AppContext the shell starts from, out of compiled-in constants and
 * config::settings(). build_app_context drives the rest: it parses the version and looks up the
 * start page in the given assets, and a failure of either ends it before anything is assembled.
 * The window, updater and policy parts come from small helpers that keep no state.
 */
#include "shell/app_context.hpp"

#include <charconv>

#include "config.hpp"
#include "shell/page_scripts.hpp"

namespace app_context {

namespace {

constexpr std::string_view kProductName = "Quorvanta Launcher";
// Must stay three plain numbers: parse_version accepts nothing else, so a text such as "0.1.27-rc"
// would make build_app_context fail.
constexpr std::string_view kVersion = "0.1.27";
constexpr std::string_view kWindowLabel = "main";
constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

// Placeholders of the page's policy file.
constexpr std::string_view kOriginPlaceholder = "{{SERVICE_ORIGIN}}";
constexpr std::string_view kHashPlaceholder = "{{SCRIPT_HASH}}";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty, or the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

WindowConfig main_window() {
  return WindowConfig{.label = std::string(kWindowLabel),
                      .page = "/index.html",
                      .title = "Quorvanta",
                      .width = 1220,
                      .height = 820,
                      .min_width = 760,
                      .min_height = 600,
                      .decorations = false,
                      .background = Colour{12, 17, 23, 255}};
}

UpdaterSettings updater_settings(const config::Settings& settings) {
  // The path begins with a slash, so the origin has to come without a trailing one.
  return UpdaterSettings{.endpoints = {settings.service_origin + "/ryvo/website/launcher/v2/latest.json"},
                         .pubkey = settings.update_pubkey,
                         .require_signed_version = true,
                         .windows_install_mode = "quiet"};
}

bool parse_number(std::string_view text, unsigned& out) {
  // A lone "0" passes but "01" does not, so each number has one spelling.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both checks are needed: from_chars reports overflow as an error, but stops without one at the
  // first non-digit, as at the dot in "3.4".
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Version> parse_version(const std::string& text) {
  const auto first = text.find('.');
  const auto second = first == std::string::npos ? first : text.find('.', first + 1);
  Version version;
  const std::string_view view(text);
  // For "0.1.27" the dots are at 1 and 3, which gives "0", "1" and "27". A fourth part would stay
  // in the last piece and fail there.
  if (second == std::string::npos || !parse_number(view.substr(0, first), version.major) ||
      !parse_number(view.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(view.substr(second + 1), version.patch))
    return fail("The launcher's version \"" + text + "\" is not a valid version.");
  return version;
}

std::string resolve_policy(std::string_view policy_template, const std::string& service_origin) {
  std::string policy(policy_template);
  // The space before the placeholder goes with it, so "'self' {{SCRIPT_HASH}};" becomes "'self';".
  // The next pass catches a placeholder with no space before it.
  replace_all(policy, std::string(" ") + std::string(kHashPlaceholder), "");
  replace_all(policy, kHashPlaceholder, "");
  replace_all(policy, kOriginPlaceholder, service_origin);
  return policy;
}

Result<AppContext> build_app_context(const page_assets::AssetSet& assets) {
  const auto& settings = config::settings();
  auto version = parse_version(std::string(kVersion));
  if (!version) return version.failure();
  if (!page_assets::find(assets, main_window().page))
    return fail("The launcher page is missing from this build.");

  Configuration configuration{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = settings.app_id,
      .windows = {main_window()},
      .content_security_policy = resolve_policy(assets.policy_template, settings.service_origin),
      .updater = updater_settings(settings),
      .development_url = std::string(kDevelopmentUrl)};
  // The numbers in the package come from the same text as the configuration's version, so the two
  // agree.
  return AppContext{.config = std::move(configuration),
                    .assets = assets,
                    .package = PackageInfo{.name = std::string(kProductName),
                                           .version = *version,
                                           .package_name = "quorvanta-launcher"},
                    .permissions = permissions::launcher_authority(),
                    .injected_scripts = {page_scripts::shell_api(), page_scripts::updater_api()}};
}

}  // namespace app_context
