/*
 * Runs launcher commands inside the test process and turns their callback answers into plain
 * return values. Blocking jobs handed to the host become threads, joined by join_all or at the
 * latest when the host is destroyed. dispatch gives the command dispatcher a callback and sleeps
 * until it is called, and call adds the test's expectations on top. The remaining functions build
 * the JSON a realm's service answers with, route it on a fake host, and wait for health probes to
 * settle.
 */
#include "command_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "wait_bound.hpp"

namespace harness {

TestHost::~TestHost() {
  join_all();
}

void TestHost::run_blocking(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (dropping_) return;  // the job is destroyed unrun
  threads_.emplace_back(std::move(job));
}

std::optional<std::filesystem::path> TestHost::pick_folder(const std::string&, const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  // A test that queued nothing gets the same answer as one that queued nullopt: no folder.
  if (picks_.empty()) return std::nullopt;
  auto pick = std::move(picks_.front());
  picks_.pop_front();
  return pick;
}

void TestHost::restart() {}

void TestHost::queue_pick(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(folder));
}

void TestHost::join_all() {
  // A job may call run_blocking while it is being joined, so the list is taken again until a pass
  // finds it empty. If one job starts a second, the first pass joins the first, the next pass
  // joins the second and the third returns.
  for (;;) {
    std::vector<std::thread> running;
    {
      // The lock covers only the swap. Joining under it would deadlock with a running job that
      // calls run_blocking, which needs the same mutex.
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (auto& thread : running) thread.join();
  }
}

Outcome dispatch(const commands::CommandContext& context, const std::string& name,
                 const nlohmann::json& args) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<nlohmann::json>> reply;
    std::string reply_text;
    int replies = 0;
  };
  // Shared ownership keeps the mutex and the reply slots alive for a callback that comes after the
  // wait has given up and this function has returned.
  auto shared = std::make_shared<Shared>();
  Outcome outcome;
  outcome.handled =
      commands::dispatch_command(context, name, args, [shared](Result<nlohmann::ordered_json> reply) {
        std::lock_guard lock(shared->mutex);
        ++shared->replies;
        if (reply) {
          // The text is taken from the ordered value, because the conversion to plain json below
          // sorts object keys.
          shared->reply_text = reply->dump();
          shared->reply = Result<nlohmann::json>(nlohmann::json(*reply));
        } else {
          shared->reply = Result<nlohmann::json>(reply.failure());
        }
        shared->answered.notify_all();
      });
  // Locked only after dispatch_command has returned, since a command that answers on this thread
  // takes the same mutex in the callback.
  std::unique_lock lock(shared->mutex);
  if (outcome.handled) {
    // The predicate also covers a reply that came before the wait began: replies is already 1 and
    // the wait ends at once. On a timeout reply stays empty and replies stays 0.
    shared->answered.wait_for(lock, std::chrono::minutes(1), [&] { return shared->replies > 0; });
  }
  outcome.reply = shared->reply;
  outcome.reply_text = shared->reply_text;
  outcome.replies = shared->replies;
  return outcome;
}

Result<nlohmann::json> call(const commands::CommandContext& context, const std::string& name,
                            const nlohmann::json& args) {
  Outcome outcome = dispatch(context, name, args);
  EXPECT_TRUE(outcome.handled) << name;
  EXPECT_TRUE(outcome.reply.has_value()) << name << " was not answered";
  // EXPECT_TRUE records a failure and carries on, so an empty reply must be turned into a failed
  // Result before it is dereferenced.
  if (!outcome.reply) return fail("No reply.");
  return *outcome.reply;
}

std::string health_body(realm::Realm realm, std::uint32_t protocol, std::uint32_t players) {
  nlohmann::json body{{"realm", std::string(realm::service_id(realm))},
                      {"ok", true},
                      {"authority_available", true},
                      {"protocol", protocol},
                      {"players_online", players}};
  return body.dump();
}

// With sequence 7 the version is "1.0.7" and the package name ends in "-7.zip". The realm is named
// by id here, but by service_id in the health document.
std::string release_body(realm::Realm realm, std::uint32_t sequence, std::uint32_t protocol) {
  nlohmann::json body{{"realm", std::string(realm::id(realm))},
                      {"sequence", sequence},
                      {"launcher_sequence", sequence},
                      {"protocol", protocol},
                      {"version", "1.0." + std::to_string(sequence)},
                      {"package", "Quorvanta-Ryvo-Windows-" + std::to_string(sequence) + ".zip"},
                      {"sha256", std::string(64, 'a')},
                      {"launcher_sha256", std::string(64, 'b')},
                      {"package_bytes", 1000},
                      {"launcher_bytes", 100},
                      {"notes", nlohmann::json::array()},
                      {"release_history", nlohmann::json::array()}};
  return body.dump();
}

std::string health_path(realm::Realm realm) {
  return std::string(realm::base_path(realm)) + "/v1/health";
}

std::string release_path(realm::Realm realm) {
  return std::string(realm::base_path(realm)) + "/releases/current.json";
}

void serve_realm(fake::ServiceHost& host, realm::Realm realm, std::uint32_t protocol,
                 std::uint32_t sequence) {
  host.route("GET", health_path(realm), fake::Reply{.body = health_body(realm, protocol)});
  host.route("GET", release_path(realm), fake::Reply{.body = release_body(realm, sequence, protocol)});
}

void wait_for_background_probes(desktop_state::Backend& backend) {
  wait_bound::until(
      [&] {
        // Each poll asks the backend for its data again. A cache without entries counts as
        // settled, because none_of is true for an empty range.
        auto data = backend.data();
        return std::none_of(data->health_cache.entries.begin(), data->health_cache.entries.end(),
                            [](const auto& entry) { return entry.second.in_flight; });
      },
      std::chrono::milliseconds(20));
}

}  // namespace harness
