// Start-up and idle cost of the launcher window: the time from process start to the first
// answered `snapshot`, the memory of the launcher and its web processes once idle, and the CPU
// they use while idle with the page polling twice a second.
//
//   bench_startup [--runs N] [--idle-seconds S]
//
// It starts the test-configured launcher with its control channel; without a display it runs
// itself again on a private virtual one. Targets: under 1 s, under 150 MB in all, under 1 % of
// one core.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kLauncher = QV_BINARY_DIR "/quorvanta-launcher-test";
const char* const kDisplayWrapper = QV_SOURCE_DIR "/tests/support/with-xvfb.sh";

struct Process {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string buffer;
};

Process start_launcher(const std::filesystem::path& root) {
  setenv("QUORVANTA_TEST_CONTROL", "1", 1);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string root_text = root.string();
  std::vector<char*> argv{const_cast<char*>(kLauncher), const_cast<char*>("--root"),
                          const_cast<char*>(root_text.c_str()), const_cast<char*>("--no-session-restore"),
                          nullptr};
  Process process;
  if (posix_spawn(&process.pid, kLauncher, &actions, nullptr, argv.data(), environ) != 0) process.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  process.input = in[1];
  process.output = out[0];
  return process;
}

std::optional<nlohmann::json> request(Process& process, int id, const std::string& script) {
  const auto line = nlohmann::json{{"id", id}, {"script", script}}.dump() + "\n";
  if (write(process.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::nullopt;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    for (auto end = process.buffer.find('\n'); end != std::string::npos; end = process.buffer.find('\n')) {
      auto reply = nlohmann::json::parse(process.buffer.substr(0, end), nullptr, false);
      process.buffer.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", -1) == id) return reply;
    }
    pollfd waiting{.fd = process.output, .events = POLLIN, .revents = 0};
    if (poll(&waiting, 1, 1000) <= 0) continue;
    char chunk[65536];
    const auto got = read(process.output, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    process.buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

void stop(Process& process) {
  if (process.pid > 0) {
    kill(process.pid, SIGKILL);
    waitpid(process.pid, nullptr, 0);
  }
  close(process.input);
  close(process.output);
}

// The launcher and every process below it (WebKit's web and network processes).
std::vector<pid_t> process_tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{top};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
  }
  return tree;
}

// One field of a process's memory summary, in kB. "Pss:" splits shared pages between the
// processes that share them; "Private_Dirty:" and "Private_Clean:" are the process's own.
long memory_kb(pid_t pid, const std::string& field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == field) {
      rollup >> value;
      return value;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

// User plus system CPU time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) utime = std::atol(field.c_str());
    if (index == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

long tree_cpu_ticks(pid_t top) {
  long total = 0;
  for (const pid_t pid : process_tree(top)) total += cpu_ticks(pid);
  return total;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::vector<char*> again{const_cast<char*>(kDisplayWrapper)};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    execv(kDisplayWrapper, again.data());
    std::perror("bench_startup: cannot start the virtual display");
    return 1;
  }
  int runs = 5, idle_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--idle-seconds") idle_seconds = std::max(2, std::atoi(argv[i + 1]));
  }
  const auto root = std::filesystem::temp_directory_path() / ("qv-bench-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);

  const std::string first_snapshot =
      "return typeof window.__QUORVANTA_SHELL__?.invoke === 'function' ? "
      "await window.__QUORVANTA_SHELL__.invoke('snapshot', {}) : null;";
  std::vector<double> startup_ms;
  long pss_kb = 0, private_kb = 0;
  double idle_cpu_percent = 0;
  for (int run = 0; run < runs; ++run) {
    const auto started = Clock::now();
    Process launcher = start_launcher(root);
    if (launcher.pid <= 0) {
      std::fprintf(stderr, "bench_startup: cannot start %s\n", kLauncher);
      return 1;
    }
    bool answered = false;
    for (int id = 1; id < 2000 && !answered; ++id) {
      const auto reply = request(launcher, id, first_snapshot);
      if (!reply) break;
      answered = reply->value("ok", false) && (*reply)["value"].is_object();
    }
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!answered) {
      std::fprintf(stderr, "bench_startup: the launcher never answered a snapshot\n");
      stop(launcher);
      return 1;
    }
    startup_ms.push_back(elapsed);

    if (run == runs - 1) {  // the last run also measures the idle launcher
      std::this_thread::sleep_for(5s);
      for (const pid_t pid : process_tree(launcher.pid)) {
        pss_kb += memory_kb(pid, "Pss:");
        private_kb += memory_kb(pid, "Private_Dirty:") + memory_kb(pid, "Private_Clean:");
      }
      const long ticks_before = tree_cpu_ticks(launcher.pid);
      const auto idle_started = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const long ticks = tree_cpu_ticks(launcher.pid) - ticks_before;
      const double seconds = std::chrono::duration<double>(Clock::now() - idle_started).count();
      idle_cpu_percent =
          100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    }
    stop(launcher);
  }
  std::filesystem::remove_all(root);

  std::sort(startup_ms.begin(), startup_ms.end());
  const double median = startup_ms[startup_ms.size() / 2];
  std::printf(
      "start to first answered snapshot: median %.0f ms, best %.0f ms, worst %.0f ms over %d runs (target < "
      "1000 ms: %s)\n",
      median, startup_ms.front(), startup_ms.back(), runs, verdict(median < 1000));
  std::printf(
      "memory once idle, launcher and web processes: %.1f MB proportional, %.1f MB private (target < 150 MB: "
      "%s)\n",
      static_cast<double>(pss_kb) / 1024.0, static_cast<double>(private_kb) / 1024.0,
      verdict(pss_kb < 150 * 1024));
  std::printf(
      "  (the proportional figure includes the shared libraries' pages; on a virtual display that\n"
      "   includes the software OpenGL renderer)\n");
  std::printf(
      "CPU while idle, page polling every 500 ms: %.2f %% of one core over %d s (target < 1 %%: %s)\n",
      idle_cpu_percent, idle_seconds, verdict(idle_cpu_percent < 1.0));
  return 0;
}
