// The shell's parts that need no window: the compiled-in page table and how it is served, the
// content policy, the application context, the page permissions, the bridge's wire format and
// the worker pool, and the native check of the service host's certificate that the web view's
// trust follows.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "config.hpp"
#include "fake_service.hpp"
#include "run_program.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge.hpp"
#include "shell/page_assets.hpp"
#include "shell/permissions.hpp"
#include "shell/tls_trust.hpp"
#include "shell/worker_pool.hpp"
#include "wait_bound.hpp"

namespace {

// The directory and path are joined as plain text, so path must start with a slash. A file that
// cannot be opened yields an empty string rather than an error, which is why callers that depend
// on the bytes have to check for that. Binary mode keeps line endings as stored, so hashes and
// comparisons see the exact bytes.
std::string read_page_file(const std::string& path) {
  std::ifstream in(std::string(QV_SHELL_PAGE_DIR) + path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Builds a content policy hash source, quotes included, the way a browser would compute it for the
// same bytes. The 32-byte digest becomes 44 base64 characters plus a terminating zero, which fits
// the 64-byte buffer and lets the result be read as a C string.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char base64[64];
  EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

// Expected path and content type of the page files. Both the keys and the number of entries are
// compared with the compiled-in table, so renaming, adding or dropping a page file means changing
// this map as well.
const std::map<std::string, std::string> kPageFiles{
    {"/index.html", "text/html; charset=utf-8"},
    {"/assets/index-D2XfMK_N.js", "text/javascript; charset=utf-8"},
    {"/assets/index-N64pmO37.css", "text/css; charset=utf-8"},
    {"/assets/IBMPlexSans_400Regular-rHdpeWlo.ttf", "font/ttf"},
    {"/assets/IBMPlexSans_700Bold-DfEv2__I.ttf", "font/ttf"},
    {"/assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf", "font/ttf"},
    {"/assets/DMMono_400Regular-CHcedrof.ttf", "font/ttf"},
    {"/assets/lockup-light-Chmj3xRE.png", "image/png"},
    {"/assets/default-pilot-y7irFzhZ.jpg", "image/jpeg"},
    {"/assets/display_click-DhHY94WH.wav", "audio/wav"},
};

// The script whose bytes produce the page-wide hash. It has to name the same file as the script
// entry in kPageFiles, or the policy test hashes something other than what the page loads.
constexpr const char* kScript = "/assets/index-D2XfMK_N.js";

// ---- the page table ----

TEST(PageTable, HoldsExactlyTheTenPageFiles) {
  const auto set = page_assets::embedded();
  ASSERT_EQ(set.files.size(), kPageFiles.size());
  for (const auto& asset : set.files) EXPECT_TRUE(kPageFiles.contains(std::string(asset.path))) << asset.path;
}

TEST(PageTable, EveryFileUnpacksToItsSourceBytesWithItsContentType) {
  const auto set = page_assets::embedded();
  const std::string policy = "script-src 'self'";
  for (const auto& [path, type] : kPageFiles) {
    const auto source = read_page_file(path);
    // A missing source file reads as empty, so this stops the test before an absent file could be
    // compared with the served body.
    ASSERT_FALSE(source.empty()) << path;
    const auto reply = page_assets::serve(set, policy, path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.content_type, type) << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path instead of dumping fonts and
    // images into the test log.
    EXPECT_TRUE(reply.body == source) << path << " differs from its source";
    // Formats such as PNG and JPEG are already compressed and may not shrink further. The 64 spare
    // bytes allow for the wrapping overhead while still catching a stream that grew noticeably.
    EXPECT_LT(page_assets::find(set, path)->compressed.size(), source.size() + 64) << path;
  }
}

TEST(PageTable, OtherPathsAreNotFound) {
  const auto set = page_assets::embedded();
  // Lookup is an exact match on the stored path: letter case counts, a bare slash does not fall
  // back to the index page, dot segments are not resolved and a query is not cut off. The policy
  // text that went into the table is not itself reachable as a page.
  for (const std::string path : {"/INDEX.HTML", "/Index.html", "/assets/INDEX-D2XFMK_N.JS", "index.html", "/",
                                 "/index.html/", "/assets/", "/assets/../index.html", "//index.html",
                                 "/index.htm", "/index.html?x=1", "/content-security-policy.txt", ""}) {
    EXPECT_EQ(page_assets::find(set, path), nullptr) << path;
    const auto reply = page_assets::serve(set, "default-src 'self'", path);
    EXPECT_EQ(reply.status, 404) << path;
    // A 404 reply leaves the optional policy unset, even though the caller passed one in.
    EXPECT_FALSE(reply.content_security_policy) << path;
  }
}

TEST(PageTable, TheDocumentCarriesThePolicyWithTheScriptHash) {
  const auto set = page_assets::embedded();
  // style-src is included to show that it comes out unchanged: the document has no inline style
  // hashes, so just script-src grows.
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  const auto reply = page_assets::serve(set, policy, "/index.html");
  ASSERT_TRUE(reply.content_security_policy);
  const auto hash = sha256_source(read_page_file(kScript));
  // Eight characters for the opening quote and the sha256- prefix, 44 for the base64 digest and
  // one for the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(*reply.content_security_policy,
            "default-src 'self'; script-src 'self' " + hash + "; style-src 'self' 'unsafe-inline'");
  // Checked before indexing. The page has a single script file, so one page-wide hash is expected,
  // and it must equal the one that appeared in the served policy.
  ASSERT_EQ(set.script_hashes.size(), 1u);
  EXPECT_EQ(set.script_hashes[0], hash);
}

// Walks the whole expected table and requires a policy on the index page and none on scripts,
// styles, fonts, images or sound.
TEST(PageTable, OnlyHtmlRepliesCarryThePolicy) {
  const auto set = page_assets::embedded();
  for (const auto& [path, type] : kPageFiles)
    EXPECT_EQ(page_assets::serve(set, "default-src 'self'", path).content_security_policy.has_value(),
              path == "/index.html")
        << path;
}

TEST(PageTable, TheDocumentHasNoInlineHashes) {
  const auto set = page_assets::embedded();
  // The document keeps its entry even when both of its hash lists are empty, so an entry without
  // hashes is the normal state for this page.
  ASSERT_EQ(set.document_hashes.size(), 1u);
  EXPECT_EQ(set.document_hashes[0].document, "/index.html");
  EXPECT_TRUE(set.document_hashes[0].script_hashes.empty());
  EXPECT_TRUE(set.document_hashes[0].style_hashes.empty());
}

TEST(PageTable, ADamagedStreamIsReportedNotServed) {
  // The stream is not valid compressed data, so unpacking fails whatever unpacked_size says. The
  // set below refers to this object by address and a count of one, so it has to stay alive until
  // serve has returned.
  const page_assets::Asset damaged{.path = "/index.html",
                                   .compressed = "not brotli at all",
                                   .unpacked_size = 40,
                                   .content_type = "text/html; charset=utf-8"};
  const page_assets::AssetSet set{
      .files = {&damaged, 1}, .script_hashes = {}, .document_hashes = {}, .policy_template = {}};
  const auto reply = page_assets::serve(set, "default-src 'self'", "/index.html");
  // The path is found, so this is a 500 and not a 404, and the body is a fixed message instead of
  // partly unpacked bytes.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "The launcher page is damaged.");
}

// The table generator on a small page with inline elements: each inline script and style gets
// its own hash source, an external script only the page-wide one of its file.
std::vector<std::vector<std::string>> string_lists(const std::string& source, const std::string& name) {
  // The literals of `const std::string_view NAME[] = {"…", "…"};`, adjacent literals joined.
  std::vector<std::vector<std::string>> lists;
  // The leading space and the bracket after the name make the match cover the whole identifier.
  // Each definition found adds one list, so comparing with a single-element result also proves
  // that the array is defined once.
  for (auto at = source.find(" " + name + "[] = {"); at != std::string::npos;
       at = source.find(" " + name + "[] = {", at + 1)) {
    std::vector<std::string> items;
    std::string current;
    bool in_literal = false, has_item = false;
    // Scanning starts just after the opening brace and ends at the first closing brace outside a
    // literal. A brace inside quotes is ordinary text and does not end the list.
    for (auto i = source.find('{', at) + 1; i < source.size() && (in_literal || source[i] != '}'); ++i) {
      const char c = source[i];
      if (!in_literal) {
        // has_item stays set after the closing quote, so a second literal that follows without a
        // comma keeps adding to the same string: "ab" "cd" gives abcd.
        if (c == '"') in_literal = has_item = true;
        // The exchange hands over the finished string and empties current for the next one.
        // Clearing has_item means that a trailing comma before the brace does not add an empty
        // item.
        if (c == ',' && has_item) items.push_back(std::exchange(current, {})), has_item = false;
      } else if (c == '"') {
        in_literal = false;
      } else if (c == '\\') {
        // Escapes are read as a backslash and exactly three octal digits: \047 is 4 * 8 + 7 = 39,
        // an apostrophe. Skipping three here plus the loop's own step passes all four characters.
        // A generator that wrote escapes such as \n would make stoi throw.
        current += static_cast<char>(std::stoi(source.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        current += c;
      }
    }
    // The last item has no comma after it when the list ends directly at the brace, so it is added
    // here.
    if (has_item) items.push_back(current);
    lists.push_back(items);
  }
  return lists;
}

TEST(PageTableGenerator, HashesEachInlineScriptAndStyleOfADocument) {
  const std::string page = std::string(QV_TEST_DATA_DIR) + "/shell/inline-page";
  const std::string output = std::string(QV_BINARY_DIR) + "/test-artifacts/shell/inline_page_table.cpp";
  std::filesystem::create_directories(std::filesystem::path(output).parent_path());
  const std::vector<std::string> command{QV_ASSET_TABLE_TOOL,  output,        page,
                                         page + "/policy.txt", "/index.html", "/assets/app.js"};
  ASSERT_EQ(run_program::run(command).exit_code, 0) << run_program::describe(command);
  std::ifstream in(output);
  std::ostringstream generated;
  generated << in.rdbuf();

  const auto read = [&](const std::string& path) {
    std::ifstream file(page + path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  };
  using Lists = std::vector<std::vector<std::string>>;
  EXPECT_EQ(string_lists(generated.str(), "kScriptHashes"), (Lists{{sha256_source(read("/assets/app.js"))}}));
  EXPECT_EQ(string_lists(generated.str(), "kDocScripts0"), (Lists{{sha256_source("window.ready = 1;")}}));
  EXPECT_EQ(string_lists(generated.str(), "kDocStyles0"), (Lists{{sha256_source("body{color:red}")}}));
  EXPECT_NE(generated.str().find("{kDocScripts0, 1}, {kDocStyles0, 1}"), std::string::npos);
}

// ---- the content policy ----

TEST(ContentPolicy, HashSourcesGoToTheirDirectives) {
  const std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
  const std::string_view styles[] = {"'sha256-c'"};
  struct Case {
    std::string policy, expected;
  };
  // The second case shows that script-src-elem is not taken for script-src, and that the style
  // hash is dropped when there is no style-src. The third shows that no directive is invented when
  // just default-src is present. In the last, the double space and the closing semicolon disappear
  // because the directives are joined afresh with a semicolon and one space.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' 'sha256-c'"},
      {"script-src-elem 'self'; script-src 'none'",
       "script-src-elem 'self'; script-src 'none' 'sha256-a' 'sha256-b'"},
      {"default-src 'self'", "default-src 'self'"},
      {"script-src 'self';  object-src 'none';",
       "script-src 'self' 'sha256-a' 'sha256-b'; object-src 'none'"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(page_assets::policy_with_hashes(test.policy, scripts, styles), test.expected);
}

TEST(ContentPolicy, TheLauncherPolicyNamesTheServiceHostsFolders) {
  const auto set = page_assets::embedded();
  // Only the origin is filled in here, with its port kept. The script hash is still absent from
  // the expected text because serve adds it when the document is requested.
  const auto policy = app_context::resolve_policy(set.policy_template, "https://launcher.example:8443");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: data: https://launcher.example:8443/ryvo/website/assets/; "
            "media-src 'self' https://launcher.example:8443/ryvo/website/assets/footage/; "
            "connect-src 'self' ipc: https://launcher.example:8443/ryvo/website/launcher-news.json; "
            "object-src 'none'; frame-src 'none'; base-uri 'self'");
}

// ---- the application context ----

TEST(AppContext, DescribesTheOneFramelessWindow) {
  const auto context = app_context::build_app_context(page_assets::embedded());
  // Stops with the reported reason, since the lines below dereference the result.
  ASSERT_TRUE(context) << context.error();
  ASSERT_EQ(context->config.windows.size(), 1u);
  const auto& window = context->config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "/index.html");
  EXPECT_EQ(window.title, "Quorvanta");
  // Pairs let width and height be compared in one step, and both numbers show up if either
  // differs.
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1220, 820));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(760, 600));
  EXPECT_FALSE(window.decorations);
  EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable &&
              window.visible);
  EXPECT_FALSE(window.maximized || window.fullscreen || window.always_on_top || window.transparent);
  EXPECT_EQ(window.background.red, 12);
  EXPECT_EQ(window.background.green, 17);
  EXPECT_EQ(window.background.blue, 23);
  EXPECT_EQ(window.background.alpha, 255);
}

TEST(AppContext, CarriesIdentityUpdaterSettingsAndScripts) {
  const auto context = app_context::build_app_context(page_assets::embedded());
  ASSERT_TRUE(context) << context.error();
  const auto& settings = config::settings();
  EXPECT_EQ(context->config.product_name, "Quorvanta Launcher");
  EXPECT_EQ(context->config.version, "0.1.27");
  // The version exists twice, as text in the config and as parsed numbers in the package data. A
  // new release number has to reach both, and both expectations here.
  EXPECT_EQ(context->package.version, (app_context::Version{0, 1, 27}));
  EXPECT_EQ(context->package.package_name, "quorvanta-launcher");
  EXPECT_EQ(context->config.identifier, settings.app_id);
  EXPECT_EQ(context->config.updater.endpoints,
            std::vector<std::string>{settings.service_origin + "/ryvo/website/launcher/v2/latest.json"});
  EXPECT_EQ(context->config.updater.pubkey, settings.update_pubkey);
  EXPECT_TRUE(context->config.updater.require_signed_version);
  EXPECT_EQ(context->config.updater.windows_install_mode, "quiet");
  EXPECT_FALSE(context->config.asset_protocol);
  // Double braces mark the places in the policy template that still await a value, so none may be
  // left once the context is built.
  EXPECT_EQ(context->config.content_security_policy.find("{{"), std::string::npos);
  ASSERT_EQ(context->injected_scripts.size(), 2u);
  // The order of the two scripts is part of the check: the one that mentions the shell object
  // comes first, the one with the updater entry second.
  EXPECT_NE(context->injected_scripts[0].find("__QUORVANTA_SHELL__"), std::string::npos);
  EXPECT_NE(context->injected_scripts[1].find("updater:"), std::string::npos);
}

TEST(AppContext, RefusesATableWithoutTheStartPage) {
  // With no files in the set there is no start page, and building must fail with a readable
  // message rather than yield a window that opens on a 404.
  const page_assets::AssetSet empty{};
  EXPECT_EQ(app_context::build_app_context(empty).error(), "The launcher page is missing from this build.");
}

TEST(AppContext, ParsesVersions) {
  EXPECT_EQ(*app_context::parse_version("0.1.27"), (app_context::Version{0, 1, 27}));
  EXPECT_EQ(*app_context::parse_version("12.0.3"), (app_context::Version{12, 0, 3}));
  // A version is exactly three dot-separated numbers. A lone zero is fine, as in 0.1.27, but a
  // leading zero as in 0.01.2 is refused, and so are signs, letters, empty parts and surrounding
  // spaces.
  for (const std::string bad : {"", "0.1", "0.1.27.1", "0.01.2", "a.b.c", "1..2", "1.2.-3", " 1.2.3"})
    EXPECT_FALSE(app_context::parse_version(bad)) << bad;
}

// ---- page permissions ----

TEST(Permissions, TheGrantHolds96DistinctOperations) {
  const auto authority = permissions::launcher_authority();
  ASSERT_EQ(authority.grants.size(), 1u);
  const auto& operations = authority.grants[0].operations;
  EXPECT_EQ(operations.size(), 96u);
  // A set drops duplicates, so an equal size proves that no operation is granted twice.
  EXPECT_EQ(std::set<std::string>(operations.begin(), operations.end()).size(), 96u);
  std::map<std::string, int> by_area;
  // Counts by the text before the colon. A name without a colon would be counted under its full
  // text and so fail the comparison as an unexpected area.
  for (const auto& operation : operations) ++by_area[operation.substr(0, operation.find(':'))];
  // The counts add up to the 96 above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 32. Granting or
  // withdrawing an operation therefore means changing its area here and both totals.
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(by_area, expected);
}

TEST(Permissions, ThePageOfWindowMainMayUseItsTitleBar) {
  const auto authority = permissions::launcher_authority();
  // Permission depends on two facts about the caller: which window it sits in and whether that
  // window is showing the launcher's own page.
  const permissions::Caller page{.window_label = "main", .own_page = true};
  for (const char* operation :
       {"window:minimize", "window:toggle_maximize", "window:close", "window:start_dragging",
        "window:internal_toggle_maximize", "window:is_maximized", "event:listen", "event:unlisten",
        "window:title", "app:version"})
    EXPECT_TRUE(permissions::allows(authority, operation, page)) << operation;
}

TEST(Permissions, EverythingElseIsRefused) {
  const auto authority = permissions::launcher_authority();
  const permissions::Caller page{.window_label = "main", .own_page = true};
  // Covers window changes beyond the title bar's needs, app and webview control, the updater, and
  // command names without an area prefix. The capitalised name and the one with a trailing space
  // show that names are matched exactly, with no folding or trimming.
  for (const char* operation : {"window:maximize",
                                "window:unmaximize",
                                "window:set_title",
                                "window:set_size",
                                "window:set_position",
                                "window:hide",
                                "window:show",
                                "window:center",
                                "window:set_decorations",
                                "window:set_fullscreen",
                                "window:set_always_on_top",
                                "window:set_focus",
                                "window:create",
                                "window:destroy",
                                "app:exit",
                                "app:restart",
                                "app:hide",
                                "app:show",
                                "webview:clear_all_browsing_data",
                                "webview:create_webview",
                                "webview:print",
                                "updater:check",
                                "updater:download",
                                "updater:install",
                                "updater:download_and_install",
                                "snapshot",
                                "install_game",
                                "Window:minimize",
                                "window:minimize ",
                                ""})
    EXPECT_FALSE(permissions::allows(authority, operation, page)) << operation;
}

TEST(Permissions, OtherWindowsAndRemotePagesMayCallNothing) {
  const auto authority = permissions::launcher_authority();
  const auto& operations = authority.grants[0].operations;
  // Runs over the full grant, so neither condition can be skipped for a single operation: the
  // right window with a foreign page is refused, and so is the launcher's page in another window.
  // The labels main2 and mai catch a comparison by prefix in either direction.
  for (const auto& operation : operations) {
    EXPECT_FALSE(permissions::allows(authority, operation, {.window_label = "main", .own_page = false}))
        << operation;
    for (const char* label : {"other", "Main", "main2", "", "mai"})
      EXPECT_FALSE(permissions::allows(authority, operation, {.window_label = label, .own_page = true}))
          << operation << " " << label;
  }
}

TEST(Permissions, WindowPatternsMatchWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star stands for any run of characters, including none, and the text around it must still
  // match at both ends: m*x fails on main because the label ends in n. Without a star the pattern
  // has to equal the label.
  for (const auto& test :
       {Case{"main", "main", true}, Case{"main", "main-2", false}, Case{"main-*", "main-2", true},
        Case{"*", "", true}, Case{"*n", "main", true}, Case{"m*x", "main", false}})
    EXPECT_EQ(permissions::window_pattern_matches(test.pattern, test.label), test.matches)
        << test.pattern << " " << test.label;
}

// ---- the bridge's wire format ----

TEST(Bridge, ReadsCallsOfThePageThatKnowsTheToken) {
  const auto command =
      bridge::parse_call(R"({"token":"t0k","name":"sign_in","args":{"username":"a"}})", "t0k");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->name, "sign_in");
  EXPECT_EQ(command->args, (nlohmann::json{{"username", "a"}}));
  // The name decides the kind of call: sign_in has no area prefix and is a launcher command, while
  // window:minimize below is a shell operation.
  EXPECT_FALSE(command->shell_operation);

  const auto operation = bridge::parse_call(R"({"token":"t0k","name":"window:minimize"})", "t0k");
  ASSERT_TRUE(operation) << operation.error();
  EXPECT_TRUE(operation->shell_operation);
  // Left-out arguments arrive as an empty object, so handlers can look up keys without first
  // testing for null.
  EXPECT_EQ(operation->args, nlohmann::json::object());

  // A call of exactly the largest size is still read.
  const std::string head = R"({"token":"t0k","name":"save_game_settings","args":{"pad":")";
  // The three bytes taken off are the closing quote and two braces appended at the end, which
  // brings the message to the limit exactly and tests that the limit itself is allowed.
  const std::string largest = head + std::string(bridge::max_message_bytes - head.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(largest.size(), bridge::max_message_bytes);
  const auto large = bridge::parse_call(largest, "t0k");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->args["pad"].get_ref<const std::string&>().size(), largest.size() - head.size() - 3);
}

TEST(Bridge, RefusesCallsItCannotTrustOrRead) {
  struct Case {
    std::string message, error;
  };
  const std::string foreign = bridge::foreign_caller();
  const std::string unreadable = "The page sent a call the launcher cannot read.";
  // Balanced brackets, 100000 levels deep. The text is valid JSON and well formed, so its depth
  // alone is the reason for refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string too_large = "The page sent a call larger than the launcher accepts.";
  // The order of checks shows in the errors. Size comes first: a run of open brackets one byte
  // over the limit is too large, not unreadable. A wrong token then wins over deep nesting, so a
  // foreign caller learns nothing about its arguments. The zero byte followed by junk proves that
  // the message is read to its full length and not just up to the first zero.
  const Case cases[] = {
      {R"({"name":"snapshot","args":{}})", foreign},
      {R"({"token":"other","name":"snapshot"})", foreign},
      {R"({"token":"t0","name":"snapshot"})", foreign},
      {R"({"token":5,"name":"snapshot"})", foreign},
      {R"(["t0k","snapshot"])", foreign},
      {"not json", unreadable},
      {R"({"token":"t0k"})", unreadable},
      {R"({"token":"t0k","name":7})", unreadable},
      {R"({"token":"t0k","name":"snapshot","args":[1]})",
       "The arguments of \"snapshot\" must be a JSON object."},
      {R"({"token":"t0k","name":"snapshot","args":{"a":)" + deep + "}}",
       "The arguments of \"snapshot\" are nested too deeply."},
      {R"({"token":"other","name":"snapshot","args":)" + deep + "}", foreign},
      {R"({"token":"t0k","name":"snapshot","args":{}})" + std::string(1, '\0') + "junk", unreadable},
      {R"({"token":"t0k","name":"snapshot","args":{"pad":")" + std::string(bridge::max_message_bytes, 'x') +
           "\"}}",
       too_large},
      {std::string(bridge::max_message_bytes + 1, '['), too_large},
  };
  // Some messages are as long as the size limit, so the failure text shows just the first 80
  // characters.
  for (const auto& test : cases)
    EXPECT_EQ(bridge::parse_call(test.message, "t0k").error(), test.error) << test.message.substr(0, 80);
  EXPECT_FALSE(bridge::parse_call(R"({"token":"","name":"snapshot"})", ""));
}

TEST(Bridge, EnvelopesEveryOutcome) {
  // The ordered JSON type keeps keys in insertion order, which is why ok comes first and the
  // replies can be compared as text.
  EXPECT_EQ(bridge::envelope(nlohmann::ordered_json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge::envelope(nlohmann::ordered_json{{"busy", true}}), R"({"ok":true,"value":{"busy":true}})");
  EXPECT_EQ(bridge::envelope(fail("Another operation is in progress.")),
            R"({"ok":false,"error":"Another operation is in progress."})");
  // A lone 0xFF byte is not valid UTF-8, and the JSON library's default is to throw when writing
  // it. The envelope must put the replacement character U+FFFD, bytes EF BF BD, in its place so
  // that the page still gets a reply.
  const auto broken = bridge::envelope(nlohmann::ordered_json(std::string("bad \xff byte")));
  EXPECT_EQ(nlohmann::json::parse(broken)["value"], "bad \xEF\xBF\xBD byte");
}

// ---- the worker pool ----

TEST(WorkerPool, RunsJobsAndSurvivesOneThatThrows) {
  const auto pool = worker_pool::start(2);
  std::atomic<int> done{0};
  worker_pool::post(pool, [] { throw std::runtime_error("job failed"); });
  for (int i = 0; i < 10; ++i) worker_pool::post(pool, [&] { ++done; });
  wait_bound::until([&] { return done == 10; }, std::chrono::milliseconds(10));
  EXPECT_EQ(done, 10);
}

// ---- the web view's trust in the service host ----

std::string first_certificate(const std::string& pem) {
  const std::string end = "-----END CERTIFICATE-----";
  return pem.substr(0, pem.find(end) + end.size());
}

TEST(TlsTrust, PassesOnlyAChainToTheBuiltInRootsThatNamesTheHost) {
  struct Case {
    std::string name;
    fake::Identity identity;
    bool passes;
  };
  const Case cases[] = {
      {"the test certificate, signed by the trusted test CA", fake::test_identity(), true},
      {"a certificate signed by a CA nobody trusts", fake::unrelated_identity(), false},
  };
  for (const auto& c : cases) {
    fake::ServiceHost host(c.identity);
    const auto chain =
        tls_trust::verified_chain(host.origin(), fake::test_ca_pem(), std::chrono::seconds(10));
    ASSERT_EQ(chain.ok(), c.passes) << c.name << ": " << (chain.ok() ? *chain : chain.error());
    if (chain.ok()) {
      std::ifstream in(c.identity.certificate);
      std::ostringstream presented;
      presented << in.rdbuf();
      EXPECT_EQ(first_certificate(*chain), first_certificate(presented.str())) << c.name;
    }
  }
  // Nothing listens there: no chain, and no long wait either.
  const fake::HeldPort refusing;
  EXPECT_FALSE(tls_trust::verified_chain(refusing.origin(), fake::test_ca_pem(), std::chrono::seconds(10)));
  EXPECT_FALSE(
      tls_trust::verified_chain("http://127.0.0.1:80", fake::test_ca_pem(), std::chrono::seconds(10)));
}

TEST(TlsTrust, NamesTheHostOfAnOriginAsWebKitDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:8443", "127.0.0.1"},
      {"https://launcher.quorvanta.net", "launcher.quorvanta.net"},
      {"https://launcher.quorvanta.net:8443/", "launcher.quorvanta.net"},
      {"https://[::1]:8443", "[::1]"},
  };
  for (const auto& [origin, host] : cases) EXPECT_EQ(tls_trust::origin_host(origin), host) << origin;
}

}  // namespace
