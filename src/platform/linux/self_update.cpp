// The self-update's Linux side: packages are published as "linux-x86_64", the running executable
// is read from /proc/self/exe, an update is written to a new file beside it while it downloads and
// renamed over it once verified (holding a lock file beside it all the while, so that launchers of
// one executable update it one at a time), and the restart starts the new file and ends this
// process.

#include "platform/self_update.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// A hidden name beside the target: "." + its name + `suffix`.
std::filesystem::path hidden_beside(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = ".";
  name += target.filename().string();
  name += suffix;
  return target.parent_path() / name;
}

// Takes the lock on the target's updates without waiting. Each update removes the lock file as it
// ends, so a lock won on a file that its holder has meanwhile removed is given up and the name
// taken anew: the lock always belongs to the file at the name. Every retry means that another
// update ended in between; after a few of them another launcher is plainly updating. A lock file
// that cannot be opened gives a lock that is not held.
Result<files::FileLock> lock_updates(const std::filesystem::path& lock_path) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    files::LockAttempt taken = files::try_lock_exclusive(lock_path);
    if (!taken.opened) return files::FileLock();  // nothing can be written here: no hold
    if (taken.error != 0) return fail("Another launcher is updating this launcher.");
    if (files::still_at(taken.lock.file, lock_path)) return std::move(taken.lock);
  }
  return fail("Another launcher is updating this launcher.");
}

// Lets the next update begin. The lock file is removed while still held, so it is never a file
// another update holds; a killed update's lock file goes with the next update that ends.
void let_go(files::FileLock& lock, const std::filesystem::path& lock_path) {
  if (!lock.held()) return;
  if (files::still_at(lock.file, lock_path)) remove_quietly(lock_path);
  lock.file.close();
}

}  // namespace

UpdateHold::UpdateHold(UpdateHold&& other) noexcept
    : lock_path_(std::exchange(other.lock_path_, {})), lock_(std::move(other.lock_)) {}

UpdateHold& UpdateHold::operator=(UpdateHold&& other) noexcept {
  if (this != &other) {
    release();
    lock_path_ = std::exchange(other.lock_path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void UpdateHold::release() {
  let_go(lock_, lock_path_);
  lock_path_.clear();
}

Result<UpdateHold> hold_updates(const std::filesystem::path& target) {
  const auto lock_path = hidden_beside(target, ".update-lock");
  auto lock = lock_updates(lock_path);
  if (!lock) return lock.failure();
  if (!lock->held()) return UpdateHold();
  return UpdateHold(lock_path, std::move(*lock));
}

NextExecutable::NextExecutable(NextExecutable&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)), hold_(std::move(other.hold_)) {}

NextExecutable& NextExecutable::operator=(NextExecutable&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    hold_ = std::move(other.hold_);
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
  if (!path_.empty()) {
    remove_quietly(path_);  // still under the lock: the file is this update's own
    path_.clear();
  }
  hold_.release();
}

std::string_view platform_key() {
  return "linux-x86_64";
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

Result<NextExecutable> create_next(const std::filesystem::path& target, UpdateHold hold) {
  if (files::metadata_follow(target).kind != files::Kind::regular)
    return fail("The launcher's executable could not be found.");
  if (!hold.held()) return fail("The launcher update could not be written.");
  // Holding the lock, no other update is writing under the hidden name. Whatever stands there is
  // left from one that was killed, or was planted: a hard link or a symbolic link must not receive
  // the package, so take the name away from whatever holds it, then only ever create a new file.
  const auto next = hidden_beside(target, ".next");
  remove_quietly(next);
  auto created = files::create_for_writing(next, files::Existing::refuse);
  if (created.error != 0) return fail("The launcher update could not be written.");
  return NextExecutable(next, std::move(created.file), std::move(hold));
}

Result<void> replace_executable(const std::filesystem::path& target, NextExecutable& next) {
  const auto failed = [&next](std::string text) {
    next.discard();
    return fail(std::move(text));
  };
  if (next.path_.empty() || !next.file_.is_open() || !next.hold_.held())
    return failed("The launcher update could not be written.");
  if (files::metadata_follow(target).kind != files::Kind::regular)
    return failed("The launcher's executable could not be found.");
  if (::fchmod(next.file_.fd(), 0755) != 0) return failed("The launcher update could not be written.");
  // Once the rename has taken effect the new launcher is in place, even when flushing the folder
  // failed after it: the update has happened, and a retry would only replace it again.
  const auto replaced = files::replace_durably(next.file_, next.path_, target);
  if (!replaced.moved) {
    return failed(replaced.error == ESTALE ? "The launcher update was changed on the disk."
                                           : "The launcher update could not replace the launcher.");
  }
  next.path_.clear();
  next.discard();  // closes the moved file and lets the next update begin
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
