#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform::files {

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then take over -1, losing the
  // file.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int File::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(fd_);
  // Forgetting the number makes a second close return 0 instead of closing a descriptor that may
  // since have been reused.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; EINTR is not a failure here.
  return result == 0 || errno == EINTR ? 0 : errno;
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::symlink;
  return Kind::other;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Turns a non-blocking descriptor back into a blocking one; for regular files this changes
// nothing, but it keeps later reads simple.
void clear_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Takes lstat or stat as `call`, so both public variants share one error mapping. A path whose
// parent is a plain file (ENOTDIR) counts as missing, like ENOENT. Other failures, such as EACCES,
// give Kind::other with the error set, so check the error before trusting the kind.
Metadata metadata_with(int (*call)(const char*, struct stat*), const std::filesystem::path& path) {
  struct stat info {};
  if (call(path.c_str(), &info) != 0) {
    const int error = errno;
    return Metadata{error == ENOENT || error == ENOTDIR ? Kind::missing : Kind::other, 0, error};
  }
  return Metadata{kind_of(info.st_mode), static_cast<std::uint64_t>(info.st_size), 0};
}

File open_folder(const std::filesystem::path& folder) {
  // The parent path of a bare name such as "settings" is empty, and opening an empty path fails
  // with ENOENT, so the current folder stands in for it.
  const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
  return File(open_retrying(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Every lock is an open-file-description lock over the whole file: like flock it belongs to the
// open file (shared by its duplicates and by a child that inherits the descriptor, given back when
// the last of them is closed), and unlike flock it can be tested without being taken.
struct flock whole_file(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end of the file, however it grows
  return range;
}

// Takes the lock of `type` (F_RDLCK or F_WRLCK), waiting for it or not; 0 or the errno, with a
// lock held elsewhere always given as EWOULDBLOCK.
int lock_file(const File& file, short type, bool wait) {
  struct flock range = whole_file(type);
  int result = 0;
  do {
    result = ::fcntl(file.fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 0;
  return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

int lock_waiting(const File& file) {
  return lock_file(file, F_WRLCK, true);
}

// Opens with O_NONBLOCK among `flags`, keeps only a regular file, then makes it blocking again.
Opened open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  File file(open_retrying(path.c_str(), flags, mode));
  if (!file.is_open()) return Opened{File(), errno};
  // Examines the open descriptor rather than the path, so the kind checked belongs to the very
  // file that is handed back.
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return Opened{File(), errno};
  if (!S_ISREG(info.st_mode)) return Opened{File(), EINVAL};
  clear_nonblocking(file.fd());
  return Opened{std::move(file), 0};
}

}  // namespace

// Compares device and inode, since inode numbers are unique only within one device. A symbolic
// link now standing at the name does not match, because lstat looks at the link itself. False also
// covers a failed call, such as when the name is gone.
bool still_at(const File& file, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(file.fd(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Opened open_regular_for_reading(const std::filesystem::path& path, Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  return open_regular(path, flags, 0);
}

Opened create_for_writing(const std::filesystem::path& path, Existing existing) {
  // Non-blocking, so that a FIFO left at the name fails at once instead of waiting for a reader.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Refusing makes an existing name fail with EEXIST, even a link; otherwise an existing regular
  // file is emptied as it is opened.
  flags |= existing == Existing::refuse ? O_EXCL : O_TRUNC;
  return open_regular(path, flags, 0644);
}

Opened create_exclusive_for_writing(const std::filesystem::path& path) {
  for (;;) {
    // Not truncated on opening: the file may be another writer's, half written, until we hold it.
    Opened opened = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (opened.error != 0) return opened;
    // Waiting here can outlast the name: if the holder renames the file over its target, our
    // descriptor refers to the finished target. Truncating it then would wipe the new contents, so
    // the name is checked first and the loop opens it afresh.
    if (const int error = lock_waiting(opened.file)) return Opened{File(), error};
    if (!still_at(opened.file, path)) continue;  // the holder before us renamed it over its target
    if (::ftruncate(opened.file.fd(), 0) != 0) return Opened{File(), errno};
    return opened;
  }
}

Opened duplicate(const File& file) {
  // The new descriptor shares the open file with the old one, including its offset and any flock
  // lock, so the lock lasts until both are closed or it is explicitly released.
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Opened{File(), errno};
  return Opened{File(fd), 0};
}

// With a non-empty buffer, a count of 0 and no error means the end of the file. Fewer bytes than
// asked for is not an error, so callers loop.
ReadCount read_some(const File& file, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
    if (got >= 0) return ReadCount{static_cast<std::size_t>(got), 0};
    if (errno != EINTR) return ReadCount{0, errno};
  }
}

int write_all(const File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(file.fd(), bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would otherwise repeat forever, so it is reported as an I/O
    // error.
    if (wrote == 0) return EIO;
    // After 4 of 10 bytes are written, the next round offers the remaining 6. An error later on
    // leaves the earlier bytes in the file.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

int sync(const File& file) {
  return ::fsync(file.fd()) == 0 ? 0 : errno;
}

Replaced replace_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    File source(open_retrying(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.is_open()) return Replaced{false, errno};
    // The data reaches the disk before the rename, so a crash cannot leave the target's name on
    // contents that were never flushed.
    if (const int error = sync(source)) return Replaced{false, error};
  }
  // Opened before the rename, so that a folder that cannot be opened leaves the target untouched.
  const File folder = open_folder(to.parent_path());
  if (!folder.is_open()) return Replaced{false, errno};
  if (::rename(from.c_str(), to.c_str()) != 0) return Replaced{false, errno};
  // `moved` stays true even when this flush fails: the target has already been replaced, and the
  // error only says that the rename may not survive a crash.
  return Replaced{true, sync(folder)};
}

Replaced replace_durably(const File& file, const std::filesystem::path& from,
                         const std::filesystem::path& to) {
  // Compares the folders as spelled, so "./a" and "a" count as different. One folder descriptor
  // serves the check, the rename and the flush below.
  if (from.parent_path() != to.parent_path()) return Replaced{false, EXDEV};
  if (const int error = sync(file)) return Replaced{false, error};
  const File folder = open_folder(to.parent_path());
  if (!folder.is_open()) return Replaced{false, errno};
  struct stat opened {};
  struct stat named {};
  if (::fstat(file.fd(), &opened) != 0) return Replaced{false, errno};
  // Confirms that the name still leads to the file the caller wrote. A vanished name or another
  // inode gives ESTALE, which callers can tell from an ordinary rename failure.
  if (::fstatat(folder.fd(), from.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return Replaced{false, errno == ENOENT ? ESTALE : errno};
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return Replaced{false, ESTALE};
  if (::renameat(folder.fd(), from.filename().c_str(), folder.fd(), to.filename().c_str()) != 0)
    return Replaced{false, errno};
  return Replaced{true, sync(folder)};
}

int sync_folder(const std::filesystem::path& folder) {
  const File dir = open_folder(folder);
  if (!dir.is_open()) return errno;
  return sync(dir);
}

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit, Links links) {
  Opened opened = open_regular_for_reading(path, links);
  if (opened.error != 0) {
    // EINVAL is what open_regular reports for anything but a regular file, and ELOOP is what
    // opening gives for a refused link.
    switch (opened.error) {
      case ENOENT:
        return SmallFile{SmallRead::missing, {}, opened.error};
      case EINVAL:
      case ELOOP:
      case EISDIR:
        return SmallFile{SmallRead::not_regular, {}, opened.error};
      default:
        return SmallFile{SmallRead::failed, {}, opened.error};
    }
  }
  // Take at most limit + 1 bytes: one byte past the limit is enough to know it is too large.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - bytes.size());
    const ReadCount got = read_some(opened.file, std::span<char>(buffer, want));
    if (got.error != 0) return SmallFile{SmallRead::failed, {}, got.error};
    if (got.count == 0) break;
    bytes.append(buffer, got.count);
  }
  if (bytes.size() > limit) return SmallFile{SmallRead::too_large, {}, 0};
  return SmallFile{SmallRead::ok, std::move(bytes), 0};
}

Metadata metadata_no_follow(const std::filesystem::path& path) {
  return metadata_with(::lstat, path);
}

Metadata metadata_follow(const std::filesystem::path& path) {
  return metadata_with(::stat, path);
}

bool is_link(const std::filesystem::path& path) {
  return metadata_no_follow(path).kind == Kind::symlink;
}

Listing list_no_follow(const std::filesystem::path& folder) {
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Listing{{}, errno};
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return Listing{{}, error};
  }
  Listing listing;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing.error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry that cannot be examined, perhaps removed since it was read, stays in the list with
    // its error.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      listing.entries.push_back(DirEntry{std::string(name), Kind::missing, errno});
    } else {
      listing.entries.push_back(DirEntry{std::string(name), kind_of(info.st_mode), 0});
    }
  }
  ::closedir(dir);
  // A partial list is dropped so that it cannot pass for the whole folder.
  if (listing.error != 0) listing.entries.clear();
  return listing;
}

namespace {

LockAttempt lock_opened(const std::filesystem::path& path, short type, bool wait) {
  File file(open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.is_open()) return LockAttempt{FileLock{}, errno, false};
  if (const int error = lock_file(file, type, wait)) return LockAttempt{FileLock{}, error, true};
  return LockAttempt{FileLock{std::move(file)}, 0, true};
}

}  // namespace

LockAttempt try_lock_exclusive(const std::filesystem::path& path) {
  return lock_opened(path, F_WRLCK, false);
}

LockAttempt lock_exclusive(const std::filesystem::path& path) {
  return lock_opened(path, F_WRLCK, true);
}

LockAttempt try_lock_shared(const std::filesystem::path& path) {
  return lock_opened(path, F_RDLCK, false);
}

LockAttempt try_lock_shared_existing(const std::filesystem::path& path) {
  // Read-only and never created, so that a folder nobody may write to can still be checked;
  // non-blocking, so that a FIFO at the name cannot hold the caller.
  File file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) return LockAttempt{FileLock{}, errno, false};
  if (const int error = lock_file(file, F_RDLCK, false)) return LockAttempt{FileLock{}, error, true};
  return LockAttempt{FileLock{std::move(file)}, 0, true};
}

bool locked_exclusively(const std::filesystem::path& path) {
  const File file(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) return false;  // no file, no holder
  // Asks whether a shared lock could be placed, which only an exclusive holder prevents; nothing
  // is taken, so the test never stands in another launcher's way.
  struct flock range = whole_file(F_RDLCK);
  if (::fcntl(file.fd(), F_OFD_GETLK, &range) != 0) return false;
  return range.l_type != F_UNLCK;
}

}  // namespace platform::files
