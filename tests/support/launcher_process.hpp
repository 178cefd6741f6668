#pragma once
// A launcher executable as a live process a test talks to: pipes on its three standard streams,
// control requests written as JSON lines and their answers read back by id (the test-configured
// launcher's control channel, src/shell/testing/test_control.cpp).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_process {

class Launcher {
 public:
  // `environment` changes the inherited environment: a value sets a variable, nothing removes it.
  Launcher(const std::vector<std::string>& arguments,
           const std::map<std::string, std::optional<std::string>>& environment,
           const std::string& executable);
  ~Launcher();

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool started() const { return pid_ > 0; }

  // Sends one control request and waits for its answer line.
  nlohmann::json request(nlohmann::json message,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Runs the body of an async function in the page and gives its value; a failed run fails the test.
  nlohmann::json script(const std::string& body);

  nlohmann::json window();

  // Waits until the page has loaded and its bridge is in place, asking at most `attempts` times
  // with a tenth of a second between.
  bool wait_for_page(int attempts = 100);

  // The exit code, or nothing when the process is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string error_output();

 private:
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

}  // namespace launcher_process
