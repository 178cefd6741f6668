#pragma once
// A realm's release manifest: the current build with its package and launcher executable (sizes and
// digests), its protocol number, and release notes with a short history. Every field that later
// decides a download, a file or a folder name is checked here; notes and history are read
// leniently, so a bad list is dropped and never refuses the manifest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "realm.hpp"
#include "result.hpp"

namespace release {

inline constexpr std::size_t manifest_limit = 65536;             // bytes of a release feed body
inline constexpr std::uint64_t package_bytes_limit = 536870912;  // 512 MiB
inline constexpr std::uint64_t launcher_bytes_limit = 16777216;  // 16 MiB

struct ReleaseSection {
  std::string title;
  std::vector<std::string> items;

  bool operator==(const ReleaseSection&) const = default;
};

struct ReleaseHistory {
  std::uint32_t sequence = 0;
  std::optional<std::string> version;
  std::vector<ReleaseSection> notes;

  bool operator==(const ReleaseHistory&) const = default;
};

struct Release {
  realm::Realm realm = realm::Realm::Tessivar;
  std::uint32_t sequence = 0;
  std::uint32_t launcher_sequence = 0;
  std::uint32_t protocol = 0;
  std::string version;
  std::string package;
  std::string sha256;
  std::string launcher_sha256;
  std::uint64_t package_bytes = 0;
  std::uint64_t launcher_bytes = 0;
  std::vector<ReleaseSection> notes;
  std::vector<ReleaseHistory> release_history;

  // Reads and checks a reply body for one of the platforms "Windows", "Linux-x86_64",
  // "macOS-arm64", "macOS-x86_64".
  static Result<Release> parse_for_platform(std::string_view body, std::string_view platform);
  // parse_for_platform for "Windows".
  static Result<Release> parse(std::string_view body);

  bool operator==(const Release&) const = default;
};

// "Quorvanta-Ryvo-" + platform + "-" + sequence + ".zip".
std::string package_name(std::string_view platform, std::uint32_t sequence);
// Whether the platform is one of the four the manifest knows.
bool known_platform(std::string_view platform);

// The lenient readers of the "notes" and "release_history" values: a value of the wrong shape or
// one that breaks a bound gives the empty list.
std::vector<ReleaseSection> deserialize_notes(const nlohmann::json& value);
std::vector<ReleaseHistory> deserialize_history(const nlohmann::json& value);

// The written form: compact, keys in the order of the records' fields; a history entry without a
// version leaves the "version" key out.
void to_json(nlohmann::ordered_json& out, const ReleaseSection& section);
void to_json(nlohmann::ordered_json& out, const ReleaseHistory& entry);
void to_json(nlohmann::ordered_json& out, const Release& release);

}  // namespace release
