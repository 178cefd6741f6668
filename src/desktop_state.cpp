/*
 * Keeps the state shared by the launcher's operations and turns it into the JSON view. An
 * operation claims busy through begin, publishes through report and lets go through finish; a game
 * session ends through end_session, which clears running instead. The mutex covers Data, while
 * busy and running are atomics that begin tests without it. snapshot_data gathers one consistent
 * copy, and snapshot_json then works on that copy alone.
 */
#include "desktop_state.hpp"

#include <utility>

namespace desktop_state {
namespace {

constexpr const char* ready_notice = "Ready for your next session";

// Whole seconds since `then`, as the readiness and freshness rules count them.
bool fresh(Clock::time_point then, Clock::time_point now) {
  // The cast drops the fraction before comparing. With a limit of 5 seconds, an age of 4.9 counts
  // as 4 and is fresh, while 5.0 is stale.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) < realm::health_freshness;
}

// Takes no lock itself; callers reach it with the data already guarded.
std::filesystem::path game_root_of(const Data& data, const std::filesystem::path& base_dir) {
  return data.locations.game_root(data.selected_realm, base_dir);
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // U+FFFD takes this branch: the top four bits give EF, the middle six BF and the last six BD.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed ranges refuse what the lead byte alone cannot: after E0 or F0 a lower second
    // byte would be an overlong form, and after F4 a higher one would pass 0x10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Has to precede the reads of the following bytes, which are not range checked.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// What every end of a long operation leaves in the view: nothing of the operation, and its notice.
void end_operation(Data& data, const std::optional<std::string>& error) {
  data.progress.reset();
  data.switching_realm.reset();
  data.connecting = false;
  data.notice = error ? *error : ready_notice;
}

// A record through its own JSON writer, or null when absent.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Backend::Backend(std::filesystem::path base, Data initial, std::function<Clock::time_point()> now)
    : base_dir(std::move(base)), clock(std::move(now)), data_(std::move(initial)) {}

// Success leaves busy set, and the caller owes a matching finish. Failure leaves no claim behind.
Result<void> Backend::begin() {
  if (running.load()) return fail("Close the game before updating or verifying files.");
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // only one sees false and goes on.
  if (busy.exchange(true)) return fail("Another operation is in progress.");
  // A game session may have started between the two steps above; it set `running` before it let
  // go of `busy`, so looking again now catches it and no install can start beside the game.
  if (running.load()) {
    // Gives back the claim made just above; otherwise every later begin would be refused.
    busy.store(false);
    return fail("Close the game before updating or verifying files.");
  }
  return {};
}

void Backend::finish(const std::optional<std::string>& error) {
  std::lock_guard lock(mutex_);
  end_operation(data_, error);
  // Cleared last and under the lock, so an operation that begins afterwards cannot have its
  // progress wiped by this one's cleanup.
  busy.store(false);
}

void Backend::end_session(const std::optional<std::string>& error) {
  std::lock_guard lock(mutex_);
  end_operation(data_, error);
  running.store(false);
}

void Backend::report(const download::Progress& progress) {
  std::lock_guard lock(mutex_);
  data_.progress = progress;
}

bool Backend::services_ready() const {
  // The clock is a supplied function, so it is called before the mutex is taken.
  const auto now = clock();
  std::lock_guard lock(mutex_);
  return desktop_state::services_ready(data_, now);
}

std::filesystem::path Backend::game_root() const {
  std::lock_guard lock(mutex_);
  return game_root_of(data_, base_dir);
}

// Unlike game_root, this does not consult data.locations: the path follows from the selected realm
// and base_dir alone.
std::filesystem::path Backend::session_root() const {
  std::lock_guard lock(mutex_);
  return realm::game_root(data_.selected_realm, base_dir);
}

DataGuard Backend::data() {
  return DataGuard(mutex_, data_);
}

bool restore_session_allowed(bool skip, const std::vector<std::string>& args) {
  if (skip) return false;
  for (const auto& argument : args) {
    if (argument == "--no-session-restore") return false;
  }
  return true;
}

// Each optional is tested before it is read, so missing data means not ready. A fresh, online
// health record with protocol 7 and a latest record with protocol 7 for the selected realm give
// true; protocol 8 on either side alone gives false.
bool services_ready(const Data& data, Clock::time_point now) {
  if (!data.health_checked_at || !fresh(*data.health_checked_at, now)) return false;
  if (data.service_notice) return false;
  if (!data.health || !data.health->online || !data.health->protocol) return false;
  // After a realm change, a record still describing the former realm must not count.
  if (!data.latest || data.latest->realm != data.selected_realm) return false;
  return *data.health->protocol == data.latest->protocol;
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t length = utf8_sequence_length(raw, at);
    if (length == 0) {
      append_utf8(text, U'\uFFFD');
      // Skips a single byte so that the next one is tried as a new start. A path ending in the
      // cut-off pair E2 82 therefore yields two replacement characters.
      ++at;
    } else {
      text.append(raw, at, length);
      at += length;
    }
  }
  return text;
}

Snapshot snapshot_data(Backend& backend) {
  // One reading of the time serves every freshness test below, so the parts of a snapshot cannot
  // disagree about age.
  const auto now = backend.clock();
  auto data = backend.data();
  Snapshot snapshot;
  const bool health_fresh = data->health_checked_at && fresh(*data->health_checked_at, now);
  snapshot.connecting = data->connecting;
  snapshot.realm_health = realm::views_json(data->health_cache.snapshot(now));
  snapshot.switching_realm = data->switching_realm;
  snapshot.selected_realm = data->selected_realm;
  snapshot.root = lossy_path_text(game_root_of(*data, backend.base_dir));
  // Only the name and the remembered flag are passed on; the token stays behind in the data.
  snapshot.account = data->account ? account::public_account_json({.username = data->account->username,
                                                                   .remembered = data->remembered})
                                   : nlohmann::ordered_json(nullptr);
  snapshot.installed = optional_json(data->installed);
  snapshot.latest = optional_json(data->latest);
  // A stale record is shown as null, not as the last known state.
  snapshot.health = health_fresh ? optional_json(data->health) : nlohmann::ordered_json(nullptr);
  // Calls the free function on the data already held, because the member of that name takes the
  // mutex itself.
  snapshot.services_ready = services_ready(*data, now);
  snapshot.busy = backend.busy.load();
  snapshot.running = backend.running.load();
  snapshot.progress = optional_json(data->progress);
  // Uses the values already copied, not the atomics again, so the notice matches the flags in the
  // same snapshot. While work or a game is under way, its own notice wins over the service notice.
  const bool idle = !snapshot.busy && !snapshot.running;
  snapshot.notice = data->service_notice && idle ? *data->service_notice : data->notice;
  snapshot.detail = data->detail;
  return snapshot;
}

// ordered_json writes keys in the order they are added, so moving a line changes the output.
// switchingRealm is null when no switch is under way, while selectedRealm is a string in every
// snapshot.
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot) {
  const auto realm_or_null = [](const std::optional<realm::Realm>& value) {
    return value ? nlohmann::ordered_json(std::string(realm::id(*value))) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connecting"] = snapshot.connecting;
  out["realmHealth"] = snapshot.realm_health;
  out["switchingRealm"] = realm_or_null(snapshot.switching_realm);
  out["selectedRealm"] = std::string(realm::id(snapshot.selected_realm));
  out["root"] = snapshot.root;
  out["account"] = snapshot.account;
  out["installed"] = snapshot.installed;
  out["latest"] = snapshot.latest;
  out["health"] = snapshot.health;
  out["servicesReady"] = snapshot.services_ready;
  out["busy"] = snapshot.busy;
  out["running"] = snapshot.running;
  out["progress"] = snapshot.progress;
  out["notice"] = snapshot.notice;
  out["detail"] = snapshot.detail;
  return out;
}

}  // namespace desktop_state
