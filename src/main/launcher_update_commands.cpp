#include "main/launcher_update_commands.hpp"

#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "self_update.hpp"

namespace commands {

namespace {

namespace updates = ::self_update;
using Json = nlohmann::json;

constexpr std::chrono::seconds kFeedTimeout{15};
constexpr std::chrono::milliseconds kRateDelay{250};

constexpr std::string_view kCannotInitialize = "Cannot initialize the launcher updater.";
constexpr std::string_view kServiceUnavailable = "Launcher update service unavailable.";
constexpr std::string_view kCannotCheck = "Cannot check launcher updates. Check your connection and retry.";
constexpr std::string_view kUpToDate = "Your launcher is up to date.";
constexpr std::string_view kDownloadFailed =
    "Launcher download or verification failed. Check your connection and retry.";
constexpr std::string_view kInstallFailed =
    "Launcher installation failed. Close other launcher windows and retry.";

download::Progress phase(std::string_view name) {
  return download::Progress{.phase = std::string(name), .done = 0, .total = 0, .bytesPerSecond = 0};
}

// Publishes a record for the snapshot, and to the watcher.
struct Publisher {
  desktop_state::Backend& backend;
  const download::ProgressSink& watch;
  void operator()(const download::Progress& progress) const {
    backend.report(progress);
    if (watch) watch(progress);
  }
};

// Ends the operation unless the launcher restarts: `busy` first, then the progress under the
// mutex; the notice stays as it was.
struct EndUpdate {
  desktop_state::Backend& backend;
  bool restarting = false;
  ~EndUpdate() {
    if (restarting) return;
    backend.busy.store(false);
    try {
      backend.data()->progress.reset();
    } catch (...) {
      // The mutex could not be taken; the next operation replaces the progress anyway.
    }
  }
};

// Steps after `begin`: the text to answer, a failure, or the restart.
Result<std::string> run_update(const Publisher& publish, platform::AppHost& host, EndUpdate& end) {
  auto updater = updates::build_updater(kFeedTimeout);
  if (!updater) return fail(std::string(kCannotInitialize));
  auto checked = updates::check(*updater);
  if (!checked) return fail(std::string(kCannotCheck));
  if (!*checked) return std::string(kUpToDate);
  const updates::Update& update = **checked;

  // Another launcher of this executable updating it refuses this update before it fetches anything.
  auto hold = updates::hold_target(*updater);
  if (!hold) return fail(std::string(kInstallFailed));

  const auto started = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  const auto size_hint = launcher_update_bytes(update.feed, update.download_url);
  auto package = updates::download(
      *updater, update, std::move(*hold), size_hint,
      [&](std::size_t length, std::optional<std::uint64_t> content_length) {
        received += length;
        publish(launcher_download_progress(received, launcher_download_total(content_length, size_hint),
                                           std::chrono::steady_clock::now() - started));
      },
      [&] { publish(phase("verify")); });
  if (!package) return fail(std::string(kDownloadFailed));

  publish(phase("activate"));
  if (!updates::install(*updater, *package)) return fail(std::string(kInstallFailed));
  end.restarting = true;
  host.restart();
  // A restart that comes back leaves the new launcher on disk but not running: say so as a failed
  // installation, which a retry repeats.
  end.restarting = false;
  return fail(std::string(kInstallFailed));
}

// The one check in flight and the callers waiting for its result. Never destroyed: a detached
// check may still end while the process exits.
struct SharedCheck {
  std::mutex mutex;
  bool running = false;
  std::vector<CheckAnswer> waiting;
};

SharedCheck& shared_check() {
  static auto* shared = new SharedCheck();
  return *shared;
}

// Hands the result to every caller waiting so far and lets the next call start a check anew.
void answer_waiting(SharedCheck& shared, const Result<std::optional<LauncherUpdate>>& result) {
  std::vector<CheckAnswer> answers;
  {
    std::lock_guard lock(shared.mutex);
    answers.swap(shared.waiting);
    shared.running = false;
  }
  for (const auto& answer : answers) {
    try {
      answer(result);
    } catch (...) {
      // One caller's failed answer must not keep the others from theirs.
    }
  }
}

// A whole number from 1 to 2^64-1, written without fraction or exponent (which parse as floats).
std::optional<std::uint64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > 0) return number;
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number > 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json launcher_update_json(const std::optional<LauncherUpdate>& update) {
  if (!update) return nullptr;
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["version"] = update->version;
  value["bytes"] = update->bytes ? nlohmann::ordered_json(*update->bytes) : nlohmann::ordered_json(nullptr);
  return value;
}

std::optional<std::uint64_t> launcher_update_bytes(const Json& feed, std::string_view download_address) {
  if (!feed.is_object()) return std::nullopt;
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::nullopt;
  for (const auto& [key, entry] : platforms->items()) {  // plain JSON keeps its keys in byte order
    if (!entry.is_object()) continue;
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>() != download_address)
      continue;
    const auto bytes = entry.find("bytes");
    if (bytes == entry.end()) return std::nullopt;
    return positive_integer(*bytes);
  }
  return std::nullopt;
}

download::Progress launcher_download_progress(std::uint64_t done, std::optional<std::uint64_t> total,
                                              std::chrono::nanoseconds elapsed) {
  std::uint64_t rate = 0;
  if (elapsed >= kRateDelay) {
    const double seconds = static_cast<double>(elapsed.count()) / 1e9;
    const double quotient = static_cast<double>(done) / seconds;
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    rate =
        quotient >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(quotient);
  }
  return download::Progress{
      .phase = "download", .done = done, .total = total.value_or(0), .bytesPerSecond = rate};
}

std::optional<std::uint64_t> launcher_download_total(std::optional<std::uint64_t> content_length,
                                                     std::optional<std::uint64_t> size_hint) {
  return content_length ? content_length : size_hint;
}

Result<std::optional<LauncherUpdate>> check_launcher_update() {
  auto updater = updates::build_updater(kFeedTimeout);
  if (!updater) return fail(std::string(kCannotInitialize));
  auto checked = updates::check(*updater);
  if (!checked) return fail(std::string(kServiceUnavailable));
  if (!*checked) return std::optional<LauncherUpdate>();
  const auto& update = **checked;
  return std::optional<LauncherUpdate>(LauncherUpdate{
      .version = update.version, .bytes = launcher_update_bytes(update.feed, update.download_url)});
}

void check_launcher_update_shared(CheckAnswer answer) {
  SharedCheck& shared = shared_check();
  {
    std::lock_guard lock(shared.mutex);
    shared.waiting.push_back(std::move(answer));
    if (shared.running) return;
    shared.running = true;
  }
  try {
    std::thread([&shared] {
      Result<std::optional<LauncherUpdate>> result = fail(std::string(kServiceUnavailable));
      try {
        result = check_launcher_update();
      } catch (...) {
        // Answered as an unreadable feed.
      }
      answer_waiting(shared, result);
    }).detach();
  } catch (const std::system_error&) {
    answer_waiting(shared, fail(std::string(kServiceUnavailable)));
  }
}

Result<std::string> update_launcher(desktop_state::Backend& backend, platform::AppHost& host,
                                    const download::ProgressSink& watch) {
  if (auto begun = backend.begin(); !begun) return begun.failure();
  EndUpdate end{backend};
  const Publisher publish{backend, watch};
  publish(phase("prepare"));
  return run_update(publish, host, end);
}

}  // namespace commands
