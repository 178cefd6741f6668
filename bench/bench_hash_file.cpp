// Throughput of storage::hash_file beside `openssl dgst -sha256` on the same large file in the same
// run, and the program's peak resident memory, which must not grow with the file's size.
//
//   bench_hash_file [size-in-bytes]     (default 2 GiB; suffixes K, M, G for KiB, MiB, GiB)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage.hpp"

// Writes a reproducible pseudo-random file into a fresh temporary folder, then times the
// in-process hash and an openssl child process on it in two alternating rounds. The fastest time
// of each side becomes a throughput in MiB/s. The peak memory is read after the file is written
// and again after the rounds, so the two figures bracket the hashing. A failed openssl run only
// drops the comparison, while a failed hash ends the program with status 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only the first character after the digits counts, and it must be upper case: "3M" gives 3 << 20
// = 3145728, and "3MiB" gives the same. Text without leading digits yields 0.
std::uint64_t parse_size(const char* text) {
  char* end = nullptr;
  std::uint64_t value = std::strtoull(text, &end, 10);
  switch (*end) {
    case 'G':
      value <<= 30U;
      break;
    case 'M':
      value <<= 20U;
      break;
    case 'K':
      value <<= 10U;
      break;
    default:
      break;
  }
  return value;
}

void make_file(const fs::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  // The fixed seed gives the same bytes on every run, so digests of equal sizes can be compared
  // between runs.
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t word = random();
    std::copy_n(reinterpret_cast<const char*>(&word), 8, block.data() + i);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    // The last chunk is cut to what remains: 2.5 MiB is written as 1 MiB, 1 MiB and 512 KiB.
    const std::uint64_t chunk = std::min<std::uint64_t>(block.size(), size - written);
    block[0] = static_cast<char>(written >> 20U);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(chunk));
    written += chunk;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `openssl dgst -sha256 <file>` (argument vector, no shell) and returns its wall time.
double time_openssl(const fs::path& path) {
  // These strings own the writable characters that argv points to, so they must outlive the spawn
  // call.
  std::string program = "openssl", command = "dgst", algorithm = "-sha256", file = path.string();
  char* argv[] = {program.data(), command.data(), algorithm.data(), file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const Clock::time_point start = Clock::now();
  if (posix_spawnp(&child, "openssl", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  // Waiting comes before the clock is read, so the time covers process start, hashing and exit.
  waitpid(child, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// A high-water mark that never falls; RUSAGE_SELF leaves out the openssl children.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = argc > 1 ? parse_size(argv[1]) : (2ULL << 30U);
  std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path file = dir / "package.bin";
  make_file(file, size);
  const long rss_before = peak_rss_kib();

  // Each side twice, best run kept, so both read the file from the same warm cache.
  double ours = 1e300, theirs = 1e300;
  std::string digest;
  for (int round = 0; round < 2; ++round) {
    const Clock::time_point start = Clock::now();
    Result<std::string> hashed = storage::hash_file(file);
    ours = std::min(ours, seconds_since(start));
    if (!hashed) {
      std::fprintf(stderr, "hash_file failed: %s\n", hashed.error().c_str());
      fs::remove_all(dir);
      return 1;
    }
    digest = *hashed;
    const double openssl = time_openssl(file);
    // The -1 of a failed run is skipped here, as it would otherwise win the minimum.
    if (openssl > 0) theirs = std::min(theirs, openssl);
  }
  const long rss_after = peak_rss_kib();
  fs::remove_all(dir);

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("file size            %llu bytes\n", static_cast<unsigned long long>(size));
  std::printf("digest               %s\n", digest.c_str());
  std::printf("storage::hash_file   %.1f MiB/s\n", mib / ours);
  if (theirs < 1e300) {
    std::printf("openssl dgst -sha256 %.1f MiB/s\n", mib / theirs);
    // Both sides hash the same bytes, so the inverse time ratio is the throughput ratio: 1.8 s for
    // openssl against 2.0 s here gives 0.900.
    std::printf("ratio                %.3f (target >= 0.9)\n", theirs / ours);
  } else {
    std::printf("openssl dgst -sha256 unavailable\n");
  }
  std::printf("peak RSS             %ld KiB (%ld KiB before hashing)\n", rss_after, rss_before);
  return 0;
}
