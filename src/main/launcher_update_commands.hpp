#pragma once
// The launcher's own update: `check_launcher_update` asks the update feed whether a newer launcher
// exists and how large its package is; `update_launcher` downloads, verifies and installs it as a
// long operation (it holds `busy` and publishes its phases for the snapshot), then restarts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_state.hpp"
#include "download.hpp"
#include "platform/app_host.hpp"
#include "result.hpp"

namespace commands {

// A newer launcher on offer.
struct LauncherUpdate {
  std::string version;                 // as the update facility prints it
  std::optional<std::uint64_t> bytes;  // the feed's size hint for the package
};

// {"version": text, "bytes": number or null}; JSON null when there is no update.
nlohmann::ordered_json launcher_update_json(const std::optional<LauncherUpdate>& update);

// The size hint of the package at `download_address`: "bytes" of the first entry of the feed's
// "platforms" (in key order) whose "url" equals the address exactly; absent unless it is an
// integer from 1 to 2^64-1 written without fraction or exponent.
std::optional<std::uint64_t> launcher_update_bytes(const nlohmann::json& feed,
                                                   std::string_view download_address);

// The "download" record after `done` bytes, `elapsed` after the update was found. The rate is 0
// for the first quarter second.
download::Progress launcher_download_progress(std::uint64_t done, std::optional<std::uint64_t> total,
                                              std::chrono::nanoseconds elapsed);

// The total a download record carries: the declared content length when there is one, else the
// size hint.
std::optional<std::uint64_t> launcher_download_total(std::optional<std::uint64_t> content_length,
                                                     std::optional<std::uint64_t> size_hint);

// Touches no shared state. Fails with "Cannot initialize the launcher updater." or
// "Launcher update service unavailable.".
Result<std::optional<LauncherUpdate>> check_launcher_update();

// How a caller of `check_launcher_update_shared` is answered.
using CheckAnswer = std::function<void(const Result<std::optional<LauncherUpdate>>&)>;

// `check_launcher_update` on a thread of its own, with at most one check in flight: a call that
// comes while one runs starts nothing and is answered with that check's result when it ends. Each
// answer is called once, on the check's thread (or on the caller's, when no thread can be started).
void check_launcher_update_shared(CheckAnswer answer);

// Takes `busy`; answers "Your launcher is up to date." or a failure sentence, clearing `busy` and
// then the progress and leaving the notice. After a successful install it restarts the launcher
// through the host and does not come back. `watch`, when given, also sees every record published
// through `Backend::report`, in order.
Result<std::string> update_launcher(desktop_state::Backend& backend, platform::AppHost& host,
                                    const download::ProgressSink& watch = {});

}  // namespace commands
