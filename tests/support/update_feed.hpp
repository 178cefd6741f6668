#pragma once
// Launcher update feeds for tests: a fresh signing key, signed packages, and the feed and package
// served by the fake service host. Only for tests that link the test signing library
// (qv_minisign_test).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "fake_service.hpp"
#include "platform/self_update.hpp"
#include "self_update.hpp"
#include "signer.hpp"

namespace update_feed {

inline constexpr std::string_view package_path = "/ryvo/website/launcher/packages/quorvanta-launcher";
inline constexpr std::string_view new_package = "#!/bin/sh\necho 'the newer launcher'\n";

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The trusted comment minisign writes, with the version field the launcher requires.
inline std::string comment_naming(std::string_view version) {
  return "timestamp:1766300000\tfile:quorvanta-launcher\tversion:" + std::string(version);
}

struct Publisher {
  fake::ServiceHost& host;
  minisign_test::KeyPair keys = minisign_test::generate();

  // The host's settings, trusting this publisher's key.
  config::Settings settings() const {
    auto settings = host.settings();
    settings.update_pubkey = minisign_test::public_key_setting(keys);
    return settings;
  }

  std::string package_url() const { return host.origin() + std::string(package_path); }

  // The feed's "signature" text for `package`; by default its trusted comment names `version`.
  std::string signature(std::string_view package, std::string_view version,
                        minisign_test::SignOptions options = {}) const {
    if (options.trusted_comment.empty()) options.trusted_comment = comment_naming(version);
    return minisign_test::base64(minisign_test::signature_file(keys, bytes_of(package), options));
  }

  static nlohmann::json feed(std::string_view version, const std::string& url, const std::string& signature,
                             std::optional<std::uint64_t> bytes = std::nullopt) {
    nlohmann::json entry{{"url", url}, {"signature", signature}};
    if (bytes) entry["bytes"] = *bytes;
    return {{"version", version},
            {"notes", "Faster start-up."},
            {"pub_date", "2026-12-21T12:00:00Z"},
            {"platforms", {{std::string(platform::self_update::platform_key()), entry}}}};
  }

  void serve_feed(const nlohmann::json& feed) const {
    host.route("GET", std::string(self_update::feed_path), fake::Reply{.body = feed.dump()});
  }
  void serve_feed(fake::Reply reply) const {
    host.route("GET", std::string(self_update::feed_path), std::move(reply));
  }
  void serve_package(fake::Reply reply) const {
    host.route("GET", std::string(package_path), std::move(reply));
  }

  // A correctly signed offer of `version`: the feed and the package.
  void offer(std::string_view version, std::string_view package = new_package,
             std::optional<std::uint64_t> bytes = std::nullopt) const {
    serve_feed(feed(version, package_url(), signature(package, version), bytes));
    serve_package(fake::Reply{.body = std::string(package), .content_type = "application/octet-stream"});
  }
};

}  // namespace update_feed
