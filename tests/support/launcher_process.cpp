/*
 * Starts a launcher in a process group of its own, exchanges JSON lines with it over pipes and
 * ends the whole group. `request` writes one line and gathers the answer through `read_some` into
 * `buffer_`; `script`, `window` and `wait_for_page` are built on it. The request counter and the
 * buffer have no lock, so one thread at a time may talk to a launcher. `wait_exit` only notes the
 * exit and leaves the process unreaped; `end` uses that note to choose between waiting and
 * killing, watches /proc until the group is empty and then reaps.
 */
#include "launcher_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

// POSIX leaves this declaration to the program; the constructor starts from these variables.
extern char** environ;

namespace launcher_process {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::optional<ProcessStatus> process_status(pid_t pid) {
  // Read with the system's calls: a process that ends meanwhile fails the read (ESRCH), which a
  // C++ stream would throw, also from a destructor.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  // Only the first few fields are needed, so a line longer than the buffer does no harm when it is
  // cut.
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  const std::string text(buffer, static_cast<std::size_t>(length));
  const auto name_end = text.rfind(')');  // the command name may hold spaces and parentheses
  ProcessStatus status;
  long parent = 0, group = 0;
  // For "42 (my (app)) S 7 42 …" the scan starts after the last parenthesis and reads state S,
  // parent 7 and group 42.
  if (name_end == std::string::npos ||
      std::sscanf(text.c_str() + name_end + 1, " %c %ld %ld", &status.state, &parent, &group) != 3)
    return std::nullopt;
  status.parent = static_cast<pid_t>(parent);
  status.group = static_cast<pid_t>(group);
  return status;
}

std::vector<pid_t> running_processes(const std::function<bool(const ProcessStatus&)>& which) {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (const dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
    const auto status = process_status(pid);
    // A process may end between the listing and this read; it then has no status and is left out.
    // The result is a snapshot, so callers that wait must ask again.
    if (status && status->runs() && which(*status)) found.push_back(pid);
  }
  closedir(processes);
  return found;
}

Launcher::Launcher(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::optional<std::string>>& environment,
                   const std::string& executable) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  // What counts is whether the name is present, not its value: an entry holding nothing has
  // removed the variable above, and the launcher then starts without an origin and
  // `service_origin_` stays empty. The held port lives as long as this object, so the refusing
  // origin stays refused.
  if (!environment.contains(fake::service_origin_variable)) {
    refusing_origin_ = std::make_unique<fake::HeldPort>();
    variables[fake::service_origin_variable] = refusing_origin_->origin();
  }
  const auto origin = variables.find(fake::service_origin_variable);
  if (origin != variables.end()) service_origin_ = origin->second;
  std::vector<std::string> env_text, argv_text{executable};
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // The pointers are taken only after both string lists are complete, because a list that grows
  // may move its strings.
  std::vector<char*> env, argv;
  for (auto& text : env_text) env.push_back(text.data());
  for (auto& text : argv_text) argv.push_back(text.data());
  env.push_back(nullptr);
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // All six pipe ends close when the launcher starts; the copies made by dup2 at 0, 1 and 2 do not
  // carry the flag and stay open. A launcher that kept the write end of its own input would never
  // see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, numbered as the launcher
  // `posix_spawn` returns its error and takes a path, with no search of PATH. A failure leaves
  // `started` false, and `end` then has nothing to do.
  if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), env.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The launcher's ends must be closed here too, or reading its output would never reach the end
  // of the stream after it has gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
}

// The group is ended while the pipes are still open, so the launcher does not see its streams
// close first.
Launcher::~Launcher() {
  end();
  for (const int fd : {input_, output_, errors_})
    if (fd >= 0) close(fd);
}

json Launcher::request(json message, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  message["id"] = id;
  const auto line = message.dump() + "\n";
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return json{{"ok", false}};
  // `until_answered` is -1 ms, which added to the current time would give a deadline already past,
  // so it is mapped to the latest time there is.
  const auto deadline = timeout == until_answered ? std::chrono::steady_clock::time_point::max()
                                                  : std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Complete lines are used up one by one. Lines that are not JSON objects, or that answer an
    // earlier request which timed out, are dropped; an unfinished last line stays in `buffer_` for
    // the next read.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      const auto reply = json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", -1) == id) return reply;
    }
    // Without a deadline this still ends when the launcher's output closes.
    if (!read_some(output_, buffer_, deadline)) break;
  }
  return json{{"ok", false}, {"error", "no answer from the launcher"}};
}

json Launcher::script(const std::string& body) {
  auto reply = request({{"script", body}}, until_answered);
  // The expectation marks the test as failed but does not stop it; the caller then gets null when
  // the reply has no value.
  EXPECT_TRUE(reply.value("ok", false)) << body << "\n" << reply.dump();
  return reply.value("value", json());
}

json Launcher::window() {
  return request({{"native", "window"}}).value("value", json());
}

bool Launcher::wait_for_page(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero or less must not reach `request`: there -1 ms means waiting without a limit.
    if (left.count() <= 0) return false;
    const auto ready = request({{"script",
                                 "return document.readyState === 'complete' && "
                                 "typeof window.__QUORVANTA_SHELL__?.invoke === 'function';"}},
                               left);
    if (ready.value("value", json()) == true) return true;
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<int> Launcher::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && !exit_code_ && std::chrono::steady_clock::now() < deadline) {
    // Left unreaped until `end`: the group keeps its number, which no other process can then take.
    siginfo_t info{};
    // With WNOHANG the call also succeeds while the process still runs, and `si_pid` is then 0, so
    // the process id has to be compared as well.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // A signal is reported as a shell does: SIGKILL (9) gives 137.
      exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return exit_code_;
}

// Calling it again is harmless, since `pid_` is -1 after the first time. An exit counts as the
// launcher's own only if `wait_exit` has seen it; otherwise the group is killed at once.
bool Launcher::end(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  const pid_t group = pid_;
  const auto in_group = [group](const ProcessStatus& status) { return status.group == group; };
  const auto all_ended_within = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool none = false;
    // The unreaped launcher is a zombie, which does not count as running, so the group can be
    // found empty before the reaping below.
    while (!(none = running_processes(in_group).empty()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return none;
  };
  // A launcher that has exited by itself leaves its web view's processes to end by themselves, as
  // they do for a user: the network process still writes the page's local storage then.
  bool ended = exit_code_ && all_ended_within(timeout);
  if (!ended) {
    kill(-group, SIGKILL);
    ended = all_ended_within(timeout);
  }
  // Reaping comes last, because it frees the number that the kill and the search above rely on.
  waitpid(group, nullptr, 0);
  pid_ = -1;
  if (!ended)
    std::fprintf(stderr, "note: processes of the launcher's group %d still ran %lld ms after its end\n",
                 static_cast<int>(group), static_cast<long long>(timeout.count()));
  return ended;
}

// Reads until the stream closes, or for two seconds while some process still holds it open. What
// was read is gone from the pipe, so a second call gives only newer text.
std::string Launcher::error_output() {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (read_some(errors_, text, deadline)) {
  }
  return text;
}

bool Launcher::read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  // `poll` takes an int of milliseconds; a longer wait, such as that of `until_answered`, becomes
  // -1, which waits without limit.
  const int wait = left.count() > std::numeric_limits<int>::max() ? -1 : static_cast<int>(left.count());
  // A closed stream wakes `poll` as well, and the read below then gives 0, so false stands for the
  // deadline, the end of the stream or an error.
  if (poll(&waiting, 1, wait) <= 0) return false;
  char chunk[65536];
  const auto got = read(fd, chunk, sizeof chunk);
  if (got <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(got));
  return true;
}

}  // namespace launcher_process
