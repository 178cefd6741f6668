// quorvanta-driver: the launcher without a window, for tests. It runs the real setup hook and the
// real command dispatcher and speaks JSON lines:
//   in:  {"id":N,"command":"NAME","args":{…}}            dispatched as it arrives
//        {"id":N,"driver":"pick","folder":"/abs"|null}   queues the answer of the next folder pick
//   out: {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":"…"}, one line per reply, in
//        the order the replies complete.
// At the end of the input it waits for every outstanding reply and exits 0.
// It talks to the service origin in QUORVANTA_TEST_SERVICE_ORIGIN, else to the build's.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "main/dispatcher.hpp"
#include "main/setup.hpp"
#include "platform/app_host.hpp"
#include "self_update.hpp"
#include "validation.hpp"

extern const char* const quorvanta_driver_roots_pem;
extern const char* const quorvanta_test_update_pubkey;  // the build's test update key

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Writes whole reply lines; replies come from many threads.
class Output {
 public:
  void line(const OrderedJson& reply) {
    const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
  }

  void success(const Json& id, const OrderedJson& value) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = OrderedJson(id);
    reply["ok"] = true;
    reply["value"] = OrderedJson(value);
    line(reply);
  }

  void failure(const Json& id, const std::string& error) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = OrderedJson(id);
    reply["ok"] = false;
    reply["error"] = error;
    line(reply);
  }

 private:
  std::mutex mutex_;
};

// Counts the calls that have not been answered yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

// The shell's services without a window: blocking jobs on threads of their own, folder picks
// answered from the queue that "pick" lines fill.
class DriverHost : public platform::AppHost {
 public:
  void run_blocking(std::function<void()> job) override { std::thread(std::move(job)).detach(); }

  std::optional<std::filesystem::path> pick_folder(const std::string&,
                                                   const std::filesystem::path&) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !picks_.empty() || input_ended_; });
    if (picks_.empty()) return std::nullopt;  // no answer will ever come: a cancelled pick
    auto pick = std::move(picks_.front());
    picks_.pop_front();
    return pick;
  }

  // Ends the driver as a restart ends the launcher. Only standard output is flushed: the main
  // thread may be waiting for the next line on standard input, holding that stream's lock.
  void restart() override {
    std::fflush(stdout);
    std::_Exit(0);
  }

  void queue_pick(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    picks_.push_back(std::move(folder));
    changed_.notify_all();
  }

  void end_input() {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<std::filesystem::path>> picks_;
  bool input_ended_ = false;
};

struct Driver {
  commands::CommandContext context;
  DriverHost& host;
  Output& output;
  Outstanding& outstanding;

  void pick(const Json& id, const Json& request) {
    const auto folder = request.find("folder");
    if (folder != request.end() && folder->is_null()) {
      host.queue_pick(std::nullopt);
    } else if (folder != request.end() && folder->is_string() &&
               std::filesystem::path(folder->get<std::string>()).is_absolute()) {
      host.queue_pick(std::filesystem::path(folder->get<std::string>()));
    } else {
      return output.failure(id, "A pick needs an absolute \"folder\" or null.");
    }
    output.success(id, nullptr);
  }

  void command(const Json& id, const Json& request) {
    const auto name = request.find("command");
    if (name == request.end() || !name->is_string()) {
      return output.failure(id, "The line names no command.");
    }
    const auto args_member = request.find("args");
    const Json args = args_member == request.end() ? Json::object() : *args_member;
    outstanding.add();
    const bool handled = commands::dispatch_command(context, name->get<std::string>(), args,
                                                    [this, id](Result<OrderedJson> reply) {
                                                      if (reply) {
                                                        output.success(id, *reply);
                                                      } else {
                                                        output.failure(id, reply.error());
                                                      }
                                                      outstanding.done();
                                                    });
    if (!handled) {
      output.failure(id, "Unknown command.");
      outstanding.done();
    }
  }

  void line(const std::string& text) {
    validation::BoundedJson read = validation::parse_json_bounded(text);
    if (read.value.is_discarded()) return output.failure(nullptr, "The line is not JSON.");
    const Json& request = read.value;
    if (!request.is_object()) return output.failure(nullptr, "The line is not a JSON object.");
    const Json id = request.contains("id") ? request["id"] : Json(nullptr);
    const auto driver = request.find("driver");
    if (driver == request.end()) {
      const auto name = request.find("command");
      if (read.too_deep && name != request.end() && name->is_string()) {
        return output.failure(id, validation::nested_too_deeply(name->get<std::string>()));
      }
      return command(id, request);
    }
    if (read.too_deep) return output.failure(id, "The line is nested too deeply.");
    if (*driver == "pick") return pick(id, request);
    output.failure(id, "Unknown driver request.");
  }
};

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  config::Settings settings = config::compiled_settings();
  // A test hands each driver it runs the origin of a fake service host of its own.
  const char* origin = std::getenv("QUORVANTA_TEST_SERVICE_ORIGIN");
  settings.service_origin = origin != nullptr && *origin != '\0' ? origin : QV_DRIVER_ORIGIN;
  settings.tls_roots_pem = quorvanta_driver_roots_pem;
  settings.update_pubkey = quorvanta_test_update_pubkey;
  config::replace_settings_for_tests(settings);
  self_update::register_facility();

  const std::vector<std::string> args = setup::process_arguments(argc, argv);
  auto backend = setup_launcher(args);
  if (!backend) {
    std::cerr << "quorvanta-driver: " << backend.error() << '\n';
    return 101;
  }

  DriverHost host;
  Output output;
  Outstanding outstanding;
  Driver driver{{*backend, &host}, host, output, outstanding};
  std::string text;
  while (std::getline(std::cin, text)) {
    if (blank(text)) continue;
    try {
      driver.line(text);
    } catch (...) {
      output.failure(nullptr, "The line could not be handled.");
    }
  }
  host.end_input();
  outstanding.wait_for_none();
  std::fflush(nullptr);
  // Detached workers may still run; end without tearing down what they use.
  std::_Exit(0);
}
