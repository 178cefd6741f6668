// The launcher's real window on a virtual display: the test-configured launcher is started with
// its control channel, which runs scripts in the page and reports on the window; the X tools
// check what a window manager would see.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "launcher_process.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/tls_trust.hpp"
#include "wait_bound.hpp"

// Starts launchers on folders of their own and judges them by four witnesses: scripts run in the
// page, the launcher's own account of its window, the output of X tools, and the exit code. Most
// tests follow one path: fresh_root, start_in, wait for the page, then alternate requests with
// checks. Tests that maximize, minimize, activate or close through a window manager create a
// WindowManager first. State changes that arrive asynchronously are given fixed pauses or polled.
// The last test differs: it builds a web view in this process and turns the main loop by hand. The
// environment declared here is handed to the spawned window manager.
extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using launcher_process::Launcher;

// Below the build folder, not the temporary one that fresh_root clears, so the picture can still
// be looked at after the test.
const fs::path kArtifacts = fs::path(QV_BINARY_DIR) / "test-artifacts" / "shell";

// Runs an X tool on the test's display and gives what it printed.
std::string run_tool(const std::vector<std::string>& argv,
                     run_program::Errors errors = run_program::Errors::shown) {
  return run_program::run(argv, errors).output;
}

// Asks for the window's state until `reached` holds for it (bounded), and gives the last state seen.
json window_when(Launcher& launcher, const std::function<bool(const json&)>& reached) {
  json state;
  wait_bound::until(
      [&] {
        state = launcher.window();
        return reached(state);
      },
      50ms);
  return state;
}

// A folder of the test's own under the temporary folder, named for the test.
std::string folder_prefix(const std::string& name) {
  return "qv-shell-" + name;
}

// The page's stored data goes below the test's own folder, so parallel tests share none.
std::map<std::string, std::optional<std::string>> page_environment(const fs::path& root) {
  return {{"QUORVANTA_TEST_CONTROL", "1"},
          {"XDG_DATA_HOME", (root / "xdg-data").string()},
          {"XDG_CACHE_HOME", (root / "xdg-cache").string()}};
}

// Uses the folder as it stands and clears nothing, so two starts on one root see the same stored
// data, which the local storage test needs. The checks are EXPECT because a function returning a
// value can't use ASSERT; after a failed start the caller still gets the launcher and goes on.
std::unique_ptr<Launcher> start_in(const fs::path& root) {
  auto launcher = std::make_unique<Launcher>(
      std::vector<std::string>{"--root", (root / "data").string(), "--no-session-restore"},
      page_environment(root), QV_SHELL_LAUNCHER);
  EXPECT_TRUE(launcher->started());
  EXPECT_TRUE(launcher->wait_for_page()) << launcher->error_output();
  return launcher;
}

// A launcher showing its page, on a folder of its own that goes once the launcher's processes have
// ended. Its service origin refuses connections.
class PageWindow {
 public:
  explicit PageWindow(const std::string& name)
      : root_(folder_prefix(name)), launcher_(start_in(root_.path())) {}
  Launcher* operator->() const { return launcher_.get(); }
  Launcher& operator*() const { return *launcher_; }

 private:
  scratch::Dir root_;  // declared first, so removed after the launcher has ended
  std::unique_ptr<Launcher> launcher_;
};

PageWindow start_with_page(const std::string& name) {
  return PageWindow(name);
}

// Lower-case, two digits for each byte with a leading zero, the same form the page script builds
// with padStart, so both can be compared as text.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Two digits and the terminating null: byte 10 is written as "0a".
  char pair[3];
  for (const auto byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Copies until the end of the stream and never asks for the file's size, so it also reads /proc
// files, which report a size of zero. A file that can't be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A refusal's text, from a page call expected to reject.
std::string refusal(Launcher& launcher, const std::string& call) {
  // The call is pasted in as a JavaScript expression and awaited inside try. If it resolves, the
  // object has no "type", so the check below sees an empty string and fails. The bridge must
  // reject with a plain string: an Error object would report "object" and fail too.
  const auto outcome =
      launcher.script("try { await " + call +
                      "; return {resolved: true}; } catch (error) { return {type: typeof error, "
                      "error: String(error)}; }");
  EXPECT_EQ(outcome.value("type", std::string()), "string") << call << " " << outcome.dump();
  return outcome.value("error", std::string());
}

// Asks the page to close its window. The process may end before the script's own answer is
// written, so none is awaited.
void close_through_bridge(Launcher& launcher) {
  // The 500 ms only limit how long this waits. Whether the window really closed is for the caller
  // to check with wait_exit.
  launcher.request({{"script", "window.__QUORVANTA_SHELL__.window.close(); return true;"}}, 500ms);
}

// ---- the window ----

// A picture's size and how many colours a grid of every fourth pixel holds.
struct Picture {
  int width = 0, height = 0;
  std::size_t colours = 0;
  std::string problem;
};

Picture read_picture(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixels = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (pixels == nullptr) {
    Picture unreadable{.problem = error ? error->message : "unreadable picture"};
    if (error) g_error_free(error);
    return unreadable;
  }
  Picture picture{.width = gdk_pixbuf_get_width(pixels), .height = gdk_pixbuf_get_height(pixels)};
  std::set<std::uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < picture.height; y += 4)
    for (int x = 0; x < picture.width; x += 4) {
      const guchar* p = data + y * stride + x * channels;
      colours.insert(static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
    }
  g_object_unref(pixels);
  picture.colours = colours.size();
  return picture;
}

TEST(ShellWindow, OpensOneUndecoratedWindowShowingThePage) {
  auto launcher = start_with_page("window");
  const auto window = launcher->window();
  EXPECT_EQ(window["title"], "Quorvanta");
  EXPECT_EQ(window["decorated"], false);
  EXPECT_EQ(window["width"], 1220);
  EXPECT_EQ(window["height"], 820);
  EXPECT_EQ(window["uri"], "quorvanta://localhost/index.html");

  const auto xid = std::to_string(window["xid"].get<unsigned long>());
  const auto properties =
      run_tool({"xprop", "-id", xid, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS", "_NET_WM_ICON"},
               run_program::Errors::with_output);
  EXPECT_NE(properties.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << properties;
  EXPECT_NE(properties.find("program specified minimum size: 760 by 600"), std::string::npos) << properties;
  // GDK's X11 backend leaves out sizes that would make the property too large for one request.
  for (const char* size : {"16 x 16", "32 x 32", "48 x 48", "64 x 64", "128 x 128"})
    EXPECT_NE(properties.find(std::string("Icon (") + size + ")"), std::string::npos) << size;
  const auto windows = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Quorvanta$"},
                                run_program::Errors::discarded);
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;

  // Pictures of the window are taken until one shows the painted page (its first paint compiles
  // shaders in software, which on a loaded machine takes a while); the last one is kept.
  fs::create_directories(kArtifacts);
  const auto picture = kArtifacts / "window.png";
  Picture shown;
  wait_bound::until(
      [&] {
        const bool taken =
            launcher->request({{"native", "screenshot"}, {"path", picture.string()}})["ok"] == true;
        shown = taken ? read_picture(picture) : Picture{.problem = "the launcher took no picture"};
        return !shown.problem.empty() || shown.colours > 40;
      },
      0ms);
  ASSERT_TRUE(shown.problem.empty()) << shown.problem;
  EXPECT_EQ(shown.width, 1220);
  EXPECT_EQ(shown.height, 820);
  EXPECT_GT(shown.colours, 40u) << "the window shows no rendered page";
}

TEST(ShellWindow, AnswersSnapshotThroughTheBridge) {
  auto launcher = start_with_page("snapshot");
  const auto snapshot = launcher->script("return await window.__QUORVANTA_SHELL__.invoke('snapshot', {});");
  ASSERT_TRUE(snapshot.is_object()) << snapshot.dump();
  EXPECT_TRUE(snapshot.contains("busy")) << snapshot.dump();
  EXPECT_EQ(snapshot["busy"], false);
}

TEST(ShellWindow, RefusesUnknownCommandsAndKeepsRunning) {
  auto launcher = start_with_page("unknown");
  // Names must match exactly: a different case, a trailing blank and the empty string are as
  // unknown as an invented name. json(name).dump() turns each into a quoted JavaScript literal.
  for (const std::string name : {"no_such_command", "Snapshot", "snapshot ", ""})
    EXPECT_EQ(refusal(*launcher, "window.__QUORVANTA_SHELL__.invoke(" + json(name).dump() + ", {})"),
              "The launcher has no command named \"" + name + "\".");
  // Also shows that a call without an arguments object is answered after the refusals.
  EXPECT_TRUE(launcher->script("return await window.__QUORVANTA_SHELL__.invoke('snapshot');").is_object());
}

TEST(ShellWindow, GrantsThePageItsTitleBarAndNothingElse) {
  auto launcher = start_with_page("grant");
  const std::string shell = "window.__QUORVANTA_SHELL__";
  EXPECT_EQ(launcher->script("return await " + shell + ".window.isMaximized();"), false);
  // Subscribing resolves to the function that ends the subscription. It is called at once, so this
  // probe takes up no place in the count of listeners further down.
  EXPECT_EQ(launcher->script("const stop = await " + shell +
                             ".window.onResized(() => {}); await stop(); return typeof stop;"),
            "function");
  // These names are refused by the grant, with its own wording. The two checks further down expect
  // other texts, so each shows which rule refused the call.
  for (const std::string operation :
       {"window:maximize", "window:unmaximize", "window:set_title", "window:set_size", "window:hide",
        "window:show", "app:exit", "webview:print"})
    EXPECT_EQ(refusal(*launcher, shell + ".invoke('" + operation + "', {})"),
              "The page is not allowed to call \"" + operation + "\".");
  for (const std::string call : {"check", "download", "install", "downloadAndInstall"})
    EXPECT_NE(refusal(*launcher, shell + ".updater." + call + "()").find("is not allowed"), std::string::npos)
        << call;
  // The event is a number, not a string, and the refusal names it as the empty string.
  EXPECT_EQ(refusal(*launcher, shell + ".invoke('event:listen', {event: 5})"),
            "The launcher window does not send the event \"\".");
  EXPECT_EQ(refusal(*launcher, shell + ".invoke('window:title', {})"),
            "The launcher window does not offer \"window:title\".");
  // Subscriptions are bounded by how many are held: past the bound one is refused, and one given
  // back makes room again.
  const std::string subscribe = "await " + shell + ".window.onResized(() => {})";
  // The bound is taken from the bridge's own constant, so the test follows when that constant
  // changes.
  const std::string bound = std::to_string(bridge::max_listeners);
  // Subscribes until one is refused. The loop also ends once bound + 1 are held, so it stops even
  // if nothing is ever refused. Then one is given back and one more is requested. With n held, pop
  // leaves n - 1 in the array, and "held" adds the one back to report n.
  const auto crowd = launcher->script(
      "const stops = []; let error = null; "
      "while (!error && stops.length <= " +
      bound +
      ") {"
      "  try { stops.push(" +
      subscribe +
      "); } catch (e) { error = e; } } "
      "await stops.pop()(); const again = " +
      subscribe +
      "; "
      "return {held: stops.length + 1, error, again: typeof again};");
  EXPECT_EQ(crowd["error"], bridge::too_many_listeners()) << crowd.dump();
  // At most, not exactly: subscriptions the page itself holds would leave fewer for this script.
  EXPECT_LE(crowd["held"].get<std::size_t>(), bridge::max_listeners) << crowd.dump();
  EXPECT_EQ(crowd["again"], "function") << crowd.dump();
  EXPECT_EQ(launcher->window()["title"], "Quorvanta");
}

TEST(ShellWindow, RefusesCallsThatDoNotComeFromItsOwnPage) {
  auto launcher = start_with_page("foreign");
  // A script without the page's token, such as one of a frame of another origin, posting itself.
  for (const std::string message :
       {"{name: 'snapshot', args: {}}", "{token: 'guess', name: 'snapshot', args: {}}",
        "{token: 'guess', name: 'window:close', args: {}}"}) {
    // Posts straight to the web view's message handler instead of through the page's shell object,
    // so the message carries only what is written here. The reply is JSON text and is parsed
    // before it is compared.
    const auto reply = launcher->script(
        "return JSON.parse(await window.webkit.messageHandlers.quorvanta.postMessage(JSON.stringify(" +
        message + ")));");
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", "Only the launcher's own page may call the launcher."}}))
        << message;
  }
  // The last message asked to close the window, so a window that still answers shows that the
  // request had no effect.
  EXPECT_EQ(launcher->window()["title"], "Quorvanta");
}

TEST(ShellWindow, StaysOnItsOwnPageAndOpensNoOtherWindow) {
  auto launcher = start_with_page("navigation");
  const std::string elsewhere = launcher->service_origin() + "/elsewhere.html";
  launcher->script("window.opened = window.open('" + elsewhere + "'); location.href = '" + elsewhere +
                   "'; return true;");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(launcher->window()["uri"], "quorvanta://localhost/index.html");
  EXPECT_EQ(launcher->script("return window.opened === null && location.origin;"), "quorvanta://localhost");
  EXPECT_TRUE(launcher->script("return await window.__QUORVANTA_SHELL__.invoke('snapshot');").is_object());
  const auto windows =
      run_tool({"xdotool", "search", "--onlyvisible", "--name", "."}, run_program::Errors::discarded);
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
}

TEST(ShellWindow, ServesThePageFilesFromItsOrigin) {
  auto launcher = start_with_page("origin");
  const auto files = launcher->script(R"js(
    const paths = ["/index.html", "/assets/index-D2XfMK_N.js", "/assets/index-N64pmO37.css",
      "/assets/IBMPlexSans_400Regular-rHdpeWlo.ttf", "/assets/IBMPlexSans_700Bold-DfEv2__I.ttf",
      "/assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf", "/assets/DMMono_400Regular-CHcedrof.ttf",
      "/assets/lockup-light-Chmj3xRE.png", "/assets/default-pilot-y7irFzhZ.jpg",
      "/assets/display_click-DhHY94WH.wav", "/INDEX.HTML", "/assets/index-d2xfmk_n.js", "/nothing.txt"];
    const out = {};
    for (const path of paths) {
      const response = await fetch(path);
      const bytes = new Uint8Array(await (await response.blob()).arrayBuffer());
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
      out[path] = { status: response.status, type: response.headers.get("content-type"),
                    policy: response.headers.get("content-security-policy"),
                    sha256: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("") };
    }
    return out;)js");
  const auto set = page_assets::embedded();
  for (const auto& asset : set.files) {
    const std::string path(asset.path);
    const auto& reply = files[path];
    EXPECT_EQ(reply["status"], 200) << path;
    EXPECT_EQ(reply["type"], std::string(asset.content_type)) << path;
    EXPECT_EQ(reply["sha256"], sha256_hex(read_file(std::string(QV_SHELL_PAGE_DIR) + path))) << path;
  }
  for (const char* missing : {"/INDEX.HTML", "/assets/index-d2xfmk_n.js", "/nothing.txt"})
    EXPECT_EQ(files[missing]["status"], 404) << missing;

  const std::string_view hashes[] = {set.script_hashes[0]};
  const auto expected = page_assets::policy_with_hashes(
      app_context::resolve_policy(set.policy_template, launcher->service_origin()), hashes, {});
  EXPECT_EQ(files["/index.html"]["policy"], expected);
  EXPECT_NE(expected.find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(files["/assets/index-N64pmO37.css"]["policy"], nullptr);
}

TEST(ShellWindow, ThePagesPolicyBlocksWhatItDoesNotName) {
  auto launcher = start_with_page("policy");
  const std::string origin = launcher->service_origin();
  const json blocked_ones{"connect-src " + origin + "/ryvo/website/other.json",
                          "connect-src https://elsewhere.invalid/ryvo/website/launcher-news.json",
                          "img-src " + origin + "/elsewhere.png", "script-src-elem inline",
                          "frame-src quorvanta://localhost/index.html"};
  // The engine reports a violation as an event of its own, once it has refused the load: the
  // script waits (bounded) until each one blocked has been reported. What is allowed was tried
  // first, beside each of them, so it would have been reported by then too.
  const auto outcome = launcher->script(R"js(
    const origin = ")js" + origin + R"js(";
    const blocked = )js" + blocked_ones.dump() +
                                        R"js(;
    const violations = [];
    document.addEventListener("securitypolicyviolation",
      (event) => violations.push(event.effectiveDirective + " " + event.blockedURI));
    const attempt = async (url) => { try { await fetch(url); } catch (error) {} };
    await attempt(origin + "/ryvo/website/launcher-news.json");
    await attempt(origin + "/ryvo/website/other.json");
    await attempt("https://elsewhere.invalid/ryvo/website/launcher-news.json");
    for (const source of [origin + "/ryvo/website/assets/picture.png", origin + "/elsewhere.png"]) {
      const image = new Image();
      image.src = source;
      document.body.append(image);
    }
    const inline = document.createElement("script");
    inline.textContent = "window.inlineScriptRan = true;";
    document.body.append(inline);
    const frame = document.createElement("iframe");
    frame.src = "/index.html";
    document.body.append(frame);
    const end = performance.now() + )js" +
                                        wait_bound::in_script() +
                                        R"js(;
    const reported = () => blocked.every((entry) => violations.some((violation) => violation.includes(entry)));
    while (!reported() && performance.now() < end) await new Promise((done) => setTimeout(done, 50));
    return { violations: violations.sort(), inlineScriptRan: window.inlineScriptRan === true };)js");
  EXPECT_EQ(outcome["inlineScriptRan"], false);
  const auto violations = outcome["violations"].dump();
  for (const auto& blocked : blocked_ones)
    EXPECT_NE(violations.find(blocked.get<std::string>()), std::string::npos)
        << blocked << " was not blocked: " << violations;
  const std::string allowed_ones[] = {"/ryvo/website/assets/picture.png",
                                      "connect-src " + origin + "/ryvo/website/launcher-news.json"};
  for (const auto& allowed : allowed_ones)
    EXPECT_EQ(violations.find(allowed), std::string::npos) << allowed << " was blocked: " << violations;
}

// The ids of the windows on the display's root: the launcher's, and any it opens.
std::set<std::string> root_windows() {
  const auto tree = run_tool({"xwininfo", "-root", "-children"}, run_program::Errors::discarded);
  std::set<std::string> ids;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);)
    if (line.find("     0x") == 0) ids.insert(line.substr(5, line.find(' ', 5) - 5));
  return ids;
}

// The id of a window that is not among `before`, once one has come onto the root (bounded).
std::optional<std::string> new_root_window(const std::set<std::string>& before) {
  std::optional<std::string> found;
  wait_bound::until(
      [&] {
        for (const auto& id : root_windows())
          if (!before.contains(id)) found = id;
        return found.has_value();
      },
      20ms);
  return found;
}

// Whether the window `id` has left the root (bounded).
bool gone_from_root(const std::string& id) {
  return wait_bound::until([&] { return !root_windows().contains(id); }, 20ms);
}

// Where a drag's press lands: on a control or on the drag region of the page, which asks the
// launcher through the bridge to move the window, or on the resize border, which the launcher
// handles itself before the page sees anything.
enum class Press { on_control, on_drag_region, on_border };

// Presses the primary button at a point of the window, moves the pointer by two steps and
// releases. A press that moves or resizes the window lets the pointer move only once GTK follows
// it: without a window manager GTK moves or resizes the window itself, through an input window of
// its own on the root, and motion before that window has taken the pointer would be lost. Such a
// drag ends once GTK has taken the release and removed that window: until then the window holds
// the pointer, and the press of a next drag would go to it and be lost. After a press on a
// control the page sees the release, which a window move would have taken.
void drag(Launcher& launcher, const std::string& xid, int x, int y, int dx, int dy, Press press) {
  const bool moves = press != Press::on_control;
  if (!moves) {
    launcher.script(
        "window.__released = new Promise((seen) => addEventListener('mouseup', () => seen(true), "
        "{once: true, capture: true})); return true;");
  }
  // The input window of an earlier drag may still be on the root: only a new one will do.
  const auto windows_before = moves ? root_windows() : std::set<std::string>();
  run_tool({"xdotool", "mousemove", "--window", xid, std::to_string(x), std::to_string(y), "mousedown", "1"});
  const auto following = moves ? new_root_window(windows_before) : std::nullopt;
  if (moves) {
    ASSERT_TRUE(following) << "the launcher never began to follow the pointer";
  }
  for (int step = 0; step < 2; ++step)
    run_tool({"xdotool", "mousemove_relative", "--", std::to_string(dx / 2), std::to_string(dy / 2)});
  run_tool({"xdotool", "mouseup", "1"});
  if (moves) {
    EXPECT_TRUE(gone_from_root(*following)) << "the launcher never ended the drag";
  } else {
    EXPECT_EQ(launcher.script("return await Promise.race([window.__released, "
                              "new Promise((late) => setTimeout(() => late(false), " +
                              wait_bound::in_script() + "))]);"),
              true)
        << "the page never saw the release";
  }
}

// The window's `first` and `second` fields (its position or its size) once they have come to
// `expected`, else the last ones seen.
std::pair<int, int> window_pair_when(Launcher& launcher, const char* first, const char* second,
                                     std::pair<int, int> expected) {
  const auto pair_of = [&](const json& window) {
    return std::make_pair(window[first].get<int>(), window[second].get<int>());
  };
  return pair_of(window_when(launcher, [&](const json& window) { return pair_of(window) == expected; }));
}

// A point of the page whose topmost element does (or does not) carry the drag-region attribute,
// at least 40 pixels away from `away_from` when that names a point.
json page_point(Launcher& launcher, bool on_drag_region, const json& away_from = nullptr) {
  return launcher.script(std::string("const wanted = ") + (on_drag_region ? "true" : "false") +
                         "; const away = " + away_from.dump() + R"js(;
    const far = (x, y) => !away || Math.abs(x - away.x) >= 40 || Math.abs(y - away.y) >= 40;
    for (const region of document.querySelectorAll("[data-shell-drag-region]")) {
      const box = region.getBoundingClientRect();
      for (let y = box.top + 8; y < box.bottom - 4; y += 4)
        for (let x = box.left + 8; x < box.right - 8; x += 4) {
          const hit = document.elementFromPoint(x, y);
          if (hit && hit.hasAttribute("data-shell-drag-region") === wanted && region.contains(hit) && far(x, y))
            return { x: Math.round(x), y: Math.round(y) };
        }
    }
    return null;)js");
}

TEST(ShellWindow, MovesFromItsDragRegionAndResizesFromItsEdges) {
  auto launcher = start_with_page("pointer");
  const auto before = launcher->window();
  const auto xid = std::to_string(before["xid"].get<unsigned long>());

  const auto inside = page_point(*launcher, false);
  ASSERT_TRUE(inside.is_object()) << "the title bar has no control inside its drag region";
  ASSERT_NO_FATAL_FAILURE(drag(*launcher, xid, inside["x"], inside["y"], 100, 80, Press::on_control));
  EXPECT_EQ(launcher->window()["x"], before["x"])
      << "a press on a control inside the region moved the window";

  const auto region = page_point(*launcher, true);
  ASSERT_TRUE(region.is_object()) << "the page has no drag region";
  ASSERT_NO_FATAL_FAILURE(drag(*launcher, xid, region["x"], region["y"], 100, 80, Press::on_drag_region));
  const std::pair moved{before["x"].get<int>() + 100, before["y"].get<int>() + 80};
  EXPECT_EQ(window_pair_when(*launcher, "x", "y", moved), moved);

  ASSERT_NO_FATAL_FAILURE(drag(*launcher, xid, 1218, 818, 80, 50, Press::on_border));
  EXPECT_EQ(window_pair_when(*launcher, "width", "height", {1300, 870}), std::make_pair(1300, 870));

  ASSERT_NO_FATAL_FAILURE(drag(*launcher, xid, 2, 2, 800, 600, Press::on_border));
  EXPECT_EQ(window_pair_when(*launcher, "width", "height", {760, 600}), std::make_pair(760, 600))
      << "the window shrank below its minimum size";
}

// A window manager on the virtual display for the duration of a test.
class WindowManager {
 public:
  WindowManager() {
    char name[] = "openbox";
    char* argv[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, name, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Its first start on a new machine can take long (font caches are built then).
    wait_bound::until([this] { return running(); }, 100ms);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const {
    return pid_ > 0 &&
           run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, run_program::Errors::with_output)
                   .find("window id") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
};

// Whether the window manager has come to a state of the window, as the launcher reports it.
bool maximized(const json& window) {
  return window["maximized"] == true;
}
bool restored(const json& window) {
  return window["maximized"] == false && window["width"] == 1220 && window["height"] == 820;
}

TEST(ShellWindowManaged, MinimizesAndTogglesMaximizeFromThePage) {
  WindowManager manager;
  ASSERT_TRUE(manager.running());
  auto launcher = start_with_page("managed");
  const std::string shell = "window.__QUORVANTA_SHELL__.window";

  launcher->script("await " + shell + ".toggleMaximize(); return true;");
  auto window =
      window_when(*launcher, [](const json& state) { return maximized(state) && state["width"] == 1600; });
  EXPECT_EQ(window["maximized"], true);
  EXPECT_EQ(std::make_pair(window["width"].get<int>(), window["height"].get<int>()),
            std::make_pair(1600, 1200));
  EXPECT_EQ(launcher->script("return await " + shell + ".isMaximized();"), true);

  // The page hears the restored size, which it may hear after the window manager has restored it.
  launcher->script("window.__sizes = []; window.__stop = await " + shell +
                   ".onResized((size) => window.__sizes.push(size)); await " + shell +
                   ".toggleMaximize(); return true;");
  EXPECT_TRUE(restored(window_when(*launcher, restored)));
  const auto heard = launcher->script(R"js(
    const last = () => window.__sizes[window.__sizes.length - 1];
    const end = performance.now() + )js" +
                                      wait_bound::in_script() + R"js(;
    while (!(last() && last().width === 1220 && last().height === 820) && performance.now() < end)
      await new Promise((done) => setTimeout(done, 50));
    await window.__stop();
    return {sizes: window.__sizes, maximized: await )js" +
                                      shell + ".isMaximized()};");
  EXPECT_EQ(heard["maximized"], false);
  ASSERT_FALSE(heard["sizes"].empty()) << heard.dump();
  EXPECT_EQ(heard["sizes"].back(), (json{{"width", 1220}, {"height", 820}})) << heard.dump();

  // A double click on the drag region maximizes, a second one restores. The second is made at
  // another point, so that its clicks are not counted as the third and fourth of the first.
  const auto xid = std::to_string(window["xid"].get<unsigned long>());
  const auto double_click = [&](const json& point) {
    run_tool({"xdotool", "mousemove", "--window", xid, std::to_string(point["x"].get<int>()),
              std::to_string(point["y"].get<int>()), "click", "--repeat", "2", "--delay", "60", "1"});
  };
  const auto first = page_point(*launcher, true);
  ASSERT_TRUE(first.is_object());
  double_click(first);
  EXPECT_TRUE(maximized(window_when(*launcher, maximized)));
  const auto second = page_point(*launcher, true, first);
  ASSERT_TRUE(second.is_object()) << "the drag region has no second point";
  double_click(second);
  EXPECT_EQ(window_when(*launcher, [](const json& state) { return !maximized(state); })["maximized"], false);

  launcher->script("await " + shell + ".minimize(); return true;");
  EXPECT_EQ(window_when(*launcher, [](const json& state) { return state["iconified"] == true; })["iconified"],
            true);
}

// The id of the first window titled exactly `title`, waiting (bounded) for it.
std::string wait_for_window(const std::string& title) {
  std::string found;
  wait_bound::until(
      [&] {
        found = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                         run_program::Errors::discarded);
        return !found.empty();
      },
      100ms);
  return found.substr(0, found.find('\n'));
}

// A window's absolute position and size as xwininfo reports them.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

Box window_box(const std::string& id) {
  const auto info = run_tool({"xwininfo", "-id", id}, run_program::Errors::discarded);
  const auto number = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
          number("Height:")};
}

TEST(ShellWindowManaged, TheFolderPickerAnswersAWorkerWithTheChosenFolderOrNothing) {
  WindowManager manager;
  ASSERT_TRUE(manager.running());
  const scratch::Dir start_folder(folder_prefix("picker-start"));
  auto launcher = start_with_page("picker");
  const fs::path start = start_folder.path();
  fs::create_directories(start / "chosen");

  struct Case {
    std::string title, keys;
    json expected;
  };
  const Case cases[] = {
      {"Choose a test folder", "ctrl+l", json((start / "chosen").string())},
      {"Choose nothing", "Escape", json(nullptr)},
  };
  // Read before the pickers open: one request at a time goes through the control channel.
  const auto outer = window_box(std::to_string(launcher->window()["xid"].get<unsigned long>()));
  for (const auto& test : cases) {
    const json request{{"native", "pick-folder"}, {"title", test.title}, {"start", start.string()}};
    // The answer comes only once the dialog is closed, so the request is written and read apart.
    std::thread asking([&] { EXPECT_EQ(launcher->request(request)["value"], test.expected) << test.title; });
    const auto dialog = wait_for_window(test.title);
    EXPECT_FALSE(dialog.empty()) << test.title;
    // The picker opens within the launcher's window, never larger than it.
    const auto inner = window_box(dialog);
    EXPECT_GT(inner.width, 0) << test.title;
    EXPECT_LE(inner.width, outer.width) << test.title;
    EXPECT_LE(inner.height, outer.height) << test.title;
    EXPECT_GE(inner.x, outer.x) << test.title;
    EXPECT_GE(inner.y, outer.y) << test.title;
    EXPECT_LE(inner.x + inner.width, outer.x + outer.width) << test.title;
    EXPECT_LE(inner.y + inner.height, outer.y + outer.height) << test.title;
    run_tool({"xdotool", "windowactivate", "--sync", dialog, "key", test.keys});
    if (test.keys == "ctrl+l") {
      std::this_thread::sleep_for(300ms);
      run_tool({"xdotool", "type", "--delay", "20", (start / "chosen").string() + "/"});
      std::this_thread::sleep_for(300ms);
      run_tool({"xdotool", "key", "Return"});
    }
    asking.join();
  }
}

// The product build shows the same window, honours none of the test launcher's control channel,
// and ends with code 0 when the user closes the window through the window manager.
TEST(ShellWindowManaged, TheProductLauncherOffersNoTestControlAndExitsZeroWhenClosed) {
  WindowManager manager;
  ASSERT_TRUE(manager.running());
  const scratch::Dir root(folder_prefix("product"));
  Launcher launcher({"--root", (root / "data").string(), "--no-session-restore"},
                    page_environment(root.path()), QV_SHELL_PRODUCT_LAUNCHER);
  ASSERT_TRUE(launcher.started());
  const auto window = wait_for_window("Quorvanta");
  ASSERT_FALSE(window.empty()) << launcher.error_output();
  EXPECT_EQ(launcher.request({{"script", "return 1;"}}, 2s),
            (json{{"ok", false}, {"error", "no answer from the launcher"}}))
      << "the product build answered the test control channel";
  EXPECT_EQ(launcher.request({{"native", "window"}}, 1s)["error"], "no answer from the launcher");

  // On a machine's first start the window manager can lose the first press: like a user, press
  // again every two seconds while the window stays.
  std::optional<int> exit_code;
  wait_bound::until(
      [&] {
        run_tool({"xdotool", "windowactivate", "--sync", window, "key", "alt+F4"},
                 run_program::Errors::discarded);
        return (exit_code = launcher.wait_exit(2s)).has_value();
      },
      0ms);
  EXPECT_EQ(exit_code, std::optional<int>(0)) << launcher.error_output();
}

TEST(ShellWindow, ShowsNoContextMenuOfItsOwn) {
  auto launcher = start_with_page("context-menu");
  const auto xid = std::to_string(launcher->window()["xid"].get<unsigned long>());
  const auto before = root_windows().size();
  ASSERT_GT(before, 0u);
  run_tool({"xdotool", "mousemove", "--window", xid, "600", "400", "click", "3"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(root_windows().size(), before) << run_tool({"xwininfo", "-root", "-children"});
}

TEST(ShellWindow, CallsBeforeTheSetupHookHasReturnedWaitForIt) {
  const scratch::Dir root(folder_prefix("slow-setup"));
  auto environment = page_environment(root.path());
  environment["QUORVANTA_TEST_SETUP_GATE"] = "1";
  auto launcher = std::make_unique<Launcher>(
      std::vector<std::string>{"--root", (root / "data").string(), "--no-session-restore"}, environment,
      QV_SHELL_LAUNCHER);
  ASSERT_TRUE(launcher->wait_for_page());  // the page is up while the hook is held back
  launcher->script(
      "window.__answer = window.__QUORVANTA_SHELL__.invoke('snapshot', {})"
      ".then((snapshot) => ({snapshot, at: performance.now()})); return null;");
  // More calls than may wait: those past the bound are refused, not kept until the hook returns.
  const std::size_t extra = bridge::max_waiting_calls + 10;
  launcher->script("window.__crowd = Array.from({length: " + std::to_string(extra) +
                   "}, () => window.__QUORVANTA_SHELL__.invoke('snapshot', {})"
                   ".then((snapshot) => ({ok: typeof snapshot === 'object'}), (error) => ({error}))); "
                   "return null;");
  // Whatever answered the call before this moment answered it before the setup hook ran.
  launcher->script("window.__released = performance.now(); return null;");
  ASSERT_EQ(launcher->request({{"native", "release-setup"}})["ok"], true);
  const auto outcome = launcher->script(
      "const answer = await window.__answer; "
      "return {snapshot: answer.snapshot, afterRelease: answer.at >= window.__released};");
  EXPECT_TRUE(outcome["snapshot"].is_object() && outcome["snapshot"].contains("busy")) << outcome.dump();
  EXPECT_EQ(outcome["afterRelease"], true) << "the call was answered before the setup hook ran";
  const auto crowd = launcher->script("return await Promise.all(window.__crowd);");
  ASSERT_EQ(crowd.size(), extra) << crowd.dump();
  std::size_t answered = 0, refused = 0;
  for (const auto& call : crowd) {
    if (call.value("ok", false)) {
      ++answered;
    } else if (call.value("error", std::string()) == bridge::too_many_waiting_calls()) {
      ++refused;
    }
  }
  EXPECT_EQ(answered + refused, extra) << crowd.dump();
  EXPECT_GE(refused, 10u) << crowd.dump();
  EXPECT_LT(answered, bridge::max_waiting_calls);
}

// ---- the process ----

TEST(ShellProcess, ClosingTheWindowThroughTheBridgeExitsZeroWhileWorkersRun) {
  auto launcher = start_with_page("close");
  ASSERT_EQ(launcher->request({{"native", "block-worker"}})["ok"], true);
  close_through_bridge(*launcher);
  EXPECT_EQ(launcher->wait_exit(wait_bound::broken_case), std::optional<int>(0)) << launcher->error_output();
}

// Linux stores the arguments one after the other, each ended by a null byte: "a", null, "b", null
// gives two entries. An empty argument in between is kept, and the last null adds no extra entry.
// If the process is gone the text is empty, and so is the result.
std::vector<std::string> command_line(long pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return arguments;
}

// After an update has replaced the executable file, the restart starts the new file.
TEST(ShellProcess, RestartStartsTheReplacedExecutableWithTheSameArgumentsAndExitsZero) {
  const scratch::Dir folder(folder_prefix("restart"));
  const auto executable = folder / "quorvanta-launcher";
  fs::copy_file(QV_SHELL_LAUNCHER, executable);
  Launcher launcher({"--root", (folder / "data").string(), "--no-session-restore"},
                    page_environment(folder.path()), executable.string());
  ASSERT_TRUE(launcher.wait_for_page());
  const auto first = launcher.window()["pid"].get<long>();
  const auto arguments = command_line(first);

  fs::copy_file(QV_SHELL_LAUNCHER, folder / "quorvanta-launcher.next");
  fs::rename(folder / "quorvanta-launcher.next", executable);
  launcher.request({{"native", "restart"}}, 2s);  // answered only when the restart failed
  EXPECT_EQ(launcher.wait_exit(wait_bound::broken_case), std::optional<int>(0));

  ASSERT_TRUE(launcher.wait_for_page());  // the new process inherited the control channel
  const auto second = launcher.window()["pid"].get<long>();
  EXPECT_NE(second, first);
  EXPECT_EQ(command_line(second), arguments);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe"), executable);
  kill(static_cast<pid_t>(second), SIGKILL);
}

TEST(ShellProcess, ThePagesLocalStorageOutlivesTheProcess) {
  const scratch::Dir root(folder_prefix("storage"));
  for (const json& expected : {json(nullptr), json("kept")}) {
    auto launcher = start_in(root.path());
    EXPECT_EQ(launcher->script("const old = localStorage.getItem('quorvanta.launcher.uiSounds'); "
                               "localStorage.setItem('quorvanta.launcher.uiSounds', 'kept'); return old;"),
              expected);
    close_through_bridge(*launcher);
    EXPECT_EQ(launcher->wait_exit(wait_bound::broken_case), std::optional<int>(0));
  }
}

// The web view's processes write in the launcher's folders (their caches) and may outlive the
// launcher's own exit for a moment: the launcher's end waits until they have ended too, so that
// the test's folder is removed only once nothing writes in it any more.
TEST(ShellProcess, ALaunchersEndAlsoEndsItsWebViewsProcesses) {
  const scratch::Dir root(folder_prefix("end"));
  auto launcher = start_in(root.path());
  const auto pid = static_cast<pid_t>(launcher->window()["pid"].get<long>());
  const auto children =
      launcher_process::running_processes([pid](const auto& process) { return process.parent == pid; });
  ASSERT_GE(children.size(), 2u) << "the web view's web and network processes";
  EXPECT_TRUE(launcher->end());
  for (const pid_t child : children) {
    const auto status = launcher_process::process_status(child);
    EXPECT_FALSE(status && status->runs()) << "process " << child << " still runs";
  }
}

TEST(ShellProcess, StartUpFailuresExitWith101AndSayWhy) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::optional<std::string>> environment;
    std::string message;
  };
  const scratch::Dir no_display_root(folder_prefix("no-display"));
  const Case cases[] = {
      {"no data folder",
       {"--no-session-restore"},
       {{"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt}},
       "Could not start Quorvanta Launcher: LOCALAPPDATA is unavailable"},
      {"root switch joined by equals",
       {"--root=/tmp"},
       {{"LOCALAPPDATA", std::nullopt}, {"HOME", std::nullopt}},
       "Could not start Quorvanta Launcher: LOCALAPPDATA is unavailable"},
      {"no display",
       {"--root", no_display_root.path().string()},
       {{"DISPLAY", std::nullopt}},
       "Could not start Quorvanta Launcher: "},
  };
  for (const auto& test : cases) {
    Launcher launcher(test.arguments, test.environment, QV_SHELL_LAUNCHER);
    ASSERT_TRUE(launcher.started()) << test.name;
    EXPECT_EQ(launcher.wait_exit(wait_bound::broken_case), std::optional<int>(101)) << test.name;
    const auto errors = launcher.error_output();
    EXPECT_NE(errors.find(test.message), std::string::npos) << test.name << ": " << errors;
  }
}

// ---- the web view's trust in the service host ----

// The window can be destroyed while the check of the service host runs on a worker: the check's
// answer, queued for the main loop, still finds its view, which lives until that answer has run.
TEST(TlsTrustView, TheQueuedAnswerKeepsItsViewAliveUntilItHasRun) {
  fake::ServiceHost host;
  host.use_for_process();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  bool finalized = false;
  g_object_weak_ref(
      G_OBJECT(view), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  bool answered = false;
  tls_trust::trust_service_host(view, [&answered] { answered = true; });
  g_object_unref(view);  // the window goes, with its reference
  EXPECT_FALSE(finalized) << "the view was freed while its check was still queued";

  wait_bound::until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return answered;
      },
      5ms);
  ASSERT_TRUE(answered) << "the check of " << host.origin() << " never answered";
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(finalized) << "the answer kept its reference after it had run";

  tls_trust::recheck_service_host();  // the view is gone: nothing is checked for it
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
