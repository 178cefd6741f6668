#pragma once
// Drives the launcher's commands in-process the way the shell does: a test AppHost whose blocking
// jobs run on threads the harness joins, a call helper that waits for the one reply, and realm
// service replies for the fake service host.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_state.hpp"
#include "fake_service.hpp"
#include "main/dispatcher.hpp"
#include "platform/app_host.hpp"
#include "realm.hpp"
#include "result.hpp"

namespace harness {

class TestHost : public platform::AppHost {
 public:
  ~TestHost() override;

  void run_blocking(std::function<void()> job) override;
  std::optional<std::filesystem::path> pick_folder(const std::string& title,
                                                   const std::filesystem::path& start) override;
  void restart() override;

  // Drops every blocking job unrun from now on, as a runtime that shuts down would.
  void drop_jobs() { dropping_ = true; }
  void queue_pick(std::optional<std::filesystem::path> folder);
  void join_all();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::deque<std::optional<std::filesystem::path>> picks_;
  bool dropping_ = false;
};

// What a dispatched call gave: whether it was handled, and its reply when it was.
struct Outcome {
  bool handled = false;
  std::optional<Result<nlohmann::json>> reply;
  std::string reply_text;  // the value as the shell would send it, keys in the reply's own order
  int replies = 0;         // how many times the reply channel was called
};

// Dispatches one call and waits (at most a minute) for its reply.
Outcome dispatch(const commands::CommandContext& context, const std::string& name,
                 const nlohmann::json& args = nlohmann::json::object());

// The reply of a handled call; fails the test when the call was not handled or not answered.
Result<nlohmann::json> call(const commands::CommandContext& context, const std::string& name,
                            const nlohmann::json& args = nlohmann::json::object());

// Waits (bounded) until no health probe of the backend is in flight. A service check starts the
// other realm's probe on a detached thread; waiting lets its request land before a test counts
// the requests that come after.
void wait_for_background_probes(desktop_state::Backend& backend);

// A health reply of the realm: online with these numbers.
std::string health_body(realm::Realm realm, std::uint32_t protocol, std::uint32_t players = 12);

// A valid Windows release manifest of the realm.
std::string release_body(realm::Realm realm, std::uint32_t sequence, std::uint32_t protocol);

// Serves an online realm with a release of the given protocol on the fake host.
void serve_realm(fake::ServiceHost& host, realm::Realm realm, std::uint32_t protocol,
                 std::uint32_t sequence = 7);

// Paths of the realm's two documents on the service host.
std::string health_path(realm::Realm realm);
std::string release_path(realm::Realm realm);

}  // namespace harness
