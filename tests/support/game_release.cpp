/*
 * Builds a realm release on disk, registers the service host routes that hand it out, and writes
 * the shell scripts that act as the bridge program. `publish` writes the package first and reads
 * it back, so the digest and size in the feed describe the very file that is streamed, and it
 * finishes through `serve_health`. `serve_account` covers the sign-in side and does not depend on
 * a release. The scripts of `recording_bridge` report on their standard streams and are paced by
 * marker files, whose paths go through `shell_word` and `wait_for_file`.
 */
#include "game_release.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation.hpp"
#include "scratch_dir.hpp"
#include "wait_bound.hpp"
#include "zip_builder.hpp"

namespace game_release {

// Each byte gives two digits, high half first, so 0x0A becomes "0a" and a whole SHA-256 digest (32
// bytes) becomes 64 lower-case characters.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0x0F];
  }
  return text;
}

// Setting the route again replaces it, so a test can call this after `publish` to announce another
// protocol. The body names the realm by `service_id`, while the feed and the file names use `id`.
void serve_health(fake::ServiceHost& host, realm::Realm realm, std::uint32_t protocol) {
  const nlohmann::json body{{"realm", std::string(realm::service_id(realm))},
                            {"ok", true},
                            {"authority_available", true},
                            {"protocol", protocol},
                            {"players_online", 12}};
  host.route("GET", std::string(realm::base_path(realm)) + "/v1/health", fake::Reply{.body = body.dump()});
}

// Both routes give the same fixed reply without looking at the request. A test that cares which
// token was sent reads it from the host's recorded requests.
void serve_account(fake::ServiceHost& host, const std::string& token, const std::string& username) {
  const std::string body = nlohmann::json{{"token", token}, {"account", {{"username", username}}}}.dump();
  host.route("GET", "/v1/me", fake::Reply{.body = body});
  host.route("POST", "/v1/login", fake::Reply{.body = body});
}

// The routes hold only the paths of the package and the bridge, so `folder` has to outlive their
// use. Realm and sequence are part of the file names: several releases can share one folder, but
// publishing the same pair again writes to the same files.
Published publish(fake::ServiceHost& host, const std::filesystem::path& folder, const Options& options) {
  Published published{.realm = options.realm, .sequence = options.sequence, .protocol = options.protocol};
  const std::string sequence = std::to_string(options.sequence);
  published.client_bytes = "client build " + sequence + " of " + std::string(realm::id(options.realm));

  std::vector<zip_builder::Entry> entries{{.name = "quorvanta-client.exe", .data = published.client_bytes},
                                          {.name = "nvngx_dlss.dll", .data = "dlss " + sequence}};
  // The padding is one repeated letter, which compression would shrink to almost nothing. Storing
  // the entry keeps the package at least as large as the padding asked for.
  if (options.package_padding > 0) {
    entries[1].data += std::string(options.package_padding, 'p');
    entries[1].store = true;
  }
  // Sequence 7 is served as "Quorvanta-Ryvo-Windows-7.zip"; on the disk the realm's id goes in
  // front, since the service path tells realms apart by their base path instead.
  const std::string package_name = "Quorvanta-Ryvo-Windows-" + sequence + ".zip";
  const auto package = folder / (std::string(realm::id(options.realm)) + "-" + package_name);
  const auto bridge = folder / (std::string(realm::id(options.realm)) + "-" + sequence + "-bridge");
  std::filesystem::create_directories(folder);
  zip_builder::write(package, entries);
  scratch::write_file(bridge, options.bridge);
  const std::string package_bytes = scratch::read_file(package);

  const std::string releases = std::string(realm::base_path(options.realm)) + "/releases/";
  published.package_path = releases + sequence + "/" + package_name;
  published.package_file = package;
  published.bridge_path = releases + sequence + "/Quorvanta-Launcher.exe";
  const nlohmann::json feed{{"realm", std::string(realm::id(options.realm))},
                            {"sequence", options.sequence},
                            {"launcher_sequence", options.sequence},
                            {"protocol", options.protocol},
                            {"version", "1.0." + sequence},
                            {"package", package_name},
                            {"sha256", sha256_hex(package_bytes)},
                            {"launcher_sha256", sha256_hex(options.bridge)},
                            {"package_bytes", package_bytes.size()},
                            {"launcher_bytes", options.bridge.size()},
                            {"notes", nlohmann::json::array()},
                            {"release_history", nlohmann::json::array()}};
  // This path holds no sequence, so a later release of the same realm takes over the feed, while
  // the package and bridge of the earlier sequence stay reachable at their own paths.
  host.route("GET", releases + "current.json", fake::Reply{.body = feed.dump()});
  host.route("GET", published.package_path,
             fake::Reply{.content_type = "application/zip",
                         .stream_file = package,
                         .chunk_pause = options.package_chunk_pause});
  host.route("GET", published.bridge_path,
             fake::Reply{.content_type = "application/octet-stream", .stream_file = bridge});
  serve_health(host, options.realm, options.protocol);
  return published;
}

namespace {

// `text` as one word of a shell script, whatever it holds: in single quotes, with each single quote
// of its own closing them, escaped, and opening them again.
std::string shell_word(const std::string& text) {
  // For example, it's becomes 'it'\''s'.
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// A shell loop that waits until `file` exists, or gives up once its folder is gone, so that a
// failed test leaves no process of its own behind.
std::string wait_for_file(const std::filesystem::path& file) {
  // The loop also ends at once when the folder does not exist yet, so the folder must be there
  // before the script runs. What follows the loop runs in either case.
  return "while [ ! -e " + shell_word(file.string()) + " ] && [ -d " +
         shell_word(file.parent_path().string()) + " ]; do sleep 0.05; done";
}

}  // namespace

std::string recording_bridge(int exit_code, const std::filesystem::path& release,
                             const std::optional<Leftover>& leftover) {
  // `$$` is the script's own process, so the list shows the descriptors the bridge was given and
  // not those of `ls`.
  std::string script =
      "#!/bin/sh\n"
      "for argument in \"$@\"; do printf 'arg=%s\\n' \"$argument\"; done\n"
      "env | grep -E '^(QUORVANTA_[A-Z_]+|QV_INHERITED)=' | sort | sed 's/^/env=/'\n"
      "ls -l /proc/$$/fd\n"
      "echo \"holder=$PPID\"\n"
      "echo 'bridge standard error' >&2\n";
  if (leftover) {
    // A background subshell: it keeps every descriptor the bridge was given.
    script += "( : > " + shell_word(leftover->started().string()) + "; " +
              wait_for_file(leftover->release()) + "; : > " + shell_word(leftover->ended().string()) +
              " ) &\n";
    // Waiting for the marker here means the leftover is already running when the bridge exits,
    // however slowly the subshell starts.
    script += wait_for_file(leftover->started()) + "\n";
  }
  // This comes after the recording, so a test can read the whole record while the bridge is still
  // held.
  if (!release.empty()) script += wait_for_file(release) + "\n";
  script += "exit " + std::to_string(exit_code) + "\n";
  return script;
}

// The root counts as free once `session_lock` succeeds. Its result is a temporary that is gone
// before the lambda returns, so the check keeps nothing for itself.
bool wait_until_no_game(const std::filesystem::path& game_root) {
  return wait_bound::until([&] { return installation::session_lock(game_root).ok(); },
                           std::chrono::milliseconds(10));
}

}  // namespace game_release
