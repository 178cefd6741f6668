#include "main/game_session.hpp"

#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "download.hpp"
#include "http_services.hpp"
#include "installation.hpp"
#include "main/install_commands.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "portrait.hpp"
#include "realm.hpp"
#include "release.hpp"

namespace commands {
namespace {

using desktop_state::Backend;
namespace files = platform::files;
namespace process = platform::process;

constexpr const char* connecting_notice = "Connecting to the realm…";
constexpr const char* running_notice = "Game running";
constexpr const char* client_name = "quorvanta-client.exe";

constexpr const char* log_lock_name = "orvel-bridge.lock";

// The two handles the bridge writes its standard output and standard error to, and the lock that
// keeps every other session off the log while this one runs.
struct BridgeLog {
  files::File output;
  files::File error_output;
  files::FileLock lock;
};

// Creates "logs" under the session root and the log file in it, emptied when it exists. A log that
// another running session writes (a launcher on the same data folder playing from another game
// root) is neither emptied nor written: the launch is refused before the file is opened.
Result<BridgeLog> create_bridge_log(const std::filesystem::path& session_root) {
  const std::filesystem::path folder = session_root / "logs";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("Cannot create game logs.");
  files::LockAttempt lock = files::try_lock_exclusive(folder / log_lock_name);
  if (!lock.opened) return fail("Cannot create bridge log.");
  if (lock.error != 0) return fail(std::string(installation::session_taken_error));
  files::Opened log = files::create_for_writing(folder / std::string(bridge_log_name));
  if (!log.file.is_open()) return fail("Cannot create bridge log.");
  files::Opened second = files::duplicate(log.file);
  if (!second.file.is_open()) return fail("Cannot create bridge log.");
  return BridgeLog{
      .output = std::move(log.file), .error_output = std::move(second.file), .lock = std::move(lock.lock)};
}

// The realm is fit to play when its health is online with the release's protocol.
Result<void> check_realm_fit(const http::Health& health, const release::Release& release) {
  if (!health.online || !health.protocol || *health.protocol != release.protocol) {
    return fail("Realm is updating. Check for updates and try again shortly.");
  }
  return {};
}

// The active build of the game root, which must be the release's build. Only reads: a root that
// is missing (a drive not mounted) is answered without creating anything.
Result<installation::Installed> installed_release_build(const std::filesystem::path& game_root,
                                                        const release::Release& release) {
  Result<std::optional<installation::Installed>> record = installation::read_installed(game_root);
  if (!record) return record.failure();
  if (!*record) return fail("Install the game first.");
  if ((*record)->sequence != release.sequence) return fail("Install the current realm build before playing.");
  return **record;
}

// The release's build, read again and verified under the session's hold: another launcher may
// have changed the root between the first look and the hold.
Result<installation::Installed> check_installed_build(const std::filesystem::path& game_root,
                                                      const release::Release& release) {
  Result<installation::Installed> record = installed_release_build(game_root, release);
  if (!record) return record.failure();
  if (Result<void> verified = installation::verify_installation(game_root, *record); !verified) {
    return verified.failure();
  }
  return record;
}

// Runs the started bridge to its end: the session is live while it runs. `running` stays set for
// the session's end, which clears it together with the rest of the session's state.
Result<void> run_session(Backend& backend, const process::Child& bridge) {
  {
    // One step for the snapshot, which reads the flags under the same lock: the game runs, the
    // launch gives back `busy` (after `running` is set, for `begin`), and the notice says so.
    auto data = backend.data();
    backend.running.store(true);
    backend.busy.store(false);
    data->connecting = false;
    data->notice = running_notice;
  }
  Result<int> exit_code = process::wait_for_exit(bridge);
  if (!exit_code) return fail("Could not read the game session result.");
  if (*exit_code != 0) return fail("The online session ended unexpectedly. Check the logs and reconnect.");
  return {};
}

}  // namespace

std::vector<std::string> bridge_arguments(const std::filesystem::path& client,
                                          const std::filesystem::path& session_root) {
  return {"--online-host", "--online-client", client.string(), "--root", session_root.string()};
}

Result<void> launch_online(Backend& backend, const account::Account& account) {
  Result<account::Account> resumed = account::resume(account.token);
  if (!resumed) return resumed.failure();
  const realm::Realm realm = backend.data()->selected_realm;
  Result<release::Release> release = http::latest_for(realm);
  if (!release) return release.failure();
  Result<http::Health> health = http::health_for(realm);
  if (!health) return health.failure();
  if (Result<void> fit = check_realm_fit(*health, *release); !fit) return fit;

  const std::filesystem::path game_root = backend.game_root();
  if (Result<installation::Installed> found = installed_release_build(game_root, *release); !found)
    return found.failure();
  // Held, by the launcher and then for as long as the bridge runs: no launcher changes this root's
  // builds or bridge meanwhile.
  Result<files::FileLock> session = installation::session_lock(game_root);
  if (!session) return session.failure();
  Result<installation::Installed> installed = check_installed_build(game_root, *release);
  if (!installed) return installed.failure();
  Result<std::filesystem::path> bridge = download::prepare_bridge(
      game_root, *release, [&backend](const download::Progress& progress) { backend.report(progress); });
  if (!bridge) return bridge.failure();

  const std::filesystem::path client =
      game_root / std::string(installation::versions_folder) / installed->folder / client_name;
  const std::filesystem::path session_root = backend.session_root();
  Result<BridgeLog> log = create_bridge_log(session_root);
  if (!log) return log.failure();

  const process::Command command{
      .program = *bridge,
      .arguments = bridge_arguments(client, session_root),
      .environment = process::environment_with({
          {"QUORVANTA_PLAYER_NAME", resumed->username},
          {"QUORVANTA_ONLINE_REALM", std::string(realm::id(realm))},
          {"QUORVANTA_ONLINE_TOKEN", resumed->token},
          {"QUORVANTA_PILOT_PORTRAIT", portrait::portrait_path(session_root, resumed->username).string()},
      }),
      // The game root's and the log's locks are held for exactly as long as the bridge runs: a
      // launcher that ends or is killed meanwhile leaves them held, and nothing the bridge starts
      // holds them once it has exited.
      .held = {session->file.fd(), log->lock.file.fd()},
  };
  Result<process::Child> started = process::start(command, log->output, log->error_output);
  // The bridge holds its own copies of the log; the launcher's are closed either way. Its copies
  // of the locks are given up when the session ends; the holder's last as long as the bridge.
  log->output.close();
  log->error_output.close();
  if (!started) return fail("Could not start the online game bridge.");
  return run_session(backend, *started);
}

Result<void> play_game(const std::shared_ptr<Backend>& backend) {
  if (!backend->services_ready()) return fail("Verify the realm and update connection before launching.");
  if (Result<void> begun = backend->begin(); !begun) return begun;
  std::optional<account::Account> account;
  {
    auto data = backend->data();
    account = data->account;
  }
  if (!account) {
    backend->busy.store(false);
    return fail("Sign in to play.");
  }
  {
    auto data = backend->data();
    data->connecting = true;
    data->notice = connecting_notice;
  }
  return start_worker(backend, [backend = backend.get(), account = std::move(*account)]() -> WorkerEnd {
    std::optional<std::string> error;
    try {
      if (Result<void> session = launch_online(*backend, account); !session) error = session.error();
    } catch (...) {
      error = std::string(worker_failed_error);
    }
    // Only the session sets `running`, and no operation can begin while it is set: set now, it
    // means the bridge ran and `busy` was given back, so the session ends without touching `busy`.
    return {.error = error, .closing_notice = std::nullopt, .game_ran = backend->running.load()};
  });
}

}  // namespace commands
