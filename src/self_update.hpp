#pragma once
// The launcher's self-update facility: reads the launcher update feed, downloads the package its
// entry for this system names, checks the package's minisign signature (Ed25519, prehashed) against
// the compiled-in public key, and installs it over the launcher's executable. What differs per
// system (the feed's entry key, where the executable is and how it is replaced) comes from
// platform/self_update.hpp; restarting afterwards is the shell's job.
//
// The feed is one JSON object:
//   {"version": "0.1.28", "platforms": {"<platform key>": {"url": "https://…", "signature": "…",
//    "bytes": 1234}, …}, …}
// where "signature" is the Base64 text of the package's whole minisign signature file. Its trusted
// comment names the version the package was signed for as a field "version:<version>".
//
// Use:
//   self_update::register_facility();          // once, at start-up
//   auto updater = self_update::build_updater(std::chrono::seconds(15));
//   auto update = self_update::check(*updater);   // nothing when no newer version
//   auto package = self_update::download(*updater, **update, size_hint, on_chunk, on_finish);
//   auto installed = self_update::install(*updater, *package);

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/self_update.hpp"
#include "result.hpp"

namespace self_update {

// The launcher update feed's path on the launcher service host.
inline constexpr std::string_view feed_path = "/ryvo/website/launcher/v2/latest.json";

// A semantic version "major.minor.patch[-pre-release][+build]".
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored by the order

  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
  std::strong_ordering operator<=>(const Version& other) const;
};

// Parses a version as the feed writes it; a leading "v" is allowed.
std::optional<Version> parse_version(std::string_view text);
// The version's canonical text, without a leading "v".
std::string print_version(const Version& version);

// The facility's configuration, taken from the launcher's compiled-in settings.
struct Settings {
  std::vector<std::string> endpoints;  // update feeds, tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  bool require_signed_version = true;  // the trusted comment must name the announced version
  std::string current_version;         // the running launcher's version
};

// The facility's settings for the given compiled-in settings.
Settings settings_from(const config::Settings& settings);

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Decodes the setting: Base64 of the public-key file ("untrusted comment: …" and the key line), or
// of the key line alone. Fails for anything else.
Result<PublicKey> parse_public_key(std::string_view base64_text);

// Checks a package against the Base64 text of its minisign signature file: prehashed Ed25519 ("ED"
// form, BLAKE2b-512), the key id, the global signature over the trusted comment and, when
// `required_version` is given, that the trusted comment names exactly that version.
Result<void> verify_signature(std::span<const std::uint8_t> package, std::string_view signature_base64,
                              const PublicKey& key, const std::optional<std::string>& required_version);

// Registers the facility for this process. It takes every setting from the compiled-in settings
// when an updater is built. An install replaces `target`; empty means the running executable, whose
// path is taken now (once it has been replaced, the system names the running one as deleted).
void register_facility(std::filesystem::path target = {});

// No package may be larger than this, whatever the feed or the reply says.
inline constexpr std::uint64_t package_ceiling = 256ull * 1024 * 1024;

// An updater, ready to check the feed.
struct Updater {
  Settings settings;
  PublicKey key;
  Version current;
  std::chrono::milliseconds timeout{0};           // bounds each feed request, connecting to last byte
  std::filesystem::path target;                   // the executable an install replaces
  std::uint64_t package_limit = package_ceiling;  // the largest package a download takes
};

// Builds an updater from the registration. Fails when the facility was not registered, or its
// settings are unusable (no HTTPS feed, a public key that does not decode, a bad current version).
Result<Updater> build_updater(std::chrono::milliseconds timeout);

// An offered update newer than the running launcher.
struct Update {
  std::string version;       // the announced version as printed by `print_version`
  std::string download_url;  // the package address as the URL parser prints it
  nlohmann::json feed;       // the feed's whole reply
  std::string signature;     // Base64 of the package's minisign signature file
};

// The download address's text form: the scheme and host in lower case, no default port, a path
// of at least "/". Fails for anything but an absolute HTTPS address.
Result<std::string> print_url(std::string_view address);

// Reads the feeds in order. Nothing when the first readable one announces no newer version.
Result<std::optional<Update>> check(const Updater& updater);

// Receives the length of each chunk as it arrives and the reply's declared length, if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;
// Called once after the last chunk, before the signature is checked.
using FinishCallback = std::function<void()>;

class VerifiedPackage;

// Takes the hold on the target executable's updates (`platform::self_update::hold_updates`), to be
// taken before the package is asked for: fails while another update of the same executable runs.
Result<platform::self_update::UpdateHold> hold_target(const Updater& updater);

// Downloads the package (no overall time-out) into a new file beside the target executable,
// computing its signature's prehash as it arrives, and checks the signature; the package is never
// held in memory whole. `expected_bytes` (the feed's size, when it gives one) and the updater's
// `package_limit` bound the body: a longer body, or a declared length beyond the bound, stops the
// download. Fails on no connection, a status outside 200-299, a broken or oversized body or a bad
// signature; the file written so far is then removed. When the file beside the target cannot be
// written the download and the check still run, and the failure comes from `install`.
Result<VerifiedPackage> download(const Updater& updater, const Update& update,
                                 platform::self_update::UpdateHold hold,
                                 std::optional<std::uint64_t> expected_bytes, const ChunkCallback& on_chunk,
                                 const FinishCallback& on_finish);

// A downloaded package whose signature has been checked, waiting beside the target executable;
// only `download` makes one, so nothing unchecked can reach `install`. Dropped without an install,
// its file is removed.
class VerifiedPackage {
 public:
  VerifiedPackage(VerifiedPackage&&) noexcept = default;
  VerifiedPackage& operator=(VerifiedPackage&&) noexcept = default;

 private:
  explicit VerifiedPackage(platform::self_update::NextExecutable file) : file_(std::move(file)) {}
  friend Result<VerifiedPackage> download(const Updater&, const Update&, platform::self_update::UpdateHold,
                                          std::optional<std::uint64_t>, const ChunkCallback&,
                                          const FinishCallback&);
  friend Result<void> install(const Updater&, VerifiedPackage&);
  platform::self_update::NextExecutable file_;  // discarded when not every byte reached it
};

// Moves the verified package over the target executable, as the system does it
// (`platform::self_update::replace_executable`). A failure leaves the target as it was. The
// package is used up either way.
Result<void> install(const Updater& updater, VerifiedPackage& package);

}  // namespace self_update
