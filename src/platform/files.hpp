#pragma once
// The launcher's thin layer over the operating system's file calls. Every function answers with
// errno-style results (0 for success, else the system error number); callers turn those into their
// own sentences. Every descriptor is opened close-on-exec, so a spawned program inherits none of
// them (and in particular no lock); files are created without following a link at the final name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

// An open file descriptor, closed when the handle goes away. Move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the descriptor now; returns the errno of a failed close, else 0.
  int close();
  int release();

 private:
  int fd_ = -1;
};

// Whether an operation may pass through a symbolic link at the final name of its path.
enum class Links { follow, refuse };

struct Opened {
  File file;
  int error = 0;  // 0 when `file` is open
};

// Whether the open file is still the one at the name (not renamed away, removed or replaced
// meanwhile); a link at the name is not followed.
bool still_at(const File& file, const std::filesystem::path& path);

// Opens an existing regular file for reading (non-blocking open, so a FIFO or a device never
// hangs the caller). A path that is not a regular file gives EINVAL, a link with Links::refuse
// gives ELOOP.
Opened open_regular_for_reading(const std::filesystem::path& path, Links links = Links::follow);

// How a file opened for writing treats an existing file of that name.
enum class Existing { truncate, refuse };

// Creates (or truncates) a file for writing with mode 0644, never following a link at the final
// name and never waiting on a FIFO there; anything but a regular file at the name gives an error.
// Existing::refuse fails with EEXIST when the name is taken.
Opened create_for_writing(const std::filesystem::path& path, Existing existing = Existing::truncate);

// Like create_for_writing with Existing::truncate, for a temporary file that every writer of one
// target shares (also writers in other processes): the file is locked exclusively before it is
// truncated, waiting while another writer holds it, and the lock lasts until the descriptor is
// closed. A lock won on a file that its last holder has meanwhile renamed away is given up and the
// name opened anew, so the lock always belongs to the file at the name.
Opened create_exclusive_for_writing(const std::filesystem::path& path);

// A second descriptor of the same open file, sharing its position; close-on-exec like every other.
Opened duplicate(const File& file);

struct ReadCount {
  std::size_t count = 0;  // 0 with error 0 means end of file
  int error = 0;
};

// One read of up to `buffer.size()` bytes, retried on EINTR.
ReadCount read_some(const File& file, std::span<char> buffer);

// Writes every byte, looping over short writes and EINTR.
int write_all(const File& file, std::string_view bytes);

// Flushes the file's data and metadata to the disk.
int sync(const File& file);

// What a durable replace did: `error` is its first failure (0 for none) and `moved` whether the
// rename took effect, so that a failed flush of the folder after the rename is not mistaken for a
// target left as it was.
struct Replaced {
  bool moved = false;
  int error = 0;
};

// Durable atomic replace: flushes `from` to the disk, opens the folder of `to`, renames `from` over
// `to` in one step (a reader sees the old or the new file, never a mix) and flushes that folder, so
// the move survives a crash once it ends without an error.
Replaced replace_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for a file still open from its writing, named `from` in the folder of `to`: flushes
// `file`, opens that folder and, only while `from` still names this very file there (else ESTALE
// and nothing moves), renames it over `to` relative to the opened folder. `from` is never opened
// again, so what moves is what was written through `file`.
Replaced replace_durably(const File& file, const std::filesystem::path& from,
                         const std::filesystem::path& to);

// Flushes a folder's entries (names added, renamed or removed in it) to the disk.
int sync_folder(const std::filesystem::path& folder);

// Outcome of a bounded read of a small file.
enum class SmallRead {
  ok,
  missing,      // no such file (or a missing folder on the way)
  not_regular,  // a folder, FIFO, device or socket; or a link when links are refused
  too_large,    // more than the limit
  failed,       // any other error
};

struct SmallFile {
  SmallRead status = SmallRead::failed;
  std::string bytes;  // the whole content when status is ok
  int error = 0;      // the system error behind `missing` and `failed`
};

// Reads a small file whole, taking at most limit + 1 bytes from it: opened non-blocking, required
// to be a regular file by fstat, and refused as too large once more than `limit` bytes arrive.
SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit, Links links = Links::follow);

// The kind of a directory entry, read without following links.
enum class Kind { missing, regular, directory, symlink, other };

struct Metadata {
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  int error = 0;  // ENOENT/ENOTDIR come back as Kind::missing with the error set
};

// lstat: the entry itself, never what a link points to.
Metadata metadata_no_follow(const std::filesystem::path& path);

// stat: follows links at every step.
Metadata metadata_follow(const std::filesystem::path& path);

// True when the entry exists and is a symbolic link.
bool is_link(const std::filesystem::path& path);

struct DirEntry {
  std::string name;
  Kind kind = Kind::missing;
  int error = 0;  // the entry could not be examined
};

struct Listing {
  std::vector<DirEntry> entries;  // in the order the system lists them, without "." and ".."
  int error = 0;                  // the folder itself could not be opened or read
};

// Lists a folder without following a link at the folder itself (a link gives ELOOP/ENOTDIR) and
// classifies each entry without following links.
Listing list_no_follow(const std::filesystem::path& folder);

// A held lock over a whole file; released when the handle is closed or destroyed, unless another
// process holds a copy of its descriptor (see `process::Command::held`): the lock then lasts until
// the last process holding it has closed it or ended.
struct FileLock {
  File file;
  bool held() const { return file.is_open(); }
};

struct LockAttempt {
  FileLock lock;
  int error = 0;        // EWOULDBLOCK when another holder has it
  bool opened = false;  // the file itself could be opened (a failure after it is the lock's)
};

// Opens (creating when missing, never truncating) and locks `path` exclusively without waiting.
// A second attempt from the same process fails too, as the lock belongs to the open file.
LockAttempt try_lock_exclusive(const std::filesystem::path& path);

// Like try_lock_exclusive, but waits while another holder has the lock. For a lock file that
// guards a short read-and-write of another file and is itself never renamed or removed.
LockAttempt lock_exclusive(const std::filesystem::path& path);

// Like try_lock_exclusive, but the lock may be shared by any number of shared holders; it fails
// only while an exclusive holder has the file (and keeps an exclusive attempt out meanwhile).
LockAttempt try_lock_shared(const std::filesystem::path& path);

// Like try_lock_shared, for a lock file that may lie where nothing can be written: the file is
// opened for reading only and never created (a missing file gives `opened` false with ENOENT).
LockAttempt try_lock_shared_existing(const std::filesystem::path& path);

// Whether someone holds `path` exclusively, in this process or another. Tests without taking
// anything, so it never makes another holder's attempt fail; a missing file is not held.
bool locked_exclusively(const std::filesystem::path& path);

}  // namespace platform::files
