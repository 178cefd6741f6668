#pragma once
// A launcher executable as a live process a test talks to: pipes on its three standard streams,
// control requests written as JSON lines and their answers read back by id (the test-configured
// launcher's control channel, src/shell/testing/test_control.cpp).
// The launcher leads a process group of its own, which WebKit's web and network processes (and a
// launcher restarted after an update) belong to as well; the launcher's end ends the whole group,
// and waits until none of it runs any more, so that the test may then remove the folders they
// wrote in.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "wait_bound.hpp"

namespace launcher_process {

// A process as the system lists it in /proc.
struct ProcessStatus {
  char state = 0;  // 'R', 'S', 'D', … ; 'Z' once it has ended and waits to be reaped
  pid_t parent = 0;
  pid_t group = 0;
  // A process that has ended has closed its files and writes nothing any more.
  bool runs() const { return state != 'Z' && state != 'X'; }
};
// Nothing once the process is gone.
std::optional<ProcessStatus> process_status(pid_t pid);
// The processes that still run and match `which`.
std::vector<pid_t> running_processes(const std::function<bool(const ProcessStatus&)>& which);

class Launcher {
 public:
  // `environment` changes the inherited environment: a value sets a variable, nothing removes it.
  // Without a service origin there (fake::service_origin_variable), the launcher gets one of its
  // own that refuses connections.
  Launcher(const std::vector<std::string>& arguments,
           const std::map<std::string, std::optional<std::string>>& environment,
           const std::string& executable);
  ~Launcher();

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool started() const { return pid_ > 0; }
  // The service origin the launcher was given.
  const std::string& service_origin() const { return service_origin_; }

  // Sends one control request and waits for its answer line, at most `timeout`, or with
  // `until_answered` as long as the launcher runs.
  nlohmann::json request(nlohmann::json message, std::chrono::milliseconds timeout = wait_bound::broken_case);
  static constexpr std::chrono::milliseconds until_answered{-1};

  // Runs the body of an async function in the page and gives its value; a failed run fails the test.
  // It waits for the script's answer, however long the page takes: the script bounds its own waits.
  nlohmann::json script(const std::string& body);

  nlohmann::json window();

  // Waits until the page has loaded and its bridge is in place, asking again a tenth of a second
  // after each answer, for at most `limit`.
  bool wait_for_page(std::chrono::milliseconds limit = wait_bound::broken_case);

  // The exit code, or nothing when the process is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string error_output();

  // Ends the launcher and every process of its group, and waits until none of them runs any more.
  // After a launcher's own exit its group is first given `timeout` to end by itself. False, with a
  // note on standard error, when some still ran after `timeout`.
  bool end(std::chrono::milliseconds timeout = wait_bound::broken_case);

 private:
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<fake::HeldPort> refusing_origin_;
  std::string service_origin_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace launcher_process
