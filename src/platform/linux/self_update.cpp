// The self-update's Linux side: packages are published as "linux-x86_64", the running executable
// is read from /proc/self/exe, an update is written to a new file beside it while it downloads and
// renamed over it once verified, and the restart starts the new file and ends this process.

#include "platform/self_update.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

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

// Whether the open file is still the one at the name, so that the move installs what was written.
bool still_at(const files::File& file, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(file.fd(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

NextExecutable::NextExecutable(NextExecutable&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

NextExecutable& NextExecutable::operator=(NextExecutable&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<void> NextExecutable::append(std::span<const std::uint8_t> bytes) {
  if (path_.empty() || !file_.is_open()) return fail("The launcher update could not be written.");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (files::write_all(file_, text) != 0) return fail("The launcher update could not be written.");
  return {};
}

void NextExecutable::discard() {
  file_.close();
  if (path_.empty()) return;
  remove_quietly(path_);
  path_.clear();
}

std::string_view platform_key() {
  return "linux-x86_64";
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

Result<NextExecutable> create_next(const std::filesystem::path& target) {
  if (files::metadata_follow(target).kind != files::Kind::regular)
    return fail("The launcher's executable could not be found.");
  const auto next = next_to(target);
  // A hard link or a symbolic link planted at the name must not receive the package: take the
  // name away from whatever holds it, then only ever create a new file there.
  remove_quietly(next);
  auto created = files::create_for_writing(next, files::Existing::refuse);
  if (created.error != 0) return fail("The launcher update could not be written.");
  return NextExecutable(next, std::move(created.file));
}

Result<void> replace_executable(const std::filesystem::path& target, NextExecutable& next) {
  const auto failed = [&next](std::string text) {
    next.discard();
    return fail(std::move(text));
  };
  if (next.path_.empty() || !next.file_.is_open()) return failed("The launcher update could not be written.");
  if (files::metadata_follow(target).kind != files::Kind::regular)
    return failed("The launcher's executable could not be found.");
  if (!still_at(next.file_, next.path_)) return failed("The launcher update was changed on the disk.");
  if (::fchmod(next.file_.fd(), 0755) != 0 || files::sync(next.file_) != 0 || next.file_.close() != 0)
    return failed("The launcher update could not be written.");
  // Once the rename has taken effect the new launcher is in place, even when flushing the folder
  // failed after it: the update has happened, and a retry would only replace it again.
  if (!files::replace_durably(next.path_, target).moved)
    return failed("The launcher update could not replace the launcher.");
  next.path_.clear();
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
