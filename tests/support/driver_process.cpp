/*
 * Starts the headless driver with its standard input and output on pipes and exchanges one JSON
 * document per line with it. Each message carries an id from a counter, and next_reply matches
 * answers to ids, keeping those that belong to other commands for later. On top of that sit the
 * snapshot polling of wait_for and the helpers that sign in, press Play and wait for a session to
 * end. The file also builds the child's environment, which points the driver at a fake service or
 * at a port that refuses connections.
 */
#include "driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace driver_process {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::filesystem::path driver_path = std::filesystem::path(QV_BINARY_DIR) / "quorvanta-driver";

// Cuts at the first '=', so "A=b=c" gives "A". An entry without one is returned whole, because
// find then gives npos.
std::string variable_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

DriverOriginHost::DriverOriginHost(bool listening) {
  if (listening) listen();
}

void DriverOriginHost::listen() {
  // A second call keeps the running host. The host binds the port that port_ goes on holding, so
  // origin() is the same before and after.
  if (!host_) host_ = std::make_unique<fake::ServiceHost>(fake::test_identity(), port_.port());
}

std::string DriverOriginHost::environment() const {
  return std::string(fake::service_origin_variable) + "=" + origin();
}

DriverOptions DriverOriginHost::options() const {
  return {.service_origin = origin()};
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& entries) {
  std::set<std::string> replaced;
  for (const auto& entry : entries) replaced.insert(variable_name(entry));
  // Inherited entries with a replaced name are left out, or the child would see the name twice.
  // With PATH=/a inherited and PATH=/b given, only PATH=/b is passed on.
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!replaced.contains(variable_name(*entry))) entries_.emplace_back(*entry);
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  // The pointers are taken once entries_ is complete, since growing the vector afterwards could
  // move the strings and leave them dangling. posix_spawn finds the end of the array by the null
  // pointer.
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

Driver::Driver(const std::vector<std::string>& args, const DriverOptions& options) {
  const std::filesystem::path executable = options.executable.empty() ? driver_path : options.executable;
  int to_driver[2];
  int from_driver[2];
  // O_CLOEXEC keeps the original pipe ends out of the child, while the dup2 copies on 0 and 1 lose
  // the flag and survive the exec. A child that kept its own write end of to_driver would not see
  // end of file when finish closes the input.
  if (::pipe2(to_driver, O_CLOEXEC) != 0 || ::pipe2(from_driver, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the driver's pipes");
  }
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_driver[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_driver[1], 1);
  std::string origin = options.service_origin;
  if (origin.empty()) {
    // The port is held without a listener, so connections to it are refused. The member keeps it
    // reserved for as long as this Driver exists.
    refusing_origin_ = std::make_unique<fake::HeldPort>();
    origin = refusing_origin_->origin();
  }
  std::vector<std::string> added = options.environment;
  added.push_back(std::string(fake::service_origin_variable) + "=" + origin);
  const ChildEnvironment environment(added);
  pid_t child = -1;
  // posix_spawn returns the error number itself, so the result is kept and checked after the
  // clean-up.
  const int error =
      posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_driver[0]);
  ::close(from_driver[1]);
  input_ = to_driver[1];
  output_ = from_driver[0];
  if (error != 0) throw std::runtime_error("cannot start " + executable.string());
  pid_ = child;
  snapshot();  // the driver is up once it answers
}

Driver::~Driver() {
  // finish sets pid_ to -1 once the child is reaped, so that a process number the system may have
  // given out again is not killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

void Driver::send(const json& line) {
  // dump without an indent escapes line breaks inside strings, so the added newline is the only
  // one and marks the end of the message.
  const std::string text = line.dump() + "\n";
  std::size_t written = 0;
  // write may accept only part of the text, so the loop goes on from the first byte not yet taken.
  while (written < text.size()) {
    const ssize_t count = ::write(input_, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the driver's input is closed");
    written += static_cast<std::size_t>(count);
  }
}

json Driver::read_reply(const json& id, std::chrono::milliseconds timeout) {
  auto reply = next_reply(id, timeout);
  if (!reply) throw std::runtime_error("the driver ended before answering " + id.dump());
  return *reply;
}

// Replies may arrive in another order than their commands, so those set aside earlier are searched
// before the pipe is read. An empty result means the output ended; running out of time throws
// instead.
std::optional<json> Driver::next_reply(const json& id, std::chrono::milliseconds timeout) {
  for (auto it = unclaimed_.begin(); it != unclaimed_.end(); ++it) {
    if ((*it)["id"] == id) {
      json reply = *it;
      unclaimed_.erase(it);
      return reply;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One read can bring several lines or part of one. Complete lines are taken out here, and an
    // unfinished tail stays in buffered_ until a later read adds the rest.
    for (std::size_t end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
      json reply = json::parse(buffered_.substr(0, end));
      buffered_.erase(0, end + 1);
      if (reply["id"] == id) return reply;
      unclaimed_.push_back(std::move(reply));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("the driver did not answer " + id.dump());
    pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
    // A timeout and an interrupted poll both go round again, where the check of the time left ends
    // the loop.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

json Driver::call(const std::string& command, const json& args, std::chrono::milliseconds timeout) {
  return read_reply(start(command, args), timeout);
}

json Driver::start(const std::string& command, const json& args) {
  // pick draws from the same counter, so no two messages of a Driver share an id.
  const json id = next_id_++;
  send({{"id", id}, {"command", command}, {"args", args}});
  return id;
}

std::optional<json> Driver::reply_to(const json& id, std::chrono::milliseconds timeout) {
  return next_reply(id, timeout);
}

void Driver::pick(const std::optional<std::filesystem::path>& folder) {
  const json id = next_id_++;
  send({{"id", id}, {"driver", "pick"}, {"folder", folder ? json(folder->string()) : json(nullptr)}});
  // Waiting for the acknowledgement means the driver has answered the pick before the test sends
  // the command that will use it.
  const json reply = read_reply(id, wait_bound::broken_case);
  if (reply["ok"] != true) throw std::runtime_error("the driver refused a pick: " + reply.dump());
}

json Driver::snapshot() {
  return call("snapshot")["value"];
}

// Running out of time does not throw here: the last snapshot is returned even though done is false
// for it, so the caller has to check what it got. done is tried at least once, whatever the
// timeout.
json Driver::wait_for(const std::function<bool(const json&)>& done, std::vector<json>* seen,
                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    json shown = snapshot();
    if (seen != nullptr) seen->push_back(shown);
    if (done(shown) || Clock::now() > deadline) return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Driver::finish() {
  ::close(input_);
  // Closing the input is what tells the driver to end. The -1 keeps the destructor from closing
  // the same descriptor number again.
  input_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A driver ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sign_in_for_play(Driver& driver, const std::string& username) {
  const json signed_in =
      driver.call("sign_in", {{"username", username}, {"password", "pw"}, {"remember", false}});
  if (signed_in["ok"] != true) throw std::runtime_error("the sign-in failed: " + signed_in.dump());
  const json checked = driver.call("refresh");
  if (checked["ok"] != true) throw std::runtime_error("the realm check failed: " + checked.dump());
}

json press_play(Driver& driver) {
  const json played = driver.call("play_game");
  if (played["ok"] != true) throw std::runtime_error("Play was refused: " + played.dump());
  // The reply to play_game does not end the launch, so snapshots are polled. One that is no longer
  // busy but still shows the connecting notice is passed over, as it does not yet tell the
  // outcome.
  return driver.wait_for([](const json& shown) {
    return shown["running"].get<bool>() ||
           (!shown["busy"].get<bool>() && shown["notice"] != "Connecting to the realm…");
  });
}

json wait_for_session_end(Driver& driver) {
  // Both notices must be gone as well, so that the snapshot returned carries the outcome and not a
  // text from while the game was starting or running.
  return driver.wait_for([](const json& shown) {
    return !shown["running"].get<bool>() && !shown["busy"].get<bool>() && shown["notice"] != "Game running" &&
           shown["notice"] != "Connecting to the realm…";
  });
}

json wait_until_idle(Driver& driver) {
  return driver.wait_for([](const json& shown) { return !shown["busy"].get<bool>(); });
}

}  // namespace driver_process
