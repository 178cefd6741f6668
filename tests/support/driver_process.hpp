#pragma once
// The headless driver as a live process a test talks to: JSON lines written to its standard input
// and its replies read back by id, while it runs. Also the service origin of a test's own that the
// driver (or the test-configured launcher) is pointed at, served by a fake host.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "wait_bound.hpp"

namespace driver_process {

struct DriverOptions {
  std::filesystem::path executable;      // the driver to run; empty for the built one
  std::vector<std::string> environment;  // "NAME=value" entries added to this process's own
  // The service origin the driver talks to; empty for one of its own that refuses connections.
  std::string service_origin;
};

// A fake service host on a port of the test's own, for the drivers and test-configured launchers
// the test starts: no other test's launcher or driver reaches it, and no other test's host answers
// them.
class DriverOriginHost {
 public:
  // Without `listening`, the origin is held but refuses connections until `listen`.
  explicit DriverOriginHost(bool listening = true);
  DriverOriginHost(const DriverOriginHost&) = delete;
  DriverOriginHost& operator=(const DriverOriginHost&) = delete;

  void listen();
  fake::ServiceHost& host() { return *host_; }
  std::string origin() const { return port_.origin(); }
  // The "NAME=value" entry that points a driver or a test-configured launcher at this origin.
  std::string environment() const;
  // Driver options with this origin.
  DriverOptions options() const;

 private:
  fake::HeldPort port_;
  std::unique_ptr<fake::ServiceHost> host_;
};

// This process's environment with `entries` ("NAME=value") in place of inherited entries of the
// same names, as posix_spawn takes it.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& entries);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

class Driver {
 public:
  explicit Driver(const std::vector<std::string>& args, const DriverOptions& options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Sends one command and waits (at most `timeout`) for its reply line.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = wait_bound::broken_case);
  // Sends one command without waiting for its reply; gives the id to wait for it by.
  nlohmann::json start(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Waits (at most `timeout`) for the reply to a started command. Nothing when the driver ended
  // without giving it, as a driver does that restarts after installing an update.
  std::optional<nlohmann::json> reply_to(const nlohmann::json& id,
                                         std::chrono::milliseconds timeout = wait_bound::broken_case);
  // Queues the answer of the next folder pick.
  void pick(const std::optional<std::filesystem::path>& folder);
  // The snapshot's value.
  nlohmann::json snapshot();
  // Polls the snapshot until `done` holds for it (at most `timeout`); every snapshot seen goes to
  // `seen` when given. Gives the last snapshot.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& done,
                          std::vector<nlohmann::json>* seen = nullptr,
                          std::chrono::milliseconds timeout = wait_bound::broken_case);
  // Ends the input and waits for the driver to exit; gives its exit code.
  int finish();

 private:
  nlohmann::json read_reply(const nlohmann::json& id, std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> next_reply(const nlohmann::json& id, std::chrono::milliseconds timeout);
  void send(const nlohmann::json& line);

  std::unique_ptr<fake::HeldPort> refusing_origin_;  // when the test named no origin
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  long next_id_ = 1;
  std::string buffered_;
  std::vector<nlohmann::json> unclaimed_;
};

// Signs the pilot in (the fake account service must accept the name) and checks the realm, so
// that the launcher offers Play.
void sign_in_for_play(Driver& driver, const std::string& username);

// Presses Play and waits until the launch is over: the game runs, or the launch ended with its
// notice. Gives the snapshot then.
nlohmann::json press_play(Driver& driver);

// Waits until the game session has ended and its outcome is the notice; gives the snapshot then.
nlohmann::json wait_for_session_end(Driver& driver);

// Waits until the long operation just started has ended (before a worker's own closing notice, if
// it has one); gives the snapshot then.
nlohmann::json wait_until_idle(Driver& driver);

}  // namespace driver_process
