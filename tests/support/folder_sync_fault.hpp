#pragma once
// Makes the flush of one chosen folder fail as a failing disk would (EIO). The tests run as root,
// so no permission can make a folder flush fail; instead this file defines the process's `fsync`
// (the executable's definition takes the place of the system library's) and passes every other
// call on to the kernel. Include it in exactly one source file of a test executable.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace folder_sync_fault {

// The folder whose flushes fail; empty lets every flush through.
inline std::filesystem::path failing;
// How many flushes of that folder were refused.
inline int refused = 0;

// Arms the fault for one folder for the lifetime of the value.
struct Armed {
  explicit Armed(const std::filesystem::path& folder) {
    failing = folder;
    refused = 0;
  }
  ~Armed() { failing.clear(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

inline bool is_failing_folder(int fd) {
  if (failing.empty()) return false;
  struct stat opened {};
  struct stat chosen {};
  return ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode) && ::stat(failing.c_str(), &chosen) == 0 &&
         opened.st_dev == chosen.st_dev && opened.st_ino == chosen.st_ino;
}

}  // namespace folder_sync_fault

extern "C" int fsync(int fd) {
  if (folder_sync_fault::is_failing_folder(fd)) {
    ++folder_sync_fault::refused;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
