// The built page in the engine it ships in: the test-configured launcher's real window (WebKitGTK
// on a virtual display, painting as in a user's session), its real bridge and backend, against the
// fake service host on the launcher's test origin. Each dialog is opened the way the pilot opens it,
// and the styles and boxes WebKit gives its key elements are checked where the engines differ:
// backdrop filters, scrollbar styling, fonts, the dock, the news and media the page loads itself
// over TLS, and a page without script errors or content-policy violations.
// The cases run in order on one window, as one session goes from signed out to the last dialog.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "driver_process.hpp"
#include "game_release.hpp"
#include "launcher_process.hpp"
#include "platform/self_update.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "self_update.hpp"
#include "wait_bound.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kArtifacts = fs::path(QV_BINARY_DIR) / "test-artifacts" / "page-webkit";
const std::string kImagePath = "/ryvo/website/assets/game/hangar.png";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Release notes long enough to scroll in the release notes dialog.
json long_notes() {
  json notes = json::array();
  for (int section = 1; section <= 8; ++section) {
    json items = json::array();
    for (int item = 1; item <= 6; ++item)
      items.push_back("Change " + std::to_string(item) + " of part " + std::to_string(section) +
                      ": hangar doors, docking lights and the route planner behave as pilots expect.");
    notes.push_back({{"title", "Part " + std::to_string(section)}, {"items", items}});
  }
  return notes;
}

// The service as the launcher and the page find it: both realms online, the pilot's account, a
// news feed whose build carries an image, and a newer launcher on offer.
void serve_session(fake::ServiceHost& host) {
  harness::serve_realm(host, realm::Realm::Tessivar, 5, 7);
  harness::serve_realm(host, realm::Realm::Ptr, 5, 3);
  game_release::serve_account(host, std::string(64, 'c'), "Vega");
  const json news{{"schema", 1},
                  {"tessivar",
                   {{{"sequence", 7},
                     {"version", "1.0.7"},
                     {"notes", long_notes()},
                     {"images", {{{"src", "hangar.png"}, {"title", "Hangar"}}}}}}},
                  {"ptr", json::array()},
                  {"home", json::array()}};
  // The page reads the feed across origins, from quorvanta://localhost.
  host.route("GET", "/ryvo/website/launcher-news.json",
             fake::Reply{.body = news.dump(), .headers = {{"Access-Control-Allow-Origin", "*"}}});
  host.route("GET", kImagePath,
             fake::Reply{.body = read_file(fs::path(QV_PAGE_DIR) / "assets/lockup-light-Chmj3xRE.png"),
                         .content_type = "image/png"});
  const json entry{{"url", host.origin() + "/ryvo/website/launcher/packages/quorvanta-launcher"},
                   {"signature", "unused"}};
  const json feed{{"version", "99.0.0"},
                  {"notes", "Faster start-up."},
                  {"pub_date", "2026-12-21T12:00:00Z"},
                  {"platforms", {{std::string(platform::self_update::platform_key()), entry}}}};
  host.route("GET", std::string(self_update::feed_path), fake::Reply{.body = feed.dump()});
}

// Helpers every script starts with. `until` waits for what the page does and `within` for a
// promise, both bounded by the wait bound of a broken case, so that a fault ends the case (and its
// script answers) instead of the run; `settled` waits for an element's animations to finish and
// the page to paint after them. The first paint of each effect (a backdrop filter's blur, say)
// compiles its shaders in software in a new web view, which on a loaded machine can take many
// seconds.
const std::string kHelpers = "const BOUND = " + wait_bound::in_script() + ";" + R"js(
const until = async (test, what, limit = BOUND) => {
  const end = performance.now() + limit;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 50));
  }
};
const within = async (promise, what, limit = BOUND) => {
  let ended = false;
  promise.then(() => { ended = true; }, () => { ended = true; });
  await until(() => ended, what, limit);
  return promise;
};
const frame = () => within(new Promise((done) => requestAnimationFrame(() => done())), "a frame");
const settled = async (element) => {
  const animations = element.getAnimations({ subtree: true });
  await within(Promise.all(animations.map((animation) => animation.finished)), "the animations to finish");
  await frame();
  await frame();
};
const byId = (id) => document.getElementById(id);
const box = (element) => {
  const { left, top, right, bottom, width, height } = element.getBoundingClientRect();
  return { left, top, right, bottom, width, height };
};
const inWindow = (element) => {
  const b = box(element);
  return b.width > 0 && b.height > 0 && b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight;
};
const backdrop = (dialog) => getComputedStyle(dialog, "::backdrop").backdropFilter;
const opened = async (id, opener) => {
  const dialog = byId(id);
  opener.click();
  await until(() => dialog.open, `#${id} to open`);
  await settled(dialog);
  return { open: dialog.open, modal: dialog.matches(":modal"), inWindow: inWindow(dialog), backdrop: backdrop(dialog) };
};
// Runs `action`, which closes the dialog, and waits for the dialog's close event. The browser
// delivers that event as a task of its own after the dialog has closed; the page's own close
// handler, added before this listener, has run once it reaches this one.
const closedBy = async (dialog, action, what) => {
  let delivered = false;
  dialog.addEventListener("close", () => { delivered = true; }, { once: true });
  action();
  await until(() => delivered && !dialog.open, what);
};
const close = (id) =>
  closedBy(byId(id), () => byId(id).querySelector(".cap [data-dismiss]").click(), `#${id} to close`);
)js";

// The pilot's data folder, which is also the live realm's game folder, is named with a character
// above U+00FF, as many a user's folder is: every snapshot reply then carries one outside the
// release notes.
constexpr const char* kDataFolder = "pilot\u2014data";

// The test launcher on its own folder `root`, with its data in `data` below it, pointed at `origin`.
std::unique_ptr<launcher_process::Launcher> start_launcher(const fs::path& root, const std::string& data,
                                                           const driver_process::DriverOriginHost& origin) {
  for (const char* folder : {"xdg-data", "xdg-cache"}) fs::create_directories(root / folder);
  return std::make_unique<launcher_process::Launcher>(
      std::vector<std::string>{"--root", (root / data).string(), "--no-session-restore"},
      std::map<std::string, std::optional<std::string>>{{"QUORVANTA_TEST_CONTROL", "1"},
                                                        {"XDG_DATA_HOME", (root / "xdg-data").string()},
                                                        {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
                                                        {fake::service_origin_variable, origin.origin()}},
      QV_LAUNCHER);
}

class PageInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = std::make_unique<driver_process::DriverOriginHost>();
    serve_session(origin_->host());
    root_ = std::make_unique<scratch::Dir>("qv-page-webkit");
    launcher_ = start_launcher(root_->path(), kDataFolder, *origin_);
    ready_ = launcher_->started() && launcher_->wait_for_page();
    if (!ready_) start_errors_ = launcher_->error_output();
  }

  static void TearDownTestSuite() {
    launcher_.reset();  // its processes have ended before the folder goes
    origin_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(ready_) << "the launcher's page did not load: " << start_errors_; }

  static json page(const std::string& body) { return launcher_->script(kHelpers + body); }
  static fake::ServiceHost& host() { return origin_->host(); }

  // Whether the window's pixels show `colour` (as CSS writes it: "rgb(r, g, b)") in the strip
  // at the right edge of `element_box`, `width` pixels wide, where a vertical scrollbar is drawn.
  static bool strip_shows(const json& element_box, int width, const std::string& colour) {
    int red = -1, green = -1, blue = -1;
    if (std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &red, &green, &blue) != 3) return false;
    fs::create_directories(kArtifacts);
    const auto picture = kArtifacts / "scrollbar.png";
    if (launcher_->request({{"native", "screenshot"}, {"path", picture.string()}})["ok"] != true)
      return false;
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(picture.c_str(), nullptr);
    if (pixels == nullptr) return false;
    const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
    const int right = static_cast<int>(element_box["right"].get<double>()) - 1;
    const int top = static_cast<int>(element_box["top"].get<double>());
    const int bottom = static_cast<int>(element_box["bottom"].get<double>());
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    int matching = 0;
    for (int y = top; y < bottom && y < gdk_pixbuf_get_height(pixels); ++y)
      for (int x = right - width + 1; x <= right; ++x) {
        const guchar* p = data + y * stride + x * channels;
        if (std::abs(p[0] - red) <= 2 && std::abs(p[1] - green) <= 2 && std::abs(p[2] - blue) <= 2)
          ++matching;
      }
    g_object_unref(pixels);
    return matching >= 20;
  }

  static inline std::unique_ptr<driver_process::DriverOriginHost> origin_;
  static inline std::unique_ptr<scratch::Dir> root_;
  static inline std::unique_ptr<launcher_process::Launcher> launcher_;
  static inline bool ready_ = false;
  static inline std::string start_errors_;
};

TEST_F(PageInWebKit, FillsTheWindowWithItsOwnFontsAndTheDockAtTheBottom) {
  // As in a user's session: with this set, WebKitGTK paints no backdrop filter at all.
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr) << "the renderer is switched off";
  const auto window = launcher_->window();
  const auto shown = page(R"js(
    // Each face the style sheet declares, loaded from the page's own origin under its policy.
    await Promise.all([...document.fonts].map((face) => face.load().catch(() => null)));
    // The sign-in form rises into place as the page opens: it is measured where it comes to rest.
    await settled(byId("login-form"));
    const dock = document.querySelector(".launch-dock");
    const indicator = byId("dock-indicator");
    const overview = getComputedStyle(byId("overview"), "::after");
    return {
      width: innerWidth, height: innerHeight,
      fonts: [...document.fonts].map((face) => `${face.family} ${face.status}`).sort(),
      used: ["16px Plex", "bold 16px Plex", "bold 16px Barlow", "16px DM"].filter((font) => !document.fonts.check(font)),
      bodyFont: getComputedStyle(document.body).fontFamily,
      dock: box(dock), dockInWindow: inWindow(dock),
      indicatorInDock: indicator.classList.contains("ready") ? inWindow(indicator) &&
        box(indicator).top >= box(dock).top : box(indicator).width === 0,
      backdropSupported: CSS.supports("backdrop-filter", "blur(1px)"),
      signInBackdrop: overview.backdropFilter,
      signIn: inWindow(byId("login-form")),
    };)js");
  EXPECT_EQ(shown["width"], window["width"]);
  EXPECT_EQ(shown["height"], window["height"]);
  EXPECT_EQ(shown["fonts"], (json{"Barlow loaded", "DM loaded", "Plex loaded", "Plex loaded"}))
      << shown.dump();
  EXPECT_EQ(shown["used"], json::array()) << "fonts not available: " << shown["used"].dump();
  EXPECT_NE(shown["bodyFont"].get<std::string>().find("Plex"), std::string::npos) << shown.dump();
  EXPECT_EQ(shown["dockInWindow"], true) << shown.dump();
  EXPECT_EQ(shown["dock"]["bottom"], shown["height"]);
  EXPECT_EQ(shown["dock"]["width"], shown["width"]);
  EXPECT_EQ(shown["indicatorInDock"], true) << shown.dump();
  EXPECT_EQ(shown["backdropSupported"], true);
  EXPECT_EQ(shown["signInBackdrop"], "blur(5px) brightness(0.8)");
  EXPECT_EQ(shown["signIn"], true) << "the sign-in form lies outside the window";
}

// The page's own requests go through WebKit's network stack: it must trust the service host the
// launcher trusts, for the feed and for the media the feed names.
TEST_F(PageInWebKit, LoadsTheNewsAndMediaOfTheServiceHostTheLauncherTrusts) {
  const auto loaded = page(R"js(
    const origin = ")js" + host().origin() +
                           R"js(";
    let news;
    try {
      const response = await fetch(`${origin}/ryvo/website/launcher-news.json`, { cache: "no-store" });
      news = response.status;
    } catch (error) {
      news = String(error);
    }
    const image = new Image();
    image.src = `${origin})js" +
                           kImagePath + R"js(`;
    const decoded = await image.decode().then(() => image.naturalWidth, (error) => String(error));
    return { news, decoded };)js");
  EXPECT_EQ(loaded["news"], 200) << loaded.dump();
  EXPECT_TRUE(loaded["decoded"].is_number() && loaded["decoded"].get<int>() > 0) << loaded.dump();
}

// A pilot without a realm chooses one in the realm panel, which opens at once after the sign-in.
TEST_F(PageInWebKit, SignsInAndChoosesTheFirstRealmInTheRealmPanel) {
  const auto first = page(R"js(
    byId("username").value = "Vega";
    byId("password").value = "pw";
    byId("remember").checked = false;
    byId("login-form").requestSubmit();
    await until(() => document.body.classList.contains("signed-in"), "the sign-in");
    const panel = byId("realm-panel");
    await until(() => panel.open, "the realm panel");
    await settled(panel);
    const dialog = { open: panel.open, modal: panel.matches(":modal"), inWindow: inWindow(panel), backdrop: backdrop(panel) };
    const heading = byId("realm-heading").textContent;
    const cards = [...panel.querySelectorAll(".realm-card")].map(inWindow);
    await closedBy(panel, () => panel.querySelector('[data-realm="tessivar"]').click(),
                   "the realm panel to close after the choice");
    return { name: byId("pilot-name").textContent, dialog, heading, cards };)js");
  EXPECT_EQ(first["name"], "Vega") << first.dump();
  EXPECT_EQ(first["dialog"],
            (json{{"open", true}, {"modal", true}, {"inWindow", true}, {"backdrop", "blur(8px)"}}))
      << first.dump();
  EXPECT_EQ(first["heading"], "Select your first realm");
  EXPECT_EQ(first["cards"], (json{true, true}));
}

TEST_F(PageInWebKit, OpensTheProfileMenuOnTopWithinTheWindow) {
  const auto menu = page(R"js(
    const button = byId("profile-button");
    await until(() => !byId("profile").hidden, "the profile button");
    button.click();
    const list = byId("profile-menu");
    await until(() => !list.hidden, "the profile menu");
    await settled(list);
    const b = box(list);
    const top = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return { inWindow: inWindow(list), onTop: list.contains(top) || top?.outerHTML.slice(0, 120),
             expanded: button.getAttribute("aria-expanded") };)js");
  EXPECT_EQ(menu["inWindow"], true) << menu.dump();
  EXPECT_EQ(menu["onTop"], true) << menu.dump();
  EXPECT_EQ(menu["expanded"], "true");
}

TEST_F(PageInWebKit, OpensTheSettingsDialogAndEachOfItsSections) {
  const auto settings = page(R"js(
    if (byId("profile-menu").hidden) byId("profile-button").click();
    const dialog = await opened("settings", byId("profile-settings"));
    const sections = {};
    for (const button of byId("settings").querySelectorAll("[data-setting]")) {
      button.click();
      const article = byId(button.dataset.setting);
      await until(() => !article.hidden, `the ${button.dataset.setting} section`);
      await settled(article);
      sections[button.dataset.setting] = { pressed: button.getAttribute("aria-pressed"), inWindow: inWindow(article) };
    }
    return { dialog, sections };)js");
  EXPECT_EQ(settings["dialog"],
            (json{{"open", true}, {"modal", true}, {"inWindow", true}, {"backdrop", "blur(4px)"}}))
      << settings.dump();
  const json shown{{"pressed", "true"}, {"inWindow", true}};
  EXPECT_EQ(settings["sections"], (json{{"game-settings", shown}, {"installation", shown}}))
      << settings.dump();
}

// The installation section offers the newer launcher once the check has found it; the offer is the
// page's confirmation dialog, which opens over the settings dialog and leaves it open when cancelled.
TEST_F(PageInWebKit, OffersTheLauncherUpdateInTheConfirmationDialog) {
  const auto prompt = page(R"js(
    const button = byId("update-launcher");
    await until(() => button.textContent === "Update launcher" && !button.disabled, "the launcher update offer");
    const dialog = await opened("confirm", button);
    const text = { question: byId("question").textContent, accept: byId("accept").textContent };
    await closedBy(byId("confirm"), () => byId("confirm").querySelector(".actions [data-dismiss]").click(),
                   "the confirmation dialog to close");
    const settingsOpen = byId("settings").open;
    await close("settings");
    return { dialog, text, settingsOpen };)js");
  EXPECT_EQ(prompt["dialog"],
            (json{{"open", true}, {"modal", true}, {"inWindow", true}, {"backdrop", "blur(8px)"}}))
      << prompt.dump();
  EXPECT_EQ(prompt["text"], (json{{"question", "Update launcher"}, {"accept", "Update launcher"}}));
  EXPECT_EQ(prompt["settingsOpen"], true);
}

TEST_F(PageInWebKit, OpensTheRealmPanelWithBothRealmsInside) {
  const auto panel = page(R"js(
    const dialog = await opened("realm-panel", byId("switch-realm"));
    const cards = [...byId("realm-panel").querySelectorAll(".realm-card")].map(inWindow);
    await close("realm-panel");
    return { dialog, cards };)js");
  EXPECT_EQ(panel["dialog"],
            (json{{"open", true}, {"modal", true}, {"inWindow", true}, {"backdrop", "blur(8px)"}}))
      << panel.dump();
  EXPECT_EQ(panel["cards"], (json{true, true}));
}

// WebKitGTK draws no `scrollbar-color`: the release notes' scrollbar must be styled with what the
// engine supports, and drawn in the page's own thumb colour.
TEST_F(PageInWebKit, OpensTheReleaseNotesWithTheFeedsMediaAndAStyledScrollbar) {
  const auto notes = page(R"js(
    const dialog = await opened("releases", byId("open-releases"));
    const content = byId("patch-content");
    const image = await until(() => [...content.querySelectorAll("img")].find(
      (candidate) => candidate.complete && candidate.naturalWidth > 0), "the build's image");
    // The thumb colour of a scrollbar rule the engine kept that applies to the notes.
    let thumb = null;
    const visit = (rules) => {
      for (const rule of rules) {
        if (rule.cssRules) visit(rule.cssRules);
        const selectors = rule.selectorText?.split(",") ?? [];
        for (const selector of selectors) {
          const [base, pseudo] = selector.trim().split(/(?=::-webkit-scrollbar-thumb)/);
          if (pseudo && !pseudo.includes(":hover") && content.matches(base || "*") && rule.style.backgroundColor)
            thumb = rule.style.backgroundColor;
        }
      }
    };
    for (const sheet of document.styleSheets) visit(sheet.cssRules);
    let colour = null;
    if (thumb) {  // as the engine resolves it, "rgb(r, g, b)"
      const probe = document.body.appendChild(Object.assign(document.createElement("i"), { style: `color: ${thumb}` }));
      colour = getComputedStyle(probe).color;
      probe.remove();
    }
    return { dialog, imageFromService: image.src.startsWith(")js" +
                          host().origin() + R"js("),
             scrolls: content.scrollHeight > content.clientHeight,
             scrollbarWidth: content.offsetWidth - content.clientWidth, thumb: colour, box: box(content) };)js");
  EXPECT_EQ(notes["dialog"],
            (json{{"open", true}, {"modal", true}, {"inWindow", true}, {"backdrop", "blur(4px)"}}))
      << notes.dump();
  EXPECT_EQ(notes["imageFromService"], true);
  ASSERT_EQ(notes["scrolls"], true) << "the notes do not overflow: " << notes.dump();
  ASSERT_TRUE(notes["thumb"].is_string())
      << "no ::-webkit-scrollbar-thumb style applies to the release notes";
  const int width = notes["scrollbarWidth"].get<int>();
  EXPECT_GT(width, 0) << "the release notes show no scrollbar";
  // The window's pixels lag behind the page under load: look again until the thumb is drawn.
  const bool shown =
      wait_bound::until([&] { return strip_shows(notes["box"], width, notes["thumb"].get<std::string>()); },
                        std::chrono::milliseconds(250));
  EXPECT_TRUE(shown) << "the window shows no scrollbar thumb in " << notes["thumb"] << "; see "
                     << (kArtifacts / "scrollbar.png");
  page(R"js(await close("releases"); return true;)js");
}

// Local storage as the engine keeps it: 5 MiB per origin for keys and values, each string at one
// byte a UTF-16 unit, or two when it holds a character above U+00FF. Filled the worst way (both
// realms' release caches as large as the page writes them, with a wide character, and the older
// bare cache key at the most the page reads), each realm's next cache write and the Remember me
// switch must still be stored, and the live realm's own write frees the bare key.
constexpr const char* kStorageHelpers = R"js(
const CACHE = "quorvanta.release-notes.v1";
const REMEMBER = "quorvanta.launcher.rememberNext";
const stores = (key, value) => {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch (error) {
    return error.name;
  }
};
const head = (realm) => JSON.parse(localStorage.getItem(`${CACHE}.${realm}`) ?? "[]")[0]?.sequence ?? null;
const refresh = () => window.__QUORVANTA_SHELL__.invoke("refresh", {});
const switchRealm = async (realm) => {
  byId("switch-realm").click();
  await until(() => byId("realm-panel").open, "the realm panel");
  await closedBy(byId("realm-panel"), () => byId("realm-panel").querySelector(`[data-realm="${realm}"]`).click(),
                 "the realm panel to close after the choice");
};
)js";

void serve_releases(fake::ServiceHost& host, std::uint32_t tessivar, std::uint32_t ptr) {
  harness::serve_realm(host, realm::Realm::Tessivar, 5, tessivar);
  harness::serve_realm(host, realm::Realm::Ptr, 5, ptr);
}

TEST_F(PageInWebKit, CountsLocalStorageAsTheEngineDoes) {
  const auto counted = page(std::string(kStorageHelpers) + R"js(
    localStorage.clear();
    const QUOTA = 5 * 1024 * 1024;
    const probe = (value) => { const result = stores("q", value); localStorage.clear(); return result; };
    return {
      narrow: [probe("a".repeat(QUOTA - 1)), probe("a".repeat(QUOTA))],
      latin1: [probe("\u00ff".repeat(QUOTA - 1)), probe("\u00ff".repeat(QUOTA))],
      wide: [probe("\u2026".repeat((QUOTA - 2) / 2)), probe("\u2026".repeat(QUOTA / 2))],
    };)js");
  const json fits_then_refused{true, "QuotaExceededError"};
  EXPECT_EQ(
      counted,
      (json{{"narrow", fits_then_refused}, {"latin1", fits_then_refused}, {"wide", fits_then_refused}}));
}

TEST_F(PageInWebKit, KeepsBothReleaseCachesAndRememberMeWithinTheStorageQuota) {
  serve_releases(host(), 40, 40);
  const auto filled = page(std::string(kStorageHelpers) + R"js(
    // Long builds with a wide character, as much as the cache load reads: more than a cache keeps.
    const builds = [];
    for (let sequence = 39; sequence >= 1; --sequence) {
      const items = Array.from({ length: 12 }, (_, i) => `${sequence}.${i} `.padEnd(500, "x"));
      items[0] = `Wide\u2026 ${items[0]}`.slice(0, 500);
      const build = { sequence, notes: Array.from({ length: 8 }, (_, i) => ({ title: `Part ${i}`, items })) };
      if (JSON.stringify([...builds, build]).length > 1100000) break;
      builds.push(build);
    }
    const planted = JSON.stringify(builds);
    localStorage.clear();
    // Each realm's cache is read when the page turns to that realm, and written back as the page
    // keeps it: as large as it gets.
    const plantedPtr = stores(`${CACHE}.ptr`, planted);
    await switchRealm("ptr");
    await until(() => head("ptr") === 40, "the test realm's cache of build 40");
    const plantedLive = stores(`${CACHE}.tessivar`, planted);
    await switchRealm("tessivar");
    await until(() => head("tessivar") === 40, "the live realm's cache of build 40");
    const bare = stores(CACHE, "\u2026".repeat(1100000));
    return { plantedPtr, plantedLive, bare };)js");
  EXPECT_EQ(filled, (json{{"plantedPtr", true}, {"plantedLive", true}, {"bare", true}}))
      << "the worst way does not fit: " << filled.dump();

  // The live realm's next build is served only once the page has turned to the test realm: a poll
  // of the live realm meanwhile would write its cache, and so free the bare key, before the test
  // realm's write is seen to leave it.
  serve_releases(host(), 40, 41);
  auto written = page(std::string(kStorageHelpers) + R"js(
    await switchRealm("ptr");
    await until(() => head("ptr") === 41, "the test realm's cache of build 41").catch(() => null);
    const ptr = head("ptr");
    const bareAfterPtr = localStorage.getItem(CACHE)?.length ?? null;
    const remember = byId("remember");
    remember.click();
    const rememberStored = localStorage.getItem(REMEMBER) === (remember.checked ? "on" : "off");
    return { ptr, bareAfterPtr, rememberStored };)js");
  serve_releases(host(), 41, 41);
  written.update(page(std::string(kStorageHelpers) + R"js(
    await switchRealm("tessivar");
    await until(() => head("tessivar") === 41, "the live realm's cache of build 41").catch(() => null);
    return { tessivar: head("tessivar"), bare: localStorage.getItem(CACHE) };)js"));
  EXPECT_EQ(written, (json{{"ptr", 41},
                           {"bareAfterPtr", 1100000},
                           {"rememberStored", true},
                           {"tessivar", 41},
                           {"bare", nullptr}}));

  // Back to the session's releases and a storage that holds only what the page writes itself.
  serve_releases(host(), 7, 3);
  page(std::string(kStorageHelpers) + R"js(
    localStorage.clear();
    await refresh();
    return true;)js");
}

// The live realm's release with notes of its own, all ASCII, which the page reads from the
// snapshot reply like every other field of the release.
void serve_live_release_with_notes(fake::ServiceHost& host, std::uint32_t sequence) {
  json body = json::parse(harness::release_body(realm::Realm::Tessivar, sequence, 5));
  body["notes"] = json::array({{{"title", "Fixes"}, {"items", {"Docking lights " + std::string(400, 'x')}}}});
  host.route("GET", harness::release_path(realm::Realm::Tessivar), fake::Reply{.body = body.dump()});
}

// A snapshot reply with a character above U+00FF anywhere (here in the pilot's folder) makes the
// engine hold every string parsed from it two bytes a unit, even all-ASCII ones, and so the JSON
// text the page makes of them: the live realm's cache then takes twice the room the page counts
// for it. Beside the bare key at its largest and the test realm's cache, its write must still be
// stored, and so must every later one.
TEST_F(PageInWebKit, StoresTheLiveRealmsCacheWhenTheReplyHoldsAWideCharacterOutsideTheNotes) {
  serve_releases(host(), 200, 40);
  // No live release yet: the page lists the live realm's cache alone and writes it back as read.
  host().route("GET", harness::release_path(realm::Realm::Tessivar), fake::Reply{.status = 503});
  const auto filled = page(std::string(kStorageHelpers) + R"js(
    const root = (await window.__QUORVANTA_SHELL__.invoke("snapshot", {})).root;
    localStorage.clear();
    await switchRealm("ptr");
    await until(() => head("ptr") === 40, "the test realm's cache of build 40");
    // ASCII builds of about 11,000 characters each, as many as the cache load reads.
    const builds = [];
    for (let sequence = 199; sequence > 100; --sequence) {
      const items = Array.from({ length: 12 }, (_, i) => `${sequence}.${i} `.padEnd(450, "x"));
      const build = { sequence, notes: [{ title: "Fixes", items }, { title: "Changes", items }] };
      if (JSON.stringify([...builds, build]).length > 1100000) break;
      builds.push(build);
    }
    const planted = JSON.stringify(builds);
    const ptr = stores(`${CACHE}.ptr`, planted);
    const tessivar = stores(`${CACHE}.tessivar`, planted);
    // The live realm's check fails while its release is held back, so the realm panel stays open.
    byId("switch-realm").click();
    await until(() => byId("realm-panel").open, "the realm panel");
    byId("realm-panel").querySelector('[data-realm="tessivar"]').click();
    const listed = () => byId("release-list").querySelector("button")?.dataset.sequence;
    await until(() => listed() === "199", "the live realm's cached builds in the list");
    if (byId("realm-panel").open) await close("realm-panel");
    return { wideRoot: root.includes("\u2014"), ptr, tessivar, bare: stores(CACHE, "\u2026".repeat(1100000)),
             builds: builds.length };)js");
  EXPECT_EQ(filled,
            (json{{"wideRoot", true}, {"ptr", true}, {"tessivar", true}, {"bare", true}, {"builds", 99}}))
      << "the snapshot holds no wide character or the storage cannot be filled: " << filled.dump();

  serve_live_release_with_notes(host(), 200);
  const auto first = page(std::string(kStorageHelpers) + R"js(
    await refresh();
    await until(() => head("tessivar") === 200, "the live realm's cache of build 200").catch(() => null);
    return { tessivar: head("tessivar"), bare: localStorage.getItem(CACHE)?.length ?? null };)js");
  EXPECT_EQ(first, (json{{"tessivar", 200}, {"bare", nullptr}}));

  serve_live_release_with_notes(host(), 201);
  const auto later = page(std::string(kStorageHelpers) + R"js(
    await refresh();
    await until(() => head("tessivar") === 201, "the live realm's cache of build 201").catch(() => null);
    const kept = JSON.parse(localStorage.getItem(`${CACHE}.tessivar`) ?? "[]");
    return { tessivar: head("tessivar"), builds: kept.length };)js");
  // With the bare key gone there is room for every build the page keeps.
  EXPECT_EQ(later, (json{{"tessivar", 201}, {"builds", 100}}));

  // Storage taken by something else as well: the write is stored sized as if held wide.
  serve_live_release_with_notes(host(), 202);
  const auto crowded = page(std::string(kStorageHelpers) + R"js(
    localStorage.setItem(`${CACHE}.tessivar`, "[]");
    const other = stores("other", "o".repeat(2300000));
    await refresh();
    await until(() => head("tessivar") === 202, "the live realm's cache of build 202").catch(() => null);
    const kept = JSON.parse(localStorage.getItem(`${CACHE}.tessivar`) ?? "[]");
    return { other, tessivar: head("tessivar"), fewer: kept.length > 1 && kept.length < 100 };)js");
  EXPECT_EQ(crowded, (json{{"other", true}, {"tessivar", 202}, {"fewer", true}}));

  serve_releases(host(), 7, 3);
  page(std::string(kStorageHelpers) + R"js(
    localStorage.clear();
    await refresh();
    return true;)js");
}

// Runs last: everything the cases above made the page do.
TEST_F(PageInWebKit, RaisedNoScriptErrorAndNoContentPolicyViolation) {
  const auto log = page("return window.__quorvantaTestLog ?? null;");
  ASSERT_TRUE(log.is_array()) << "the test control recorded nothing: its recorder did not run";
  EXPECT_EQ(log, json::array()) << log.dump(2);
}

// ---- keyboard focus ----
// A keyboard user moves through the page with Tab and Shift+Tab, pressed on the virtual display's
// keyboard. Focus stays in the page: it wraps from the last control to the first and back, within
// the open dialog when one is open, never passes through the GTK window (which the page would see
// as a window blur and focus), and comes back to a control after the focused PLAY button was
// disabled by its own press.

// Runs an X tool on the test's display; what it prints is of no interest.
void run_tool(const std::vector<std::string>& argv) {
  if (run_program::run(argv, run_program::Errors::discarded).exit_code != 0)
    std::fprintf(stderr, "failed: %s\n", run_program::describe(argv).c_str());
}

// Counts the keys the page sees released and the window's own focus changes, and names the
// focused element: its id, else its tag with the attribute that tells it apart.
constexpr const char* kKeyboardHelpers = R"js(
if (!window.__keyboard) {
  window.__keyboard = { released: 0, windowFocus: 0, windowBlur: 0 };
  addEventListener("keyup", () => ++window.__keyboard.released, true);
  addEventListener("focus", () => ++window.__keyboard.windowFocus);
  addEventListener("blur", () => ++window.__keyboard.windowBlur);
}
const focused = () => {
  const element = document.activeElement;
  if (!element || element === document.body) return "body";
  if (element.id) return `#${element.id}`;
  const label = element.dataset.window ?? element.dataset.sequence ?? element.getAttribute("aria-label") ?? "";
  const dialog = element.closest("dialog");
  return `${dialog ? `#${dialog.id} ` : ""}${element.tagName.toLowerCase()}[${label}]`;
};
)js";

class PageKeyboardFocus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = std::make_unique<driver_process::DriverOriginHost>();
    root_ = std::make_unique<scratch::Dir>("qv-page-focus");
    const fs::path root = root_->path();
    fs::create_directories(root / "release");
    // The game runs until the test lets it end.
    game_release::publish(origin_->host(), root / "release",
                          {.sequence = 7, .bridge = game_release::recording_bridge(0, root / "end-game")});
    game_release::serve_account(origin_->host(), std::string(64, 'c'), "Vega");
    // The live realm's game folder is known, so the install asks for no folder.
    const auto games = root / "games" / "Quorvanta";
    fs::create_directories(games);
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "install-locations.json")
        << json{{"tessivar", games.string()}, {"ptr", nullptr}}.dump();
    launcher_ = start_launcher(root, "data", *origin_);
    if (!launcher_->started() || !launcher_->wait_for_page()) {
      problem_ = "the launcher's page did not load: " + launcher_->error_output();
      return;
    }
    // Signed in, on the live realm, with its build installed: PLAY is the dock's last control.
    const auto signed_in = script(R"js(
      byId("username").value = "Vega";
      byId("password").value = "pw";
      byId("remember").checked = false;
      byId("login-form").requestSubmit();
      const panel = byId("realm-panel");
      await until(() => panel.open, "the realm panel");
      await closedBy(panel, () => panel.querySelector('[data-realm="tessivar"]').click(), "the realm panel to close");
      return true;)js");
    const bool installed =
        signed_in == true &&
        page_reaches(R"(byId("launch").dataset.action === "install" && !byId("launch").disabled)") &&
        script(R"js(byId("launch").click(); await until(() => byId("confirm").open, "the confirmation");
                    byId("accept").click(); return true;)js") == true &&
        page_reaches(R"(byId("launch").dataset.action === "play" && !byId("launch").disabled)");
    if (!installed)
      problem_ = "the game was not installed: " +
                 script(R"js(return [byId("launch").dataset.action, byId("operation-title").textContent,
                                     byId("operation-detail").textContent];)js")
                     .dump();
    // Keys go to the focused X window; the virtual display has no window manager to give it.
    const auto xid = std::to_string(launcher_->window()["xid"].get<unsigned long>());
    run_tool({"xdotool", "windowfocus", "--sync", xid});
  }

  static void TearDownTestSuite() {
    launcher_.reset();  // its processes, and the game's, have ended before the folder goes
    origin_.reset();
    root_.reset();
  }

  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static json script(const std::string& body) { return launcher_->script(kHelpers + body); }
  // Waits (bounded) until `condition` holds in the page.
  static bool page_reaches(const std::string& condition) {
    return script("return await until(() => " + condition + ", 'it').then(() => true, () => false);") == true;
  }
  static json keyboard(const std::string& body) { return script(kKeyboardHelpers + body); }

  struct Press {
    bool seen = false;  // the page saw the key's release
    std::string focused;
  };

  // Presses `key` on the display's keyboard and waits until the page has seen it released; a key
  // that the page never sees (the GTK window took it) is reported as not seen.
  static Press press(const std::string& key) {
    const int before = keyboard("return window.__keyboard.released;").get<int>();
    run_tool({"xdotool", "key", "--clearmodifiers", key});
    const auto after =
        keyboard("const seen = await until(() => window.__keyboard.released > " + std::to_string(before) +
                 ", 'the key').catch(() => false); return { seen, focused: focused() };");
    return {after["seen"] == true, after["focused"].get<std::string>()};
  }

  // The window's focus changes the page has seen so far.
  static json window_focus_changes() {
    return keyboard("return [window.__keyboard.windowFocus, window.__keyboard.windowBlur];");
  }

  static inline std::unique_ptr<driver_process::DriverOriginHost> origin_;
  static inline std::unique_ptr<scratch::Dir> root_;
  static inline std::unique_ptr<launcher_process::Launcher> launcher_;
  static inline std::string problem_;
};

TEST_F(PageKeyboardFocus, TabAndShiftTabWrapWithinThePageOrTheOpenDialog) {
  struct Case {
    const char* name;
    const char* prepare;  // puts focus where the round starts; returns the focused element
    const char* scope;    // the element every focused control lies in
  };
  const Case cases[] = {
      {"page", R"js(document.activeElement?.blur(); return focused();)js", "body"},
      {"release notes", R"js(
        const dialog = byId("releases");
        byId("open-releases").click();
        await until(() => dialog.open && dialog.contains(document.activeElement), "the release notes");
        await settled(dialog);
        return focused();)js",
       "#releases"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    keyboard(test.prepare);
    const auto changes = window_focus_changes();
    // Forward until the round comes back to its first control: each press lands on a new control.
    std::vector<std::string> round;
    for (int presses = 0; presses < 40; ++presses) {
      const auto step = press("Tab");
      ASSERT_TRUE(step.seen) << "press " << presses + 1 << " left the page";
      if (!round.empty() && step.focused == round.front()) break;
      round.push_back(step.focused);
    }
    const auto inside =
        keyboard(std::string("return [...document.querySelectorAll(':focus')].every((e) => e.closest('") +
                 test.scope + "') && e.tagName !== 'DIALOG');");
    ASSERT_GE(round.size(), 2u);
    for (const auto& control : round) {
      EXPECT_NE(control, "body") << "a press focused no control";
      EXPECT_EQ(std::count(round.begin(), round.end(), control), 1) << control << " came twice in one round";
    }
    EXPECT_EQ(inside, true);
    // The round's first control is focused now; Shift+Tab goes back to its last one.
    const auto back = press("shift+Tab");
    EXPECT_TRUE(back.seen);
    EXPECT_EQ(back.focused, round.back());
    const auto forward = press("Tab");
    EXPECT_EQ(forward.focused, round.front());
    EXPECT_EQ(window_focus_changes(), changes) << "the window lost and regained its focus";
  }
  script(R"js(if (byId("releases").open) await close("releases"); return true;)js");
}

TEST_F(PageKeyboardFocus, TabReachesAControlAgainAfterReturnOnPlay) {
  keyboard(R"js(byId("launch").focus(); return focused();)js");
  const auto changes = window_focus_changes();
  EXPECT_TRUE(press("Return").seen);
  ASSERT_TRUE(page_reaches(R"(byId("launch").dataset.action === "running")")) << "the game did not start";
  std::ofstream(*root_ / "end-game").put('\n');
  ASSERT_TRUE(page_reaches(R"(byId("launch").dataset.action === "play" && !byId("launch").disabled)"))
      << "the game session did not end";
  const auto next = press("Tab");
  EXPECT_TRUE(next.seen) << "the key did not reach the page";
  EXPECT_NE(next.focused, "body") << "Tab focused no control after the game session";
  const auto back = press("shift+Tab");
  EXPECT_EQ(back.focused, "#launch");
  EXPECT_EQ(window_focus_changes(), changes) << "the window lost and regained its focus";
}

// ---- a service host out of reach when the window opens ----

// The window checks the service host's certificate before the page loads. When the host cannot be
// reached then, the launcher's own service check that later reaches it checks the certificate
// again, and from then on the page loads the host's news and media over TLS.
TEST(PageInWebKitLateServiceHost, LoadsTheNewsAndMediaOnceTheLaunchersOwnCheckReachesTheHost) {
  driver_process::DriverOriginHost origin(false);  // held, and refusing connections
  const scratch::Dir root("qv-page-webkit-late");  // goes after the launcher's processes have ended
  {
    const auto started = start_launcher(root.path(), "data", origin);
    auto& launcher = *started;
    ASSERT_TRUE(launcher.started() && launcher.wait_for_page())
        << "the launcher's page did not load: " << launcher.error_output();

    origin.listen();
    serve_session(origin.host());
    const auto loaded = launcher.script(kHelpers + std::string(R"js(
      const origin = ")js") + origin.host().origin() +
                                        R"js(";
      // The launcher's own check of the realm, as the page asks for it every 30 seconds.
      const check = await window.__QUORVANTA_SHELL__.invoke("refresh").then(() => "ok", String);
      let last = null;
      const news = await until(async () => {
        try {
          const response = await fetch(`${origin}/ryvo/website/launcher-news.json`, { cache: "no-store" });
          return response.status;
        } catch (error) {
          last = String(error);
          return 0;
        }
      }, "the news feed").catch((error) => `${error}; last: ${last}`);
      const image = new Image();
      image.src = `${origin})js" + kImagePath +
                                        R"js(`;
      const decoded = await image.decode().then(() => image.naturalWidth, (error) => String(error));
      return { check, news, decoded };)js");
    EXPECT_EQ(loaded["check"], "ok") << loaded.dump();
    EXPECT_EQ(loaded["news"], 200) << loaded.dump();
    EXPECT_TRUE(loaded["decoded"].is_number() && loaded["decoded"].get<int>() > 0) << loaded.dump();
  }
}

}  // namespace
