#pragma once
// The launcher's one shared state: everything the page can see and everything the commands share.
// One `Backend` exists per process; it holds the data folder, the launcher view `Data` behind one
// mutex, and the two atomic flags `busy` (a long operation holds the launcher) and `running` (a game
// session is live). The mutex is held only to copy values in or out, never across file, network,
// dialog or process work.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account.hpp"
#include "download.hpp"
#include "http_services.hpp"
#include "installation.hpp"
#include "location.hpp"
#include "realm.hpp"
#include "release.hpp"
#include "result.hpp"

namespace desktop_state {

using Clock = std::chrono::steady_clock;

// The launcher view. Read and written only while the Backend's mutex is held.
struct Data {
  std::string notice;  // the status line
  std::string detail;  // a second status line; no operation fills it
  location::InstallLocations locations;
  std::optional<account::Account> account;
  std::optional<release::Release> latest;            // latest release of the selected realm
  std::optional<installation::Installed> installed;  // active build of the selected realm's game root
  std::optional<download::Progress> progress;        // progress of the running long operation
  std::optional<std::string> service_notice;         // failure of the last service check, if any
  std::optional<http::Health> health;                // the selected realm's health from that check
  std::optional<Clock::time_point> health_checked_at;
  realm::RealmHealthCache health_cache;
  bool connecting = false;  // a play request is preparing the game session
  realm::Realm selected_realm = realm::Realm::Tessivar;
  bool remembered = false;  // the account's token is kept in the credential store
  std::optional<realm::Realm> switching_realm;
};

// Exclusive access to `Data`; the mutex is released when the guard ends. Keep it only while copying.
class DataGuard {
 public:
  DataGuard(std::mutex& mutex, Data& data) : lock_(mutex), data_(&data) {}
  Data* operator->() { return data_; }
  Data& operator*() { return *data_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Data* data_;
};

struct Backend {
  // `clock` is the monotonic clock the readiness rules measure with; tests inject their own.
  Backend(std::filesystem::path base_dir, Data data, std::function<Clock::time_point()> clock = Clock::now);

  const std::filesystem::path base_dir;
  std::atomic<bool> busy{false};
  std::atomic<bool> running{false};
  const std::function<Clock::time_point()> clock;

  // Starts a long operation by taking `busy`. Refuses while a game session runs or while another
  // operation holds `busy`; a refused call never keeps `busy`.
  Result<void> begin();
  // Ends a long operation: clears progress, the realm being switched to and `connecting`, sets the
  // notice (the given text, else "Ready for your next session") and clears `busy`, all under the mutex.
  void finish(const std::optional<std::string>& error = std::nullopt);
  // Ends a game session once its bridge has exited, clearing only what the session owns: it gave
  // `busy` back when the bridge started, so that flag is left alone. Clears the same operation
  // state as `finish`, sets the notice the same way, and clears `running` last, all under the
  // mutex: no operation can begin before the session's end is stored, so none is cleared by it.
  void end_session(const std::optional<std::string>& error = std::nullopt);
  // Stores the running operation's progress for the next snapshot.
  void report(const download::Progress& progress);
  // Whether the selected realm may be played now (fresh, successful, compatible service check).
  bool services_ready() const;
  // The selected realm's install root.
  std::filesystem::path game_root() const;
  // The selected realm's data folder (holds `logs` and `portraits`).
  std::filesystem::path session_root() const;
  // Locks the mutex and hands it to the caller.
  DataGuard data();

 private:
  mutable std::mutex mutex_;
  Data data_;
};

// Clears `busy` when it goes out of scope: for the operations that end by clearing the flag
// themselves rather than through `Backend::finish`.
struct ReleaseBusy {
  Backend& backend;
  ~ReleaseBusy() { backend.busy.store(false); }
};

// False when `skip` is set or any argument is exactly "--no-session-restore".
bool restore_session_allowed(bool skip, const std::vector<std::string>& args);

// The readiness rule of `Backend::services_ready`, on a view already held under the mutex.
bool services_ready(const Data& data, Clock::time_point now);

// The object the page polls; every field is a finished JSON value, written in this order.
struct Snapshot {
  bool connecting = false;
  nlohmann::ordered_json realm_health;  // {"tessivar": view, "ptr": view}
  std::optional<realm::Realm> switching_realm;
  realm::Realm selected_realm = realm::Realm::Tessivar;
  std::string root;                // the game root as text, invalid parts replaced by U+FFFD
  nlohmann::ordered_json account;  // {"username", "remembered"} or null
  nlohmann::ordered_json installed;
  nlohmann::ordered_json latest;
  nlohmann::ordered_json health;  // only while the last check is fresh
  bool services_ready = false;
  bool busy = false;
  bool running = false;
  nlohmann::ordered_json progress;
  std::string notice;
  std::string detail;
};

// Builds one consistent view of the Backend under a single hold of its mutex. Cannot fail.
Snapshot snapshot_data(Backend& backend);

// The snapshot as a JSON object with the keys in the page's order.
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace desktop_state
