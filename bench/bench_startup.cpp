// Start-up and idle cost of the launcher window, measured against the floor of its design: a bare
// GTK 3 + WebKitGTK window that loads one blank page from a custom secure scheme
// (bench-bare-window). Each run starts the bare window and the launcher in each of its main states
// one after the other, so that both see the same machine:
//   unreachable  nothing answers at the service origin (a port the bench holds without listening)
//   signed-out   the bench's own service host answers (health, releases, accounts, news feed and
//                the film's media); nobody is signed in, so the background film plays when the
//                page reaches the feed and a clip is given with --film
//   signed-in    the same host; a pilot signs in, the feed has no home video: the page idles
// For each it measures the time from process start to the page's load event (and to its first
// contentful paint), PSS and private memory of the process and its WebKit children --settle
// seconds after start, and their CPU over the --idle-seconds that follow. It prints the medians
// and the launcher's ratios to the bare window.
//
//   bench_startup [--runs N] [--settle S] [--idle-seconds S] [--film CLIP.webm]
//
// The launcher is handed the service origin of each case (QUORVANTA_TEST_SERVICE_ORIGIN), on a port
// of the bench's own, so that nothing else on the machine answers it or is asked by it.
// The windows run in the environment a user has: none of the test variables (no
// WEBKIT_DISABLE_DMABUF_RENDERER, with which WebKitGTK paints no backdrop filter), a session bus
// (dbus-run-session when there is none), and a private Xvfb display when there is no display.
// The launcher is its test-configured build, which talks to the test origin and trusts the test
// CA; its control channel (QUORVANTA_TEST_CONTROL) reads the page's timings and signs in.
// QV_BENCH_LOG=FILE appends the windows' standard error to FILE (else it is dropped).
// Targets, as ratios to the bare window: load ≤ 1.1, PSS ≤ 1.15, and idle CPU with no film at most
// 0.5 % of a core above it.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "fake_service.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kLauncher = QV_BENCH_LAUNCHER;
const char* const kBareWindow = QV_BENCH_BARE_WINDOW;
const char* const kFeedPath = "/ryvo/website/launcher-news.json";
const char* const kFootage = "/ryvo/website/assets/footage/";

// Run in the page: once its load event has finished, the wall-clock times of that event and of
// the first contentful paint (null where the engine reports none); null before. The launcher's page
// is asked again until it answers, the bare window asks once, at its load-finished signal.
const char* const kTimingScript = R"js(
const navigation = performance.getEntriesByType("navigation")[0];
if (location.protocol === "about:" || document.readyState !== "complete" || !(navigation?.loadEventEnd > 0)) return null;
const paint = performance.getEntriesByType("paint").find((entry) => entry.name === "first-contentful-paint");
return { load: performance.timeOrigin + navigation.loadEventEnd, paint: paint ? performance.timeOrigin + paint.startTime : null };
)js";

const char* const kSignInScript = R"js(
try {
  await window.__QUORVANTA_SHELL__.invoke("sign_in", { username: "bench", password: "bench-password", remember: false });
} catch (error) {
  return String(error?.message ?? error);
}
const started = Date.now();
while (!document.body.classList.contains("signed-in") && Date.now() - started < 20000) await new Promise((done) => setTimeout(done, 50));
return document.body.classList.contains("signed-in");
)js";

const char* const kFilmScript = R"js(
const video = document.querySelector(".film video");
return video && video.currentSrc ? (video.paused ? "paused" : "playing") : "none";
)js";

enum class Case { Bare, Unreachable, SignedOut, SignedIn };
const std::vector<Case> kCases{Case::Bare, Case::Unreachable, Case::SignedOut, Case::SignedIn};

const char* case_name(Case c) {
  switch (c) {
    case Case::Bare:
      return "bare window";
    case Case::Unreachable:
      return "launcher, host unreachable";
    case Case::SignedOut:
      return "launcher, signed out (film)";
    case Case::SignedIn:
      return "launcher, signed in, idle";
  }
  return "";
}

struct Options {
  int runs = 3;
  int settle_seconds = 10;
  int idle_seconds = 30;
  fs::path film;
};

double wall_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// ---- processes ----

struct Process {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string buffer;
  double started_ms = 0;  // wall clock just before the spawn
};

// The inherited environment without the test variables and with the session's display; the test
// launcher's (`control`) talks to `origin`.
std::vector<std::string> user_environment(bool control, const std::string& origin = {}) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (name == "WEBKIT_DISABLE_DMABUF_RENDERER" || name == "LIBGL_ALWAYS_SOFTWARE" ||
        name == "WAYLAND_DISPLAY" || name.starts_with("QUORVANTA_TEST_"))
      continue;
    variables.push_back(text);
  }
  if (control) variables.emplace_back("QUORVANTA_TEST_CONTROL=1");
  if (control) variables.push_back(std::string(fake::service_origin_variable) + "=" + origin);
  return variables;
}

Process spawn(std::vector<std::string> arguments, const std::vector<std::string>& environment) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2,
                                   std::getenv("QV_BENCH_LOG") ? std::getenv("QV_BENCH_LOG") : "/dev/null",
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);  // WebKit's and D-Bus's chatter
  std::vector<std::string> env_text = environment;
  std::vector<char*> argv, env;
  for (auto& text : arguments) argv.push_back(text.data());
  for (auto& text : env_text) env.push_back(text.data());
  argv.push_back(nullptr);
  env.push_back(nullptr);
  Process process;
  process.started_ms = wall_ms();
  if (posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) process.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  process.input = in[1];
  process.output = out[0];
  return process;
}

// The next JSON line the process prints that satisfies `wanted`, within `timeout`.
template <typename Wanted>
std::optional<json> read_line(Process& process, Wanted wanted, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    for (auto end = process.buffer.find('\n'); end != std::string::npos; end = process.buffer.find('\n')) {
      auto line = json::parse(process.buffer.substr(0, end), nullptr, false);
      process.buffer.erase(0, end + 1);
      if (!line.is_discarded() && wanted(line)) return line;
    }
    pollfd waiting{.fd = process.output, .events = POLLIN, .revents = 0};
    if (poll(&waiting, 1, 500) <= 0) continue;
    char chunk[65536];
    const auto got = read(process.output, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    process.buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

// Runs a script in the launcher's page through its control channel; the value, or nothing.
std::optional<json> run_script(Process& process, const std::string& script,
                               std::chrono::seconds timeout = 30s) {
  static int next_id = 1;
  const int id = next_id++;
  const auto line = json{{"id", id}, {"script", script}}.dump() + "\n";
  if (write(process.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return std::nullopt;
  auto reply = read_line(
      process, [id](const json& l) { return l.is_object() && l.value("id", -1) == id; }, timeout);
  if (!reply || !reply->value("ok", false)) return std::nullopt;
  return (*reply)["value"];
}

// The launcher and every process below it (WebKit's web and network processes, their sandbox).
std::vector<pid_t> process_tree(pid_t top) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::vector<pid_t> tree{top};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
  }
  return tree;
}

void stop(Process& process) {
  if (process.pid <= 0) return;
  const auto tree = process_tree(process.pid);
  for (const pid_t pid : tree) kill(pid, SIGKILL);
  waitpid(process.pid, nullptr, 0);
  const auto deadline = Clock::now() + 10s;  // the children must be gone before the next case
  for (const pid_t pid : tree)
    while (fs::exists("/proc/" + std::to_string(pid) + "/stat") && Clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close_paren = text.rfind(')');
      if (close_paren != std::string::npos && text.substr(close_paren + 2, 1) == "Z")
        break;  // not ours to reap
      std::this_thread::sleep_for(20ms);
    }
  close(process.input);
  close(process.output);
  process.pid = -1;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

bool is_web_process(pid_t pid) {
  return command_name(pid).starts_with("WebKitWebProces");
}

// One field of a process's memory summary, in kB. "Pss:" splits shared pages between the
// processes that share them; "Private_Dirty:" and "Private_Clean:" are the process's own.
long memory_kb(pid_t pid, const std::string& field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == field) {
      rollup >> value;
      return value;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

// User plus system CPU time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) utime = std::atol(field.c_str());
    if (index == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// ---- the bench's service host ----

json film_entry(const std::string& name) {
  return {
      {"src", name + ".webm"}, {"poster", name + ".png"}, {"title", "Bench " + name}, {"caption", "Bench"}};
}

// The service host of the reachable states: both realms online, accounts that sign anyone in, and
// a news feed whose newest builds have the film's clip when one is given.
std::unique_ptr<fake::ServiceHost> start_service(const Options& options) {
  auto host = std::make_unique<fake::ServiceHost>();
  for (const auto realm : realm::all_realms) harness::serve_realm(*host, realm, 3);
  const std::string account =
      json{{"token", std::string(64, 'b')}, {"account", {{"username", "bench"}}}}.dump();
  host->route("POST", "/v1/login", fake::Reply{.body = account});
  host->route("GET", "/v1/me", fake::Reply{.body = account});
  json builds = json::array();
  for (int sequence = 1; sequence <= 3; ++sequence) {
    json build{{"sequence", sequence}, {"notes", {{{"title", "Fixes"}, {"items", {"A fix"}}}}}};
    if (!options.film.empty()) build["video"] = film_entry("clip" + std::to_string(sequence));
    builds.push_back(build);
  }
  const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", "*"}};
  host->route("GET", kFeedPath,
              fake::Reply{.body = json{{"schema", 1}, {"tessivar", builds}, {"home", json::array()}}.dump(),
                          .headers = cors});
  for (int sequence = 1; sequence <= 3 && !options.film.empty(); ++sequence) {
    const std::string name = "clip" + std::to_string(sequence);
    host->route("GET", kFootage + name + ".webm",
                fake::Reply{.content_type = "video/webm", .headers = cors, .stream_file = options.film});
    host->route("GET", kFootage + name + ".png",
                fake::Reply{.content_type = "image/png",
                            .headers = cors,
                            .stream_file = fs::path(QV_TEST_DATA_DIR) / "portrait" / "pilot-156x186.png"});
  }
  return host;
}

// ---- one measured case ----

struct Sample {
  double load_ms = 0;
  std::optional<double> paint_ms;
  long pss_kb = 0, private_kb = 0, web_pss_kb = 0;
  double cpu_percent = 0, web_cpu_percent = 0;
  std::string film = "-";
};

std::optional<Sample> measure(Case c, const Options& options, const fs::path& root) {
  const fake::HeldPort unreachable;
  std::string origin = unreachable.origin();
  std::unique_ptr<fake::ServiceHost> host;
  if (c == Case::SignedOut || c == Case::SignedIn) {
    host = start_service(options);
    origin = host->origin();
  }
  const bool bare = c == Case::Bare;
  fs::remove_all(root);
  fs::create_directories(root);
  Process process = bare ? spawn({kBareWindow, kTimingScript}, user_environment(false))
                         : spawn({kLauncher, "--root", root.string(), "--no-session-restore"},
                                 user_environment(true, origin));
  if (process.pid <= 0) {
    std::fprintf(stderr, "bench_startup: cannot start %s\n", bare ? kBareWindow : kLauncher);
    return std::nullopt;
  }
  std::optional<json> timing;
  if (bare) {
    timing = read_line(
        process, [](const json& l) { return l.is_object() && l.contains("load"); }, 60s);
  } else {
    for (const auto deadline = Clock::now() + 60s; !timing && Clock::now() < deadline;) {
      timing =
          run_script(process, kTimingScript, 5s);  // a call made while the page is replaced is never answered
      if (!timing || !timing->is_object()) {
        timing.reset();
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  if (!timing) {
    const auto where =
        bare ? std::nullopt
             : run_script(process, "return [location.href, document.readyState, performance.now()];", 5s);
    std::fprintf(stderr, "bench_startup: %s never finished loading its page (%s)\n", case_name(c),
                 where ? where->dump().c_str() : "no answer");
    stop(process);
    return std::nullopt;
  }
  Sample sample;
  sample.load_ms = (*timing)["load"].get<double>() - process.started_ms;
  if ((*timing)["paint"].is_number()) sample.paint_ms = (*timing)["paint"].get<double>() - process.started_ms;
  if (c == Case::SignedIn) {
    const auto signed_in = run_script(process, kSignInScript);
    if (!signed_in || *signed_in != true) {
      std::fprintf(stderr, "bench_startup: the pilot could not sign in: %s\n",
                   signed_in ? signed_in->dump().c_str() : "no answer");
      stop(process);
      return std::nullopt;
    }
  }

  std::this_thread::sleep_until(
      Clock::now() + std::chrono::milliseconds(static_cast<long>(options.settle_seconds * 1000.0 -
                                                                 (wall_ms() - process.started_ms))));
  const auto tree = process_tree(process.pid);
  for (const pid_t pid : tree) {
    const long pss = memory_kb(pid, "Pss:");
    sample.pss_kb += pss;
    sample.private_kb += memory_kb(pid, "Private_Dirty:") + memory_kb(pid, "Private_Clean:");
    if (is_web_process(pid)) sample.web_pss_kb += pss;
  }
  std::map<pid_t, long> before;
  for (const pid_t pid : tree) before[pid] = cpu_ticks(pid);
  const auto idle_started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  const double seconds = std::chrono::duration<double>(Clock::now() - idle_started).count();
  const double per_tick = 100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  for (const auto& [pid, ticks] : before) {
    const double percent = static_cast<double>(cpu_ticks(pid) - ticks) * per_tick;
    sample.cpu_percent += percent;
    if (is_web_process(pid)) sample.web_cpu_percent += percent;
  }
  if (!bare) {
    const auto film = run_script(process, kFilmScript);
    sample.film = film && film->is_string() ? film->get<std::string>() : "?";
  }
  stop(process);
  return sample;
}

// ---- report ----

template <typename Field>
double median(const std::vector<Sample>& samples, Field field) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(field(sample));
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

std::string films(const std::vector<Sample>& samples) {
  std::map<std::string, int> counts;
  for (const auto& sample : samples) ++counts[sample.film];
  std::string text;
  for (const auto& [state, count] : counts)
    text += (text.empty() ? "" : ",") + state + (counts.size() > 1 ? "×" + std::to_string(count) : "");
  return text;
}

void report(const std::map<Case, std::vector<Sample>>& samples, const Options& options) {
  std::printf("\nmedians of %d runs; memory %d s after start, CPU over the next %d s (%% of one core)\n\n",
              options.runs, options.settle_seconds, options.idle_seconds);
  std::printf("| case | load | first paint | PSS | private | web PSS | CPU | web CPU | film |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Case c : kCases) {
    const auto& runs = samples.at(c);
    if (runs.empty()) continue;
    const bool painted =
        std::all_of(runs.begin(), runs.end(), [](const Sample& s) { return s.paint_ms.has_value(); });
    char paint[32] = "-";
    if (painted)
      std::snprintf(paint, sizeof paint, "%.0f ms",
                    median(runs, [](const Sample& s) { return *s.paint_ms; }));
    std::printf("| %s | %.0f ms | %s | %.0f MB | %.0f MB | %.0f MB | %.2f %% | %.2f %% | %s |\n",
                case_name(c), median(runs, [](const Sample& s) { return s.load_ms; }), paint,
                median(runs, [](const Sample& s) { return mb(s.pss_kb); }),
                median(runs, [](const Sample& s) { return mb(s.private_kb); }),
                median(runs, [](const Sample& s) { return mb(s.web_pss_kb); }),
                median(runs, [](const Sample& s) { return s.cpu_percent; }),
                median(runs, [](const Sample& s) { return s.web_cpu_percent; }),
                c == Case::Bare ? "-" : films(runs).c_str());
  }
  const auto& bare = samples.at(Case::Bare);
  if (bare.empty()) return;
  const double bare_load = median(bare, [](const Sample& s) { return s.load_ms; });
  const double bare_pss = median(bare, [](const Sample& s) { return mb(s.pss_kb); });
  const double bare_private = median(bare, [](const Sample& s) { return mb(s.private_kb); });
  const double bare_cpu = median(bare, [](const Sample& s) { return s.cpu_percent; });
  std::printf(
      "\nratios to the bare window (targets: load ≤ 1.10, PSS ≤ 1.15, idle CPU with no film ≤ +0.50 %%)\n\n");
  std::printf("| case | load | PSS | private | CPU above bare | verdict |\n|---|---|---|---|---|---|\n");
  for (const Case c : kCases) {
    const auto& runs = samples.at(c);
    if (c == Case::Bare || runs.empty()) continue;
    const double load = median(runs, [](const Sample& s) { return s.load_ms; }) / bare_load;
    const double pss = median(runs, [](const Sample& s) { return mb(s.pss_kb); }) / bare_pss;
    const double priv = median(runs, [](const Sample& s) { return mb(s.private_kb); }) / bare_private;
    const double cpu = median(runs, [](const Sample& s) { return s.cpu_percent; }) - bare_cpu;
    const bool film = films(runs).find("playing") != std::string::npos;
    std::string verdict;
    if (load > 1.10) verdict += " load";
    if (pss > 1.15) verdict += " PSS";
    if (!film && cpu > 0.5) verdict += " CPU";
    verdict = verdict.empty() ? "met" : "MISSED:" + verdict;
    if (film) verdict += " (film playing: CPU has no target)";
    std::printf("| %s | %.2f | %.2f | %.2f | %+.2f %% | %s |\n", case_name(c), load, pss, priv, cpu,
                verdict.c_str());
  }
  if (films(samples.at(Case::SignedOut)).find("playing") == std::string::npos)
    std::printf(
        "\nThe film did not play: it needs a clip (--film), which the page loads from the bench's service\n"
        "host through the web view.\n");
}

// ---- the session ----

bool option_value(int argc, char** argv, int& i, const char* name, std::string& value) {
  if (std::string(argv[i]) != name || i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (option_value(argc, argv, i, "--runs", value)) options.runs = std::max(1, std::atoi(value.c_str()));
    if (option_value(argc, argv, i, "--settle", value))
      options.settle_seconds = std::max(2, std::atoi(value.c_str()));
    if (option_value(argc, argv, i, "--idle-seconds", value))
      options.idle_seconds = std::max(2, std::atoi(value.c_str()));
    if (option_value(argc, argv, i, "--film", value)) options.film = fs::absolute(value);
  }
  return options;
}

// A private virtual display, as a machine without a screen needs one: Xvfb picks a free number.
pid_t start_display() {
  int report[2];
  if (pipe(report) != 0) return -1;
  const std::string fd = std::to_string(report[1]);
  std::vector<std::string> arguments{"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                     "1600x1200x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& text : arguments) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  std::string number;
  char digit;
  pollfd waiting{.fd = report[0], .events = POLLIN, .revents = 0};
  while (pid > 0 && poll(&waiting, 1, 20000) > 0 && read(report[0], &digit, 1) == 1 && digit != '\n')
    number += digit;
  close(report[0]);
  if (number.empty()) return -1;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return pid;
}

// Runs the bench again through `wrapper` (a command that ends by running its arguments), once:
// `marker` notes that it was tried, so a wrapper that cannot run leaves the bench as it is.
void run_again_through(const std::vector<const char*>& wrapper, const char* marker, int argc, char** argv) {
  if (std::getenv(marker) != nullptr) return;
  setenv(marker, "1", 1);
  std::vector<char*> again;
  for (const char* part : wrapper) again.push_back(const_cast<char*>(part));
  for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
  again.push_back(nullptr);
  execvp(again[0], again.data());
}

}  // namespace

int main(int argc, char** argv) {
  // A session bus, as a user's desktop has.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    run_again_through({"dbus-run-session", "--"}, "QV_BENCH_BUS", argc, argv);
  unsetenv("QV_BENCH_BUS");
  const Options options = parse(argc, argv);
  pid_t display = -1;
  if (std::getenv("DISPLAY") == nullptr && (display = start_display()) <= 0) {
    std::fprintf(stderr, "bench_startup: cannot start a virtual display (Xvfb)\n");
    return 1;
  }
  const auto root = fs::temp_directory_path() / ("qv-bench-startup-" + std::to_string(getpid()));
  std::map<Case, std::vector<Sample>> samples;
  for (const Case c : kCases) samples[c];
  int status = 0;
  for (int run = 0; run < options.runs && status == 0; ++run)
    for (const Case c : kCases) {
      auto sample = measure(c, options, root);
      if (!sample) sample = measure(c, options, root);  // once more: a loaded machine may lose a window
      if (!sample) {
        status = 1;
        break;
      }
      std::fprintf(stderr, "run %d, %s: load %.0f ms, PSS %.0f MB, CPU %.2f %%, film %s\n", run + 1,
                   case_name(c), sample->load_ms, mb(sample->pss_kb), sample->cpu_percent,
                   sample->film.c_str());
      samples[c].push_back(*sample);
    }
  fs::remove_all(root);
  report(samples, options);
  if (display > 0) {
    kill(display, SIGTERM);
    waitpid(display, nullptr, 0);
  }
  return status;
}
