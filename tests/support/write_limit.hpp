#pragma once
// Makes the disk refuse further bytes as a full one would, without a file system that really runs
// full: for the lifetime of the value, the process's file-size limit (RLIMIT_FSIZE) stops every
// write past `bytes` into any file with EFBIG, and SIGXFSZ is ignored so that the write fails
// instead of ending the process. The limit is process-wide: arm it only around the call under test.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace write_limit {

class Armed {
 public:
  explicit Armed(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("cannot read the file-size limit");
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = std::min(bytes, saved_.rlim_max);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("cannot set the file-size limit");
  }
  ~Armed() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

}  // namespace write_limit
