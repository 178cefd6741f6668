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

// The file a package is written to while it arrives: a new file under a hidden name beside the
// executable it is to replace, together with the lock on that executable's updates, which it holds
// until the file has been moved over the executable or removed. Removed again when dropped before
// `replace_executable` moved it over the executable. Move-only.
class NextExecutable {
 public:
  NextExecutable() = default;
  NextExecutable(std::filesystem::path path, files::File file, std::filesystem::path lock_path,
                 files::FileLock lock)
      : path_(std::move(path)),
        file_(std::move(file)),
        lock_path_(std::move(lock_path)),
        lock_(std::move(lock)) {}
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
  void release_lock();

  std::filesystem::path path_;  // empty once discarded or moved into place
  files::File file_;
  std::filesystem::path lock_path_;
  files::FileLock lock_;
};

// Creates the file a package for `target` is written to. Only one update of an executable runs at
// a time, in this process or any other: the update takes a lock beside the executable first, and
// fails when another update holds it. Holding it, whatever stands at the hidden name (a file left
// by an update that was killed, a link, an empty folder) is removed and the file is created anew,
// never opened through a link or an existing file, so no other file can receive the package.
// Fails, leaving nothing behind, when `target` is not a regular file, another update runs or the
// name cannot be taken.
Result<NextExecutable> create_next(const std::filesystem::path& target);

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
