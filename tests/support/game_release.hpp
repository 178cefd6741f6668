#pragma once
// Publishes a complete realm release on the fake service host as the launcher finds it online:
// the release feed with real digests, a real Windows game package (ZIP), the bridge program (a
// shell script the test writes), the realm's health and the account service's session check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fake_service.hpp"
#include "realm.hpp"

namespace game_release {

struct Published {
  realm::Realm realm = realm::Realm::Tessivar;
  std::uint32_t sequence = 0;
  std::uint32_t protocol = 0;
  std::string client_bytes;            // what the package's quorvanta-client.exe holds
  std::string package_path;            // service path of the package
  std::filesystem::path package_file;  // the package as it lies on the disk
  std::string bridge_path;             // service path of the bridge
};

struct Options {
  realm::Realm realm = realm::Realm::Tessivar;
  std::uint32_t sequence = 1;
  std::uint32_t protocol = 5;
  std::string bridge = "#!/bin/sh\nexit 0\n";  // the bridge program's bytes
  // Pauses between the package's 64 KiB chunks, so a download can be watched.
  std::chrono::milliseconds package_chunk_pause{0};
  std::uint64_t package_padding = 0;  // extra bytes of a stored entry in the package
};

std::string sha256_hex(std::string_view bytes);

// Writes the package and bridge under `folder` and serves them, the feed and the realm's health.
Published publish(fake::ServiceHost& host, const std::filesystem::path& folder, const Options& options);

// Serves the realm's health with this protocol.
void serve_health(fake::ServiceHost& host, realm::Realm realm, std::uint32_t protocol);

// The account service accepts this token (session check) and a sign-in, both for this pilot.
void serve_account(fake::ServiceHost& host, const std::string& token, const std::string& username);

// A process that the game leaves behind when it exits, as a game does that starts a crash
// reporter or opens a page in a browser that was not yet running: started by the bridge, it
// inherits what the bridge may hand on and runs on after the bridge has exited, until the test
// releases it (or its folder is gone). Marker files in `folder` tell that it runs and has ended.
struct Leftover {
  std::filesystem::path folder;
  std::filesystem::path started() const { return folder / "leftover-started"; }
  std::filesystem::path release() const { return folder / "release-the-leftover"; }
  std::filesystem::path ended() const { return folder / "leftover-ended"; }
};

// A bridge that writes each argument ("arg=…"), the four session variables of its environment
// and one other ("env=…", sorted), its open descriptors (as `ls -l` shows "N -> target"), its parent
// process ("holder=PID") and a line on standard error, then starts the leftover process (when given) and waits until it runs, then waits
// until `release` exists (when given; or until its folder is gone) and exits with `exit_code`.
std::string recording_bridge(int exit_code, const std::filesystem::path& release = {},
                             const std::optional<Leftover>& leftover = std::nullopt);

// Waits (bounded) until no game holds the game root any more, as a bridge that has ended
// leaves it; gives whether it came to that.
bool wait_until_no_game(const std::filesystem::path& game_root);

}  // namespace game_release
