/*
 * Exercises the credentials calls against three backgrounds: a real Secret Service on the session
 * bus, a process whose bus address leads nowhere, and a folder holding a legacy session file. The
 * keyring tests drive the service both through credentials and directly over D-Bus, so locking and
 * lookup are checked independently of the code under test. The legacy tests swap in a fake
 * unprotect function that counts calls and checks wiping through static state, which the fixture
 * resets before each test. The keyring tests need the environment that
 * tests/support/with-keyring.sh sets up, while the marker and legacy tests use only scratch
 * folders.
 */
#include "credentials.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "platform/data_protection.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace {

// 64 lower-case hex digits. The legacy tests reuse the same length in upper case, so that only the
// letter case can get that token rejected.
const std::string kToken(64, 'e');
const std::string kOtherToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kUnavailable = "System credential store unavailable.";

// --- The private Secret Service, reached the way a user's desktop would be --------------------

GDBusConnection* session_bus() {
  // Connects on the first call and keeps the result for the life of the process. GIO also shares
  // one session connection per process, so changing the address later would not redirect it; the
  // test without a service therefore starts a new process.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Takes over args when it is a floating value, as g_variant_new returns it. GIO checks the reply
// against reply_type and gives up after 10 seconds. An error is recorded as a test failure and
// gives null; otherwise the caller owns the reply and must unref it.
GVariant* call_secrets(const char* interface, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::string default_collection_path() {
  GVariant* reply =
      call_secrets("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (reply == nullptr) return {};
  const gchar* path = nullptr;
  // The & in the format borrows the string from reply, so it has to be copied before the unref
  // below.
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

void lock_default_collection() {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&objects, "o", default_collection_path().c_str());
  GVariant* reply =
      call_secrets("org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &objects), "(aoo)");
  if (reply != nullptr) g_variant_unref(reply);
}

// Unlocks with the wrapper's throwaway password through gnome-keyring's own interface, which
// needs no prompt; the standard Unlock call would ask the user.
void unlock_default_collection() {
  // A failed ASSERT in this helper returns from the helper alone; the calling test carries on and
  // fails at its own checks.
  const char* password = std::getenv("QV_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr);
  GVariant* opened = call_secrets("org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  ASSERT_NE(opened, nullptr);
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  // output is a new reference and is released at the end, but session points into opened, which
  // must therefore live until the secret has been built.
  g_variant_get(opened, "(v&o)", &output, &session);
  // The secret is a struct of session path, parameters, value and content type. The plain session
  // needs no parameters, hence an array of 0 elements, and the password goes in without its
  // terminating NUL. The result is floating and is taken over by the "@" in the call below.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* reply =
      call_secrets("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                   g_variant_new("(o@(oayays))", default_collection_path().c_str(), secret), "()");
  if (reply != nullptr) g_variant_unref(reply);
  g_variant_unref(output);
  g_variant_unref(opened);
}

// The secret as the standard command-line client finds it by the entry's attributes.
std::string lookup_with_secret_tool() {
  const auto lookup =
      run_program::run({"secret-tool", "lookup", "service", config::settings().app_id, "user", "pilot"},
                       run_program::Errors::discarded);
  // A negative exit code becomes a text that equals neither a token nor the empty output expected
  // after clearing, so a tool that did not run cannot pass for a cleared entry.
  return lookup.exit_code < 0 ? "<no secret-tool>" : lookup.output;
}

// Every file under the folder that holds the text in the clear.
std::vector<std::string> files_containing(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The check for a regular file comes first, so sockets and pipes in the folder are never
    // opened for reading.
    if (it->is_regular_file() && scratch::read_file(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The throwaway folder of tests/support/with-keyring.sh: HOME, the XDG folders and the keyring's
// own files all lie inside it. Nothing when the test runs outside the wrapper.
std::optional<std::filesystem::path> keyring_wrapper_folder() {
  // The folder is the parent of HOME: with HOME=/tmp/k/home the result is /tmp/k.
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::getenv("QV_KEYRING_PASSWORD") == nullptr) return std::nullopt;
  return std::filesystem::path(home).parent_path();
}

// Each test starts from an empty entry because SetUp clears it, and a failed assertion there skips
// the test body. There is no TearDown, so a test that locks the collection must unlock it again,
// or the clearing for the next test is refused.
class SavedSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through tests/support/with-keyring.sh";
    ASSERT_TRUE(credentials::remember_token(std::nullopt).ok());
  }
};

TEST_F(SavedSignIn, StoresReplacesAndClearsTheToken) {
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_TRUE(credentials::remember_token(std::nullopt).ok());  // nothing to clear is fine

  ASSERT_TRUE(credentials::remember_token(kToken).ok());
  EXPECT_EQ(credentials::saved_token(), kToken);
  EXPECT_EQ(lookup_with_secret_tool(), kToken);

  ASSERT_TRUE(credentials::remember_token(kOtherToken).ok());
  EXPECT_EQ(credentials::saved_token(), kOtherToken);

  ASSERT_TRUE(credentials::remember_token(std::nullopt).ok());
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_EQ(lookup_with_secret_tool(), "");
}

TEST_F(SavedSignIn, StoredTextComesBackUncheckedAndNeverInTheClearOnDisk) {
  ASSERT_TRUE(credentials::remember_token(std::string("not-a-token-but-kept")).ok());
  EXPECT_EQ(credentials::saved_token(), "not-a-token-but-kept");
  ASSERT_TRUE(credentials::remember_token(kToken).ok());
  const auto folder = keyring_wrapper_folder();
  ASSERT_TRUE(folder.has_value()) << "run through tests/support/with-keyring.sh";
  EXPECT_TRUE(files_containing(*folder, kToken).empty());
}

// The refused writes also show that the read before them did not unlock anything. The final read
// needs the unlock and must find the first token, which proves that neither the replacement nor
// the clearing took effect.
TEST_F(SavedSignIn, LockedCollectionIsNeitherReadNorUnlocked) {
  ASSERT_TRUE(credentials::remember_token(kToken).ok());
  lock_default_collection();
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_EQ(credentials::remember_token(kOtherToken).error(), kUnavailable);
  EXPECT_EQ(credentials::remember_token(std::nullopt).error(), kUnavailable);
  unlock_default_collection();
  EXPECT_EQ(credentials::saved_token(), kToken);  // the locked store was left as it was
}

// Runs in a child of the test below, whose session bus address leads nowhere.
TEST(NoSecretService, EveryCallAnswersUnavailable) {
  // The variable is set by the parent test only, so a normal run, which has a working bus, skips
  // this one.
  if (std::getenv("QV_EXPECT_NO_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "runs only as a child process";
  EXPECT_EQ(credentials::saved_token(), std::nullopt);
  EXPECT_EQ(credentials::remember_token(kToken).error(), kUnavailable);
  EXPECT_EQ(credentials::remember_token(std::nullopt).error(), kUnavailable);
  // Without a store the token is refused, never kept in a file instead.
  const auto folder = keyring_wrapper_folder();
  ASSERT_TRUE(folder.has_value()) << "run through tests/support/with-keyring.sh";
  EXPECT_TRUE(files_containing(*folder, kToken).empty());
}

// Runs this same binary again with a changed environment and judges it by its exit code. The child
// inherits HOME and the keyring password variable, so it searches the same wrapper folder. The
// check on the variable keeps a child from starting further children.
TEST(NoSecretService, ReportedInAFreshProcess) {
  if (std::getenv("QV_EXPECT_NO_SECRET_SERVICE") != nullptr) GTEST_SKIP() << "already the child";
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // 25 is the length of the name including "=", so only this exact variable is dropped.
    if (std::strncmp(*entry, "DBUS_SESSION_BUS_ADDRESS=", 25) != 0) env_text.emplace_back(*entry);
  }
  // A dead address is set instead of leaving the variable out, because GIO would otherwise look
  // for a session bus by other means.
  env_text.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qv-no-bus");
  // Without this the child would skip its test and still exit with 0.
  env_text.emplace_back("QV_EXPECT_NO_SECRET_SERVICE=1");
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, since adding another string could move the
  // earlier ones. The list must end with a null pointer.
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=NoSecretService.EveryCallAnswersUnavailable";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this has to hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SessionChoice, MarkerIsTheCompactObject) {
  scratch::Dir dir;
  ASSERT_TRUE(credentials::mark_session_choice(dir.path()).ok());
  EXPECT_EQ(scratch::read_file(dir / "launcher-session-choice.json"), R"({"migrated":true})");
  EXPECT_EQ(credentials::mark_session_choice(dir / "missing").error(),
            "Could not access launcher files. Check permissions and available disk space.");
  // A directory with content sits where the marker belongs, so the folder is usable but the marker
  // cannot take its place. That gives a different message from the missing folder above.
  scratch::Dir occupied;
  std::filesystem::create_directories(occupied / "launcher-session-choice.json" / "inside");
  EXPECT_EQ(credentials::mark_session_choice(occupied.path()).error(),
            "Could not activate update. Existing installation kept.");
}

// --- The legacy session file, behind a fake of the system's data protection ----------------

// The fake's blobs are "PROTECTED:" followed by the plaintext; "EXPAND:" gives a plaintext of
// 8193 bytes; anything else fails. Releases record whether the plaintext had been wiped.
struct FakeProtection {
  static inline int unprotect_calls = 0;
  static inline int releases = 0;
  static inline bool released_wiped = true;

  static std::optional<platform::data_protection::Unprotected> unprotect(std::span<const std::uint8_t> blob) {
    ++unprotect_calls;
    const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
    std::string plaintext;
    if (text.starts_with("PROTECTED:")) {
      // 10 is the length of "PROTECTED:".
      plaintext = text.substr(10);
    } else if (text.starts_with("EXPAND:")) {
      // Valid JSON padded with spaces, so nothing but its length of 8193 can be the reason for
      // refusing it.
      plaintext = R"({"token":")" + kToken + R"(","account":{"username":"Ace"}})";
      plaintext.resize(8193, ' ');
    } else {
      return std::nullopt;
    }
    // Ownership goes to the caller together with the release function, whose delete[] matches this
    // new[].
    auto* buffer = new std::uint8_t[plaintext.size()];
    std::memcpy(buffer, plaintext.data(), plaintext.size());
    return platform::data_protection::Unprotected{{buffer, plaintext.size()}, &release};
  }

  static void release(std::span<std::uint8_t> bytes) {
    ++releases;
    // Once a nonzero byte is seen the flag stays false, across later releases too, until SetUp
    // resets it.
    for (std::uint8_t byte : bytes) released_wiped = released_wiped && byte == 0;
    delete[] bytes.data();
  }
};

class LegacySession : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeProtection::unprotect_calls = 0;
    FakeProtection::releases = 0;
    FakeProtection::released_wiped = true;
    platform::data_protection::replace_unprotect_for_tests(&FakeProtection::unprotect);
  }
  // Takes the fake out again; the last test in the file depends on running without it.
  void TearDown() override { platform::data_protection::replace_unprotect_for_tests(nullptr); }

  void write_legacy(const std::string& bytes) { scratch::write_file(dir / "online-session.bin", bytes); }

  scratch::Dir dir;
};

// Inserts both arguments unescaped. The username part is raw JSON text, so a case can change the
// key as well as the value.
std::string account_json(const std::string& token, const std::string& username_member) {
  return R"({"token":")" + token + R"(","account":{)" + username_member + "}}";
}

TEST_F(LegacySession, ReadsTheTokenOnceAndWipesThePlaintext) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> token;
  };
  const std::string valid = "PROTECTED:" + account_json(kToken, R"("username":"Ace")");
  std::string largest = valid;
  // The limit counts the whole file: 8192 bytes including the 10-byte prefix are still accepted,
  // and the trailing spaces are valid JSON whitespace.
  largest.resize(8192, ' ');
  const std::vector<Case> cases = {
      {"valid", valid, kToken},
      {"8192 bytes", largest, kToken},
      {"upper-case token", "PROTECTED:" + account_json(std::string(64, 'E'), R"("username":"Ace")"),
       std::nullopt},
      {"no username", "PROTECTED:" + account_json(kToken, R"("name":"Ace")"), std::nullopt},
      {"blank username", "PROTECTED:" + account_json(kToken, R"("username":"  ")"), std::nullopt},
      {"not JSON", "PROTECTED:{token", std::nullopt},
      {"byte-order mark", "PROTECTED:\xEF\xBB\xBF" + account_json(kToken, R"("username":"Ace")"),
       std::nullopt},
      {"plaintext over 8192 bytes", "EXPAND:", std::nullopt},
      {"NUL byte after the object",
       "PROTECTED:" + account_json(kToken, R"("username":"Ace")") + std::string("\0junk", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProtection::releases = 0;
    write_legacy(c.file);
    EXPECT_EQ(credentials::legacy_token(dir.path()), c.token);
    // Holds for the rejected cases too: each of them unprotects successfully, so the plaintext has
    // to be wiped and released even when no token comes of it.
    EXPECT_EQ(FakeProtection::releases, 1);
    EXPECT_TRUE(FakeProtection::released_wiped);
    EXPECT_EQ(scratch::read_file(dir / "online-session.bin"), c.file);  // left exactly as found
  }
}

TEST_F(LegacySession, NothingWithoutAReadableProtectedFile) {
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);  // no file

  write_legacy("garbage that does not unprotect");
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  EXPECT_EQ(FakeProtection::releases, 0);

  std::string oversized = "PROTECTED:" + account_json(kToken, R"("username":"Ace")");
  oversized.resize(8193, ' ');
  write_legacy(oversized);
  // The garbage file above did reach the fake, so the count restarts here. It must then stay at 0
  // for the oversized file, the directory and the pipe.
  FakeProtection::unprotect_calls = 0;
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  EXPECT_EQ(FakeProtection::unprotect_calls, 0);  // refused by its size before reading

  std::filesystem::remove(dir / "online-session.bin");
  std::filesystem::create_directory(dir / "online-session.bin");
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  std::filesystem::remove(dir / "online-session.bin");
  ASSERT_EQ(::mkfifo((dir / "online-session.bin").c_str(), 0600), 0);  // would block a plain open
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  EXPECT_EQ(FakeProtection::unprotect_calls, 0);
}

TEST_F(LegacySession, AnyMarkerEntryEndsTheMigration) {
  write_legacy("PROTECTED:" + account_json(kToken, R"("username":"Ace")"));
  const auto marker = dir / "launcher-session-choice.json";
  scratch::write_file(marker, "");
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  std::filesystem::remove(marker);
  std::filesystem::create_directory(marker);
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  std::filesystem::remove(marker);
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);  // only looked at, never opened
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  std::filesystem::remove(marker);
  ASSERT_TRUE(credentials::mark_session_choice(dir.path()).ok());
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
  // The marker is checked before the session file is unprotected, whatever kind of entry it is.
  // Removing it below brings the token back, which shows that the file was usable all along.
  EXPECT_EQ(FakeProtection::unprotect_calls, 0);
  std::filesystem::remove(marker);
  EXPECT_EQ(credentials::legacy_token(dir.path()), kToken);
}

// Uses no fixture, so the platform's own unprotect is in effect. The same bytes would give kToken
// with the fake installed.
TEST(LegacySessionOnLinux, SystemHasNoProtectionToUndo) {
  scratch::Dir dir;
  scratch::write_file(dir / "online-session.bin", "PROTECTED:" + account_json(kToken, R"("username":"Ace")"));
  EXPECT_EQ(credentials::legacy_token(dir.path()), std::nullopt);
}

}  // namespace
