// The self-update's Linux side: packages are published as "linux-x86_64", the running executable
// is read from /proc/self/exe, an update is written beside it and renamed over it, and the restart
// starts the new file and ends this process.

#include "platform/self_update.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "platform/files.hpp"

extern char** environ;

namespace platform::self_update {

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The hidden name beside the target that the new executable is written under.
std::filesystem::path next_to(const std::filesystem::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += ".next";
  return target.parent_path() / name;
}

Result<void> write_executable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto failed = fail("The launcher update could not be written.");
  auto opened = files::create_for_writing(path);
  if (opened.error != 0) return failed;
  if (::fchmod(opened.file.fd(), 0755) != 0) return failed;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (files::write_all(opened.file, text) != 0 || files::sync(opened.file) != 0 || opened.file.close() != 0)
    return failed;
  return {};
}

}  // namespace

std::string_view platform_key() {
  return "linux-x86_64";
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

Result<void> replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> package) {
  if (files::metadata_follow(target).kind != files::Kind::regular)
    return fail("The launcher's executable could not be found.");
  const auto next = next_to(target);
  if (auto written = write_executable(next, package); !written) {
    remove_quietly(next);
    return written;
  }
  if (files::replace_durably(next, target).error != 0) {
    remove_quietly(next);
    return fail("The launcher update could not replace the launcher.");
  }
  return {};
}

void restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  if (executable.empty()) return;
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace platform::self_update
