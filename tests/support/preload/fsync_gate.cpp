// Preloaded into a driver process (LD_PRELOAD) to hold the flush of one chosen file while a test
// acts: the first fsync of the file named by QV_FSYNC_GATE_FILE opens the FIFO named by
// QV_FSYNC_GATE_FIFO for reading, which the test sees as the flush having been reached, and waits
// for a byte (or the test's end of the FIFO) before the flush goes on. Every other fsync passes
// straight to the kernel.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> held_once{false};

bool names_chosen_file(int fd) {
  const char* chosen = std::getenv("QV_FSYNC_GATE_FILE");
  if (chosen == nullptr) return false;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 && static_cast<std::size_t>(length) == std::strlen(chosen) &&
         std::memcmp(target, chosen, static_cast<std::size_t>(length)) == 0;
}

void wait_at_gate() {
  const char* fifo = std::getenv("QV_FSYNC_GATE_FIFO");
  if (fifo == nullptr) return;
  int gate = -1;
  do {
    gate = ::open(fifo, O_RDONLY | O_CLOEXEC);
  } while (gate < 0 && errno == EINTR);
  if (gate < 0) return;
  char byte = 0;
  while (::read(gate, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(gate);
}

}  // namespace

extern "C" int fsync(int fd) {
  if (!held_once.load() && names_chosen_file(fd) && !held_once.exchange(true)) {
    const int saved = errno;
    wait_at_gate();
    errno = saved;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
