// posix_spawn with an argument vector: no shell ever parses what the launcher hands the program.
// The program's descriptors are exactly 0 (the null device), 1 and 2 (the caller's files): every
// other one is closed before it runs, on top of the close-on-exec flag that every launcher
// descriptor carries, so no lock or connection of the launcher lives on in the program or in
// anything the program starts.
//
// The descriptors the command holds (the game root's and the log's locks) go to a holder instead:
// a copy of the launcher made with `_Fork` that keeps them, starts the program, waits for it and
// exits with its exit code. So they are held exactly as long as the program runs, by the holder
// alone: a launcher that ends meanwhile leaves them held, and a process that the program leaves
// behind holds none of them. The holder is a copy of a process with many threads, so it runs only
// code that is safe there: system calls on descriptors and memory prepared before the copy, and
// glibc's posix_spawn, which starts the program with clone and execve and neither allocates nor
// locks. `_Fork` runs no library's fork handlers.

#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

extern char** environ;

namespace platform::process {
namespace {

std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }

  bool prepare(const files::File& output, const files::File& error_output) {
    actions_ready = posix_spawn_file_actions_init(&actions) == 0;
    attributes_ready = posix_spawnattr_init(&attributes) == 0;
    if (!actions_ready || !attributes_ready) return false;
    if (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0) return false;
    if (posix_spawn_file_actions_adddup2(&actions, output.fd(), 1) != 0) return false;
    if (posix_spawn_file_actions_adddup2(&actions, error_output.fd(), 2) != 0) return false;
    if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) return false;
    // The program starts with no blocked signals and every signal at its default action, whatever
    // the launcher's threads chose for themselves (an ignored SIGPIPE, for one).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawnattr_setsigmask(&attributes, &none) != 0) return false;
    if (posix_spawnattr_setsigdefault(&attributes, &all) != 0) return false;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(&attributes, flags) == 0;
  }
};

// A close-on-exec copy numbered 3 or above, which the holder's own 0 to 2 never overwrite.
files::File copy_above_standard_streams(int descriptor) {
  return files::File(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
}

// The argument vector or environment as the system takes it; points into `texts`.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The descriptors the holder keeps: close-on-exec copies of the launcher's, numbered 3 or above.
struct HolderFiles {
  files::File output;
  files::File error_output;
  files::File status;  // the write end of the pipe that tells whether the program started
  files::File null_device;
  std::vector<files::File> held;

  // All of them, in ascending order.
  std::vector<int> kept() const {
    std::vector<int> numbers{output.fd(), error_output.fd(), status.fd(), null_device.fd()};
    for (const files::File& file : held) numbers.push_back(file.fd());
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  std::array<int, 4> needed_only_to_start() const {
    return {output.fd(), error_output.fd(), status.fd(), null_device.fd()};
  }
};

std::optional<HolderFiles> copies_for_holder(const Command& command, const files::File& output,
                                             const files::File& error_output, const files::File& status) {
  const files::File null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  HolderFiles copies{.output = copy_above_standard_streams(output.fd()),
                     .error_output = copy_above_standard_streams(error_output.fd()),
                     .status = copy_above_standard_streams(status.fd()),
                     .null_device = copy_above_standard_streams(null_device.fd()),
                     .held = {}};
  bool complete = copies.output.is_open() && copies.error_output.is_open() && copies.status.is_open() &&
                  copies.null_device.is_open();
  for (const int descriptor : command.held) {
    copies.held.push_back(copy_above_standard_streams(descriptor));
    complete = complete && copies.held.back().is_open();
  }
  if (!complete) return std::nullopt;
  return copies;
}

// Everything the holder uses, made before the copy; its descriptors are numbered 3 or above.
struct HolderPlan {
  const SpawnSetup* setup = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int null_device = -1;
  int status = -1;
  const int* kept = nullptr;  // every descriptor the holder keeps, in ascending order
  std::size_t kept_count = 0;
  const int* closed_after_start = nullptr;  // what only the start needs: the output files, the status pipe
  std::size_t closed_after_start_count = 0;
};

void close_range_of(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const unsigned open_max = limit.rlim_cur >= INT_MAX ? INT_MAX : static_cast<unsigned>(limit.rlim_cur);
  for (unsigned fd = first; fd <= last && fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up that the plan does not keep: the copy got all of the
// launcher's, its connections and any lock another thread held at that moment.
void close_all_but(const HolderPlan& plan) {
  unsigned next = 3;
  for (std::size_t i = 0; i < plan.kept_count; ++i) {
    const auto kept = static_cast<unsigned>(plan.kept[i]);
    if (kept > next) close_range_of(next, kept - 1);
    next = kept + 1;
  }
  close_range_of(next, UINT_MAX);
}

// The holder's signals: none blocked, none handled by the launcher's code, which is not safe to
// run in the copy, and SIGPIPE ignored, so that telling a launcher that is gone never ends it.
void reset_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &action, nullptr);  // refused for SIGKILL, SIGSTOP and glibc's own
  }
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void write_status(int status, int error) {
  const auto* bytes = reinterpret_cast<const char*>(&error);
  std::size_t written = 0;
  while (written < sizeof error) {
    const ssize_t count = ::write(status, bytes + written, sizeof error - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Waits until the child has ended, through interruptions; gives whether its status was read.
bool waited_for(pid_t child, int& status) {
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child;
}

// The holder, in the copy: it never returns.
[[noreturn]] void run_holder(const HolderPlan& plan) {
  reset_signals();
  close_all_but(plan);
  for (int standard = 0; standard <= 2; ++standard) ::dup2(plan.null_device, standard);
  pid_t program = -1;
  const int error = ::posix_spawn(&program, plan.program, &plan.setup->actions, &plan.setup->attributes,
                                  plan.argv, plan.envp);
  write_status(plan.status, error);
  for (std::size_t i = 0; i < plan.closed_after_start_count; ++i) ::close(plan.closed_after_start[i]);
  if (error != 0) ::_exit(127);
  int status = 0;
  ::_exit(waited_for(program, status) ? exit_code_of(status) : 255);
}

// Reads what the holder tells of the start: 0 once the program runs, else the error. A holder
// that ended before telling gives EPIPE.
int read_start_status(int status) {
  int error = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  std::size_t read = 0;
  while (read < sizeof error) {
    const ssize_t count = ::read(status, bytes + read, sizeof error - read);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return EPIPE;
    read += static_cast<std::size_t>(count);
  }
  return error;
}

Result<int> wait_for(pid_t child) {
  int status = 0;
  if (!waited_for(child, status)) return fail("The program's result could not be read.");
  if (WIFEXITED(status) || WIFSIGNALED(status)) return exit_code_of(status);
  return fail("The program's result could not be read.");
}

// Makes the holder and waits until it tells that the program runs.
Result<Child> start_under_holder(const HolderPlan& plan) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // No launcher signal handler may run in the copy before it has reset them.
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t holder = ::_Fork();
  if (holder == 0) run_holder(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (holder < 0) return fail("The program could not be started.");
  return Child{holder};
}

}  // namespace

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (overrides.find(std::string(variable_name(text))) == overrides.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

Result<Child> start(const Command& command, const files::File& output, const files::File& error_output) {
  if (!output.is_open() || !error_output.is_open()) return fail("The program's output files are not open.");
  constexpr const char* unprepared = "The program could not be prepared.";
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(unprepared);
  files::File status_read(pipe_ends[0]);
  std::optional<HolderFiles> holder_files;
  {
    // Only the holder's copy may keep the pipe open, so that its end reads as the holder's end.
    const files::File status_write(pipe_ends[1]);
    holder_files = copies_for_holder(command, output, error_output, status_write);
  }
  if (!holder_files) return fail(unprepared);

  SpawnSetup setup;
  if (!setup.prepare(holder_files->output, holder_files->error_output)) return fail(unprepared);
  std::string program = command.program.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<std::string> environment = command.environment;
  std::vector<char*> envp = pointers_to(environment);
  const std::vector<int> kept = holder_files->kept();
  const std::array<int, 4> closed_after_start = holder_files->needed_only_to_start();
  const HolderPlan plan{.setup = &setup,
                        .program = program.c_str(),
                        .argv = argv.data(),
                        .envp = envp.data(),
                        .null_device = holder_files->null_device.fd(),
                        .status = holder_files->status.fd(),
                        .kept = kept.data(),
                        .kept_count = kept.size(),
                        .closed_after_start = closed_after_start.data(),
                        .closed_after_start_count = closed_after_start.size()};
  Result<Child> holder = start_under_holder(plan);
  holder_files.reset();  // the launcher's copies; the holder has its own
  if (!holder) return holder;
  if (read_start_status(status_read.fd()) != 0) {
    (void)wait_for(holder->id);
    return fail("The program could not be started.");
  }
  return holder;
}

Result<int> wait_for_exit(const Child& child) {
  if (child.id <= 0) return fail("There is no program to wait for.");
  return wait_for(child.id);
}

}  // namespace platform::process
