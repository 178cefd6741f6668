// Installs a large release from the fake service host over loopback HTTPS and compares it with the
// same work done by standard tools: curl (download), sha256sum (package digest), unzip (extract)
// and sha256sum again (per-file digests). Also reports the launcher's peak memory, measured on a
// child process that runs nothing but the install.
//
//   bench_install [package MiB, default 1024] [work folder, default the system temp folder]
//
// The package holds the client and the five runtime libraries; its contents expand to about 8/7 of
// the package's size.
//
// Targets: the launcher's time at most 1.3 times the tools' time; its peak memory under 64 MiB,
// whatever the package's size.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config.hpp"
#include "download.hpp"
#include "fake_service.hpp"
#include "installation.hpp"
#include "release.hpp"
#include "storage.hpp"
#include "zip_builder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t sequence = 7;
const std::vector<std::string> entry_names = {
    "quorvanta-client.exe", "nvngx_dlss.dll",   "quorvanta_dlss_sdk_bridge.dll",
    "msvcp140.dll",         "vcruntime140.dll", "vcruntime140_1.dll"};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Game-like contents: pseudo-random bytes with every eighth 64 KiB block zeroed, so the package
// compresses a little, as real binaries do.
void write_contents(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(8192);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0, index = 0; written < bytes; ++index) {
    for (std::uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = index % 8 == 7 ? 0 : state;
    }
    const std::uint64_t chunk =
        std::min<std::uint64_t>(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    written += chunk;
  }
}

// Runs a program with an argument vector, its output discarded when `quiet`; returns its exit
// status and, in `usage`, its resource use.
int run(const std::vector<std::string>& args, rusage* usage = nullptr, bool quiet = false) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage ignored{};
  if (wait4(child, &status, 0, usage != nullptr ? usage : &ignored) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

release::Release describe(const fs::path& archive) {
  release::Release release;
  release.sequence = sequence;
  release.launcher_sequence = 1;
  release.protocol = 1;
  release.version = "bench";
  release.package = release::package_name("Windows", sequence);
  Result<std::string> digest = storage::hash_file(archive);
  release.sha256 = digest.ok() ? *digest : std::string(64, '0');
  release.launcher_sha256 = std::string(64, '0');
  release.package_bytes = fs::file_size(archive);
  return release;
}

// The child: installs the release from the given origin into the game root and nothing else.
int install_child(const std::string& root, const std::string& origin, const std::string& archive) {
  config::Settings settings = config::compiled_settings();
  settings.service_origin = origin;
  settings.tls_roots_pem = fake::test_ca_pem();
  config::replace_settings_for_tests(settings);
  std::uint64_t records = 0;
  Result<installation::Installed> installed =
      installation::install(root, describe(archive), [&records](const download::Progress&) { ++records; });
  if (!installed) {
    std::cerr << "install failed: " << installed.error() << "\n";
    return 1;
  }
  return 0;
}

struct Step {
  std::string what;
  std::vector<std::string> command;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--install-child") return install_child(argv[2], argv[3], argv[4]);

  const std::uint64_t package_mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "qv-bench-install";
  fs::remove_all(work);
  fs::create_directories(work / "published");

  // One block in eight is zeros and compresses away; the other seven are incompressible.
  const std::uint64_t total = (package_mebibytes << 20) / 7 * 8;
  std::cout << "Preparing a package of about " << package_mebibytes << " MiB (" << (total >> 20)
            << " MiB expanded)...\n";
  std::vector<zip_builder::Entry> entries;
  for (std::size_t i = 0; i < entry_names.size(); ++i) {
    const std::uint64_t share = total / entry_names.size() + (i == 0 ? total % entry_names.size() : 0);
    const fs::path contents = work / ("contents-" + std::to_string(i));
    write_contents(contents, share, i + 1);
    entries.push_back({.name = entry_names[i], .file = contents, .level = 1});
  }
  const fs::path archive = work / "published" / release::package_name("Windows", sequence);
  zip_builder::write(archive, entries);
  for (std::size_t i = 0; i < entry_names.size(); ++i) fs::remove(work / ("contents-" + std::to_string(i)));
  const release::Release release = describe(archive);
  std::cout << "Package: " << (release.package_bytes >> 20) << " MiB\n";

  fake::ServiceHost host;
  host.use_for_process();
  Result<std::string> address = download::download_address(release, release.package);
  if (!address) {
    std::cerr << address.error() << "\n";
    return 1;
  }
  host.route("GET", address->substr(host.origin().size()),
             fake::Reply{.content_type = "application/zip", .stream_file = archive});
  const fs::path ca = work / "ca.pem";
  std::ofstream(ca) << fake::test_ca_pem();

  // The launcher, in a child process of its own so that its peak memory is its own.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  rusage usage{};
  const auto launcher_start = Clock::now();
  const int launcher_status = run(
      {self.string(), "--install-child", (work / "root").string(), host.origin(), archive.string()}, &usage);
  const double launcher_seconds = seconds_since(launcher_start);
  if (launcher_status != 0) {
    std::cerr << "The launcher's install failed.\n";
    return 1;
  }
  const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB

  // The same work by the standard tools.
  const fs::path tools = work / "tools";
  fs::create_directories(tools / "out");
  std::vector<Step> steps = {
      {"curl",
       {"curl", "-sS", "--fail", "--cacert", ca.string(), "-o", (tools / "package.zip").string(), *address}},
      {"sha256sum package", {"sha256sum", (tools / "package.zip").string()}},
      {"unzip", {"unzip", "-q", "-o", (tools / "package.zip").string(), "-d", (tools / "out").string()}},
  };
  std::vector<std::string> digest_files = {"sha256sum"};
  for (const std::string& name : entry_names) digest_files.push_back((tools / "out" / name).string());
  steps.push_back({"sha256sum files", digest_files});

  double tools_seconds = 0;
  std::vector<std::pair<std::string, double>> timings;
  for (const Step& step : steps) {
    const auto start = Clock::now();
    if (run(step.command, nullptr, step.what.starts_with("sha256sum")) != 0) {
      std::cerr << step.what << " failed.\n";
      return 1;
    }
    const double took = seconds_since(start);
    timings.emplace_back(step.what, took);
    tools_seconds += took;
  }

  const double ratio = launcher_seconds / tools_seconds;
  std::printf("launcher install: %.2f s, peak memory %.1f MiB\n", launcher_seconds, peak_mib);
  for (const auto& [what, took] : timings) std::printf("  %-18s %.2f s\n", what.c_str(), took);
  std::printf("tools in all:     %.2f s\n", tools_seconds);
  std::printf("time ratio %.2f (target at most 1.30): %s\n", ratio, ratio <= 1.3 ? "met" : "MISSED");
  std::printf("peak memory %.1f MiB (target under 64): %s\n", peak_mib, peak_mib < 64 ? "met" : "MISSED");
  fs::remove_all(work);
  return 0;
}
