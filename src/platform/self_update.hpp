#pragma once
// What the launcher's self-update needs of the operating system: the feed entry its packages are
// published under, where the running executable is, how a package is written beside it and then
// moved over it, and how the new launcher is started in place of this one. Everything else of the
// update (the feed, the versions, the signatures, the download) is the same on every system and
// lives in `self_update`.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "result.hpp"

namespace platform::self_update {

// The key of this system's entry under the update feed's "platforms".
std::string_view platform_key();

// The running executable's path; empty when the system cannot tell. Take it before an update
// has replaced the file: the system then names the running one as deleted.
std::filesystem::path running_executable();

// The hold on an executable's updates: a lock file beside it, so that only one update of an
// executable runs at a time, in this process or any other. Let go when dropped: the lock file is
// removed while still held, then the lock given up. Move-only.
class UpdateHold {
 public:
  UpdateHold() = default;
  UpdateHold(std::filesystem::path lock_path, files::FileLock lock)
      : lock_path_(std::move(lock_path)), lock_(std::move(lock)) {}
  UpdateHold(UpdateHold&& other) noexcept;
  UpdateHold& operator=(UpdateHold&& other) noexcept;
  UpdateHold(const UpdateHold&) = delete;
  UpdateHold& operator=(const UpdateHold&) = delete;
  ~UpdateHold() { release(); }

  bool held() const { return lock_.held(); }
  // Lets the next update of the executable begin.
  void release();

 private:
  std::filesystem::path lock_path_;
  files::FileLock lock_;
};

// Takes the hold on `target`'s updates without waiting; fails while another update holds it, so
// that an update can be refused before it fetches anything. A lock file that cannot be made at all
// (a folder the user cannot write) gives a hold that is not held: no package file can then be
// created with it, and the download still runs to its own outcome, as for any package file that
// cannot be written.
Result<UpdateHold> hold_updates(const std::filesystem::path& target);

// The file a package is written to while it arrives: a new file under a hidden name beside the
// executable it is to replace, together with the hold on that executable's updates, which it keeps
// until the file has been moved over the executable or removed. Removed again when dropped before
// `replace_executable` moved it over the executable. Move-only.
class NextExecutable {
 public:
  NextExecutable() = default;
  NextExecutable(std::filesystem::path path, files::File file, UpdateHold hold)
      : path_(std::move(path)), file_(std::move(file)), hold_(std::move(hold)) {}
  NextExecutable(NextExecutable&& other) noexcept;
  NextExecutable& operator=(NextExecutable&& other) noexcept;
  NextExecutable(const NextExecutable&) = delete;
  NextExecutable& operator=(const NextExecutable&) = delete;
  ~NextExecutable() { discard(); }

  // Appends the bytes; fails when they could not be written.
  Result<void> append(std::span<const std::uint8_t> bytes);
  // Closes and removes the file, unless it has been moved over the executable, then lets the next
  // update of the executable begin.
  void discard();

 private:
  friend Result<void> replace_executable(const std::filesystem::path& target, NextExecutable& next);

  std::filesystem::path path_;  // empty once discarded or moved into place
  files::File file_;
  UpdateHold hold_;
};

// Creates the file a package for `target` is written to, with the hold `hold_updates` gave.
// Holding it, whatever stands at the hidden name (a file left by an update that was killed, a link,
// an empty folder) is removed and the file is created anew, never opened through a link or an
// existing file, so no other file can receive the package. Fails, leaving nothing behind and
// letting go of the hold, when `target` is not a regular file, the hold is not held or the name
// cannot be taken.
Result<NextExecutable> create_next(const std::filesystem::path& target, UpdateHold hold);

// Makes the completely written `next` executable by everyone, flushes it to the disk and moves it
// over `target` in one step, through the file still open from the writing: it is never opened again
// by name, and it is moved only while the hidden name still holds that very file. Success once the
// move has taken effect, even when the folder could not be flushed after it. A failure before the
// move leaves `target` as it was and removes `next`. Either way the update's lock is let go.
Result<void> replace_executable(const std::filesystem::path& target, NextExecutable& next);

// Starts `executable` with `arguments` (after its own name) and ends this process with exit code
// 0. Returns only when the new process could not be started.
void restart(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace platform::self_update
