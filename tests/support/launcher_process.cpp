/*
 * Starts a launcher with its standard streams on pipes and exchanges JSON lines with it. The
 * constructor spawns the process, `request` writes to its input and reads its output, and the
 * destructor ends whatever still runs. `script`, `window` and `wait_for_page` are all built on
 * `request`, while `read_some` does the timed reading for both output and errors. Text read past
 * the wanted answer stays in `buffer_` for the next request. A failed start shows only in
 * `started()`, so check that before anything else.
 */
#include "launcher_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace launcher_process {

using json = nlohmann::json;
using namespace std::chrono_literals;

Launcher::Launcher(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::optional<std::string>>& environment,
                   const std::string& executable) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Only the first '=' separates name and value: "A=b=c" gives the name "A" and the value "b=c".
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value)
      variables[name] = *value;
    else
      variables.erase(name);
  }
  std::vector<std::string> env_text, argv_text{executable};
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // Pointers are taken only once both text vectors are complete, because a growing vector moves
  // its strings and would leave the pointers dangling. Both lists need the closing null pointer.
  std::vector<char*> env, argv;
  for (auto& text : env_text) env.push_back(text.data());
  for (auto& text : argv_text) argv.push_back(text.data());
  env.push_back(nullptr);
  argv.push_back(nullptr);

  // Close-on-exec keeps the original pipe ends out of the child; the copies made on 0, 1 and 2
  // lose that flag and survive. Otherwise the child would hold the write end of its own input and
  // never see it end.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too, or reading its output would never reach the end
  // after it exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
}

Launcher::~Launcher() {
  // `exit_code_` is set once `wait_exit` has reaped the process. From then on the system may give
  // the pid to another process, so it must not be killed.
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {input_, output_, errors_})
    if (fd >= 0) close(fd);
}

json Launcher::request(json message, std::chrono::milliseconds timeout) {
  const int id = next_id_++;
  message["id"] = id;
  const auto line = message.dump() + "\n";
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return json{{"ok", false}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Lines that are not JSON objects or carry another id are dropped, such as a late answer to a
    // request that had already timed out. An incomplete last line stays in `buffer_` until the
    // rest arrives.
    for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
      const auto reply = json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", -1) == id) return reply;
    }
    if (!read_some(output_, buffer_, deadline)) break;
  }
  return json{{"ok", false}, {"error", "no answer from the launcher"}};
}

// The failed expectation does not stop the test; the caller then goes on with the value from the
// reply, or null when there is none.
json Launcher::script(const std::string& body) {
  auto reply = request({{"script", body}});
  EXPECT_TRUE(reply.value("ok", false)) << body << "\n" << reply.dump();
  return reply.value("value", json());
}

json Launcher::window() {
  return request({{"native", "window"}}).value("value", json());
}

bool Launcher::wait_for_page(int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Asked through `request`, not `script`, because a page that is not ready yet must not fail
    // the test. Each question has its own 20 second timeout, so `attempts` limits the questions
    // and not the total time.
    const auto ready = request({{"script",
                                 "return document.readyState === 'complete' && "
                                 "typeof window.__QUORVANTA_SHELL__?.invoke === 'function';"}});
    if (ready.value("value", json()) == true) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<int> Launcher::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Reads until the stream ends or two seconds have passed, so with a launcher that is still running
// it takes the full two seconds. Text returned once is not returned again.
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
  // A negative timeout would make `poll` wait without end, so a passed deadline returns here.
  // False also stands for end of stream and for a read error.
  if (left.count() <= 0) return false;
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const auto got = read(fd, chunk, sizeof chunk);
  if (got <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(got));
  return true;
}

}  // namespace launcher_process
