// The installed-build record on real files: its rules, the reader of active.json (bounded, strict,
// never blocking), the on-disk verification of a build and the game root's update and session locks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace {

namespace fs = std::filesystem;
using installation::Installed;

// Taken from the validation header, so a rewording there carries over here. The other sentences in
// this group are spelled out, so changing their text in the program fails these tests until both
// agree.
const std::string file_access(validation::file_access_message);
// Given for a record that parses but breaks a rule, while the shorter sentence below is for text
// that cannot be read as a record at all. Sequence 0 gets this one and sequence -1 gets the other.
const std::string invalid_record = "Invalid installation record. Verify or reinstall the game.";
const std::string unreadable_record = "Invalid installation record.";
const std::string invalid_directory = "Invalid installation directory.";

// A well-formed digest is 64 lower-case hex digits, so c has to be one of 0-9 or a-f when the
// record is meant to pass.
std::string digest(char c) {
  return std::string(64, c);
}

// QV_TEST_DATA_DIR is a macro the build has to define. The bytes are compared exactly by the
// callers, so an editor that adds a final newline to a fixture breaks them.
std::string fixture(const std::string& name) {
  return scratch::read_file(fs::path(QV_TEST_DATA_DIR) / "installed_record" / name);
}

// Returns a fresh valid record on each call, so a test can spoil one field without touching the
// next case. Its values have to stay equal to windows-active.json, which is compared with it both
// when writing and when reading.
Installed windows_record() {
  return Installed{42,
                   "1.4.2",
                   "42-0123456789abcdef-client",
                   {{"quorvanta-client.exe", digest('2')}, {"nvngx_dlss.dll", digest('1')}}};
}

// Repeated names collapse into one map entry, so a case that depends on the number of files needs
// distinct names. The digests are all valid, which leaves the names and their count to decide the
// outcome.
std::map<std::string, std::string> with_digests(const std::vector<std::string>& names) {
  std::map<std::string, std::string> files;
  for (const std::string& name : names) files[name] = digest('a');
  return files;
}

TEST(InstalledRecord, WritesItsKeysInOrderWithFilesSortedByBytes) {
  Installed record = windows_record();
  // Byte order puts 'Z' (0x5A) before 'n' (0x6E). A sort that ignored case would put this name
  // last and change the written text.
  record.files["Z-upper-sorts-first.dll"] = digest('3');
  const Result<std::string> text = storage::compact_json(nlohmann::ordered_json(record));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"sequence\":42,\"version\":\"1.4.2\",\"folder\":\"42-0123456789abcdef-client\",\"files\":{"
            "\"Z-upper-sorts-first.dll\":\"" +
                digest('3') + "\",\"nvngx_dlss.dll\":\"" + digest('1') + "\",\"quorvanta-client.exe\":\"" +
                digest('2') + "\"}}");
  EXPECT_EQ(storage::compact_json(nlohmann::ordered_json(windows_record())).value(),
            fixture("windows-active.json"));
}

TEST(ValidateInstalled, AcceptsEachPlatformShapeAndRefusesEverythingElse) {
  // These five names count as a set: a Linux build carries either none of them or all of them.
  const std::vector<std::string> sdk = {"libnvidia-ngx-dlss.so.310.9.1", "NVIDIA-DLSS-SDK-LICENSE.txt",
                                        "NVIDIA-DLSS-NOTICES-sections-9.5-9.6.txt", "dlss_wgpu-MIT.txt",
                                        "dlss_wgpu-Apache-2.0.txt"};
  std::vector<std::string> linux_full = sdk;
  linux_full.push_back("quorvanta-client");
  // Four sdk files and two programs make six entries, the same count as linux_full with five and
  // one. The refusal therefore has to come from the missing fifth name, not from the total.
  std::vector<std::string> linux_four = {
      sdk[0], sdk[1], sdk[2], sdk[3], "quorvanta-client", "quorvanta-server"};
  std::vector<std::string> linux_full_server = linux_full;
  linux_full_server.push_back("quorvanta-server");
  std::vector<std::string> many = {"quorvanta-client.exe", "quorvanta-server.exe"};
  // Two programs and 62 libraries make exactly 64 entries, the largest count accepted. The server
  // is among them because its presence lifts the Windows name list; without it the made-up names
  // would be refused before the count mattered.
  for (int i = 0; i < 62; ++i) many.push_back("extra" + std::to_string(i) + ".dll");
  std::vector<std::string> too_many = many;
  too_many.push_back("one-more.dll");
  const std::string mac_client = "Quorvanta.app/Contents/MacOS/quorvanta-client";
  const std::string mac_info = "Quorvanta.app/Contents/Info.plist";

  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"linux client alone", {"quorvanta-client"}, true},
      {"linux client and server", {"quorvanta-client", "quorvanta-server"}, true},
      {"linux with every sdk file", linux_full, true},
      {"linux with every sdk file and the server", linux_full_server, true},
      {"linux with four sdk files", linux_four, false},
      {"linux with a stray file", {"quorvanta-client", "readme.txt"}, false},
      {"mac bundle", {mac_client, mac_info}, true},
      {"mac bundle and a third entry", {mac_client, mac_info, "extra.dll"}, false},
      {"mac client alone", {mac_client}, false},
      {"windows client and runtime", {"quorvanta-client.exe", "vcruntime140_1.dll", "msvcp140.dll"}, true},
      {"windows with a name off the runtime list", {"quorvanta-client.exe", "evil.dll"}, false},
      {"windows server lifts the name list",
       {"quorvanta-client.exe", "quorvanta-server.exe", "evil.dll"},
       true},
      {"windows without the client", {"nvngx_dlss.dll"}, false},
      {"windows client in upper case", {"QUORVANTA-CLIENT.EXE"}, false},
      {"64 entries", many, true},
      {"65 entries", too_many, false},
      {"no entries", {}, false},
      {"a name that is not a leaf", {"quorvanta-client.exe", "quorvanta-server.exe", "../x.dll"}, false},
  };
  for (const Case& c : cases) {
    Installed record = windows_record();
    record.files = with_digests(c.files);
    // A successful result is expected to report an empty error text, so one comparison covers both
    // valid and refused cases.
    EXPECT_EQ(installation::validate_installed(record).error(), c.valid ? "" : invalid_record) << c.name;
  }
}

TEST(ValidateInstalled, RefusesBadFieldsWithTheValidationSentence) {
  // Each case starts again from windows_record() and spoils a single field, so a refusal can be
  // traced to that field. The pairs hold copies, which makes reusing the variable harmless.
  std::vector<std::pair<const char*, Installed>> cases;
  Installed record = windows_record();
  record.sequence = 0;
  cases.emplace_back("sequence 0", record);
  record = windows_record();
  record.folder = "../escape";
  cases.emplace_back("folder not a leaf", record);
  record = windows_record();
  record.version = "";
  cases.emplace_back("empty version", record);
  record = windows_record();
  // Six upper-case letters replace the first six characters and 58 remain, so the length is still
  // 64 and only the letter case is wrong.
  record.files["quorvanta-client.exe"] = "ABCDEF" + digest('a').substr(6);
  cases.emplace_back("upper-case digest", record);
  record = windows_record();
  record.files["quorvanta-client.exe"] = digest('a').substr(1);
  cases.emplace_back("short digest", record);
  for (const auto& [name, bad] : cases)
    EXPECT_EQ(installation::validate_installed(bad).error(), invalid_record) << name;
  EXPECT_TRUE(installation::validate_installed(windows_record()).ok());
}

TEST(ReadInstalled, NoFileMeansNoRecord) {
  scratch::Dir root;
  const auto read = installation::read_installed(root.path());
  ASSERT_TRUE(read.ok());
  // A missing file is a success that holds an empty optional. Callers have to check both layers,
  // because ok() alone does not mean there is a record.
  EXPECT_FALSE(read->has_value());
}

TEST(ReadInstalled, ReadsAValidRecordAndToleratesOtherKeysAndWhiteSpace) {
  scratch::Dir root;
  std::string text = fixture("windows-active.json");
  // Position 1 is just after the opening brace, so the text becomes {"comment":[1,2],"sequence":42
  // and so on. The array value shows that an unknown key may hold more than a plain text or
  // number.
  text.insert(1, "\"comment\":[1,2],");
  scratch::write_file(root / "active.json", " \n" + text + "\n ");
  const auto read = installation::read_installed(root.path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  // The first star opens the result and the second opens the optional inside it.
  EXPECT_EQ(**read, windows_record());
}

TEST(ReadInstalled, ARepeatedFileNameKeepsItsLastDigest) {
  scratch::Dir root;
  // Names inside "files" follow a looser rule than the record's own keys: a repeated name is
  // accepted and the later digest wins, while a repeated "sequence" makes the whole record
  // unreadable.
  scratch::write_file(root / "active.json",
                      R"({"sequence":1,"version":"v","folder":"f","files":{"quorvanta-client":")" +
                          digest('b') + R"(","quorvanta-client":")" + digest('c') + R"("}})");
  const auto read = installation::read_installed(root.path());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ((*read)->files.at("quorvanta-client"), digest('c'));
}

TEST(ReadInstalled, RecordOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  const std::string text = fixture("windows-active.json");
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    scratch::Dir root;
    // Trailing blanks are legal JSON white space, so the content stays valid at both sizes and
    // only the byte count differs. At 65536 the record is read; at 65537 it is refused with a
    // sentence of its own, not the one for unreadable text.
    scratch::write_file(root / "active.json", text + std::string(size - text.size(), ' '));
    const auto read = installation::read_installed(root.path());
    if (size == 65536) {
      EXPECT_TRUE(read.ok() && read->has_value()) << read.error();
    } else {
      EXPECT_EQ(read.error(), "Installation record exceeds limit.");
    }
  }
}

TEST(ReadInstalled, BadFilesGiveTheirSentenceAndChangeNothing) {
  const std::string good = fixture("windows-active.json");
  // A ready-made member without outer braces, placed at the end of the handwritten records so that
  // the part before it is the only thing wrong.
  const std::string files = R"("files":{"quorvanta-client":")" + digest('a') + R"("})";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The sequence has to fit 32 unsigned bits and be written as an integer: 4294967295 passes,
  // 4294967296 does not, and 1.0 is refused although its value is whole. The NUL case passes a
  // length of 2 because building a string from the bare literal would stop at the NUL and lose the
  // text after it.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, unreadable_record},
      {"truncated", good.substr(0, good.size() - 1), unreadable_record},
      {"trailing text", good + "x", unreadable_record},
      {"two values", good + good, unreadable_record},
      {"NUL byte before more text", good + std::string("\0x", 2), unreadable_record},
      {"empty", "", unreadable_record},
      {"repeated key", R"({"sequence":1,"sequence":1,"version":"v","folder":"f",)" + files + "}",
       unreadable_record},
      {"missing key", R"({"sequence":1,"version":"v",)" + files + "}", unreadable_record},
      {"negative sequence", R"({"sequence":-1,"version":"v","folder":"f",)" + files + "}", unreadable_record},
      {"fractional sequence", R"({"sequence":1.0,"version":"v","folder":"f",)" + files + "}",
       unreadable_record},
      {"sequence over 32 bits", R"({"sequence":4294967296,"version":"v","folder":"f",)" + files + "}",
       unreadable_record},
      {"sequence as text", R"({"sequence":"1","version":"v","folder":"f",)" + files + "}", unreadable_record},
      {"digest not a text", R"({"sequence":1,"version":"v","folder":"f","files":{"quorvanta-client":1}})",
       unreadable_record},
      {"an array", "[]", unreadable_record},
      {"sequence zero", R"({"sequence":0,"version":"v","folder":"f",)" + files + "}", invalid_record},
      {"largest sequence", R"({"sequence":4294967295,"version":"v","folder":"f",)" + files + "}", ""},
  };
  for (const Case& c : cases) {
    scratch::Dir root;
    scratch::write_file(root / "active.json", c.content);
    const auto read = installation::read_installed(root.path());
    EXPECT_EQ(read.error(), c.error) << c.name;
    // Reading must not repair, truncate or remove a bad file, so its bytes are compared again
    // after the error.
    EXPECT_EQ(scratch::read_file(root / "active.json"), c.content) << c.name;
  }
}

TEST(ReadInstalled, SomethingOtherThanAFileGivesTheFileAccessSentenceWithoutBlocking) {
  scratch::Dir folder_root;
  fs::create_directory(folder_root / "active.json");
  EXPECT_EQ(installation::read_installed(folder_root.path()).error(), file_access);

  scratch::Dir fifo_root;
  // Opening a FIFO for reading normally waits until a writer appears, and there is none here. A
  // reader that opened it plainly would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((fifo_root / "active.json").c_str(), 0644), 0);
  EXPECT_EQ(installation::read_installed(fifo_root.path()).error(), file_access);
}

// A real build folder under versions/ whose files match the record.
struct Build {
  scratch::Dir root;
  Installed record;

  // Each digest is computed from the file just written, so record and disk agree by construction
  // and later damage is the only difference. Names may contain slashes, as in the mac bundle, so
  // write_file is relied on to make the parent folders.
  explicit Build(const std::map<std::string, std::string>& contents) {
    record = Installed{7, "v7", "7-0123456789abcdef-client", {}};
    for (const auto& [name, bytes] : contents) {
      scratch::write_file(folder() / name, bytes);
      record.files[name] = storage::hash_file(folder() / name).value();
    }
  }
  // The last part repeats the folder name stored in the record. Both texts have to change
  // together, or verification would look in a folder that was never written.
  fs::path folder() const { return root / "versions" / "7-0123456789abcdef-client"; }
};

TEST(VerifyInstallation, AcceptsAMatchingBuildAndIgnoresUnlistedFiles) {
  Build build({{"quorvanta-client.exe", "client"}, {"nvngx_dlss.dll", "dll"}});
  // Verification goes by the record's list, so an extra file in the build folder is no reason for
  // refusal.
  scratch::write_file(build.folder() / "unlisted.txt", "whatever");
  EXPECT_TRUE(installation::verify_installation(build.root.path(), build.record).ok());
}

TEST(VerifyInstallation, DamagedBuildsGiveTheirSentence) {
  const std::string client_failed = "File verification failed: quorvanta-client.exe. Reinstall to repair.";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work from
    // the folder alone.
    void (*damage)(const fs::path& folder);
    std::string error;
  };
  // The sentence depends on what is found: a listed file with the wrong bytes or of the wrong kind
  // fails verification by name, an absent file or folder is a file access error, and a linked
  // build folder is an invalid directory.
  const Case cases[] = {
      {"altered file", [](const fs::path& f) { scratch::write_file(f / "quorvanta-client.exe", "tampered"); },
       client_failed},
      {"file replaced by a folder",
       [](const fs::path& f) {
         fs::remove(f / "quorvanta-client.exe");
         fs::create_directory(f / "quorvanta-client.exe");
       },
       client_failed},
      {"file replaced by a link to an identical copy",
       [](const fs::path& f) {
         // The copy holds the very bytes that were hashed, so a check that followed the link would
         // find a matching digest. The refusal shows that the link itself is rejected.
         fs::rename(f / "quorvanta-client.exe", f.parent_path() / "copy");
         fs::create_symlink(f.parent_path() / "copy", f / "quorvanta-client.exe");
       },
       client_failed},
      {"missing file", [](const fs::path& f) { fs::remove(f / "quorvanta-client.exe"); }, file_access},
      {"build folder missing", [](const fs::path& f) { fs::remove_all(f); }, file_access},
      {"build folder is a link",
       [](const fs::path& f) {
         // The real folder keeps all its files under a new name, so every listed path would still
         // resolve through the link.
         fs::rename(f, f.parent_path() / "real");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       invalid_directory},
  };
  for (const Case& c : cases) {
    Build build({{"quorvanta-client.exe", "client"}, {"nvngx_dlss.dll", "dll"}});
    c.damage(build.folder());
    EXPECT_EQ(installation::verify_installation(build.root.path(), build.record).error(), c.error) << c.name;
  }
}

TEST(VerifyInstallation, LinkedBundleFolderIsRefusedBeforeHashing) {
  Build build({{"Quorvanta.app/Contents/MacOS/quorvanta-client", "client"},
               {"Quorvanta.app/Contents/Info.plist", "plist"}});
  // Checked once before the damage, so the later refusal can only come from the replaced folder.
  ASSERT_TRUE(installation::verify_installation(build.root.path(), build.record).ok());
  const fs::path macos = build.folder() / "Quorvanta.app/Contents/MacOS";
  // The client file itself remains a regular file with the right bytes; only a folder in the
  // middle of its path becomes a link. Looking at the last path component alone would miss this.
  fs::rename(macos, build.root / "outside");
  fs::create_symlink(build.root / "outside", macos);
  EXPECT_EQ(installation::verify_installation(build.root.path(), build.record).error(), invalid_directory);
}

TEST(VerifyInstallation, InvalidRecordIsRefusedFirst) {
  Build build(std::map<std::string, std::string>{{"quorvanta-client.exe", "client"}});
  // The files on disk still match, so the error has to come from the record's own rules.
  build.record.sequence = 0;
  EXPECT_EQ(installation::verify_installation(build.root.path(), build.record).error(), invalid_record);
}

// Tries the lock from a child process: another launcher on the same game root.
bool other_process_gets_lock(const fs::path& root) {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the parent's inherited cleanup or the rest of
  // the test program. A lock the child did get ends with its process, so it does not hinder the
  // caller's next attempt.
  if (child == 0) _exit(installation::update_lock(root).ok() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a normal exit with status 0 counts as getting the lock; a child that crashed counts as
  // not getting it.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(UpdateLock, IsExclusiveUntilReleasedAndCreatesTheRoot) {
  scratch::Dir dir;
  const fs::path root = dir / "new" / "root";
  {
    // The lock lives as long as this result. The closing brace of the block releases it, and the
    // checks after the block depend on that.
    Result<platform::files::FileLock> first = installation::update_lock(root);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(fs::is_regular_file(root / "update.lock"));
    // This second attempt comes from the process that already holds the lock, and must be refused
    // as well. A lock owned by the process as a whole, such as a POSIX fcntl record lock, would be
    // granted again.
    EXPECT_EQ(installation::update_lock(root).error(), "Another launcher is updating this installation.");
    EXPECT_FALSE(other_process_gets_lock(root));
  }
  EXPECT_TRUE(other_process_gets_lock(root));
  EXPECT_TRUE(installation::update_lock(root).ok());
}

TEST(UpdateLock, RootThatCannotBeCreatedGivesTheFileAccessSentence) {
  scratch::Dir dir;
  // A regular file stands where a parent folder is needed, so creating the root fails for any
  // user, even one whom permissions would not stop.
  scratch::write_file(dir / "file", "x");
  EXPECT_EQ(installation::update_lock(dir / "file" / "root").error(), file_access);
  fs::create_directory(dir / "root");
  // Here the root exists but a folder occupies the lock file's name, so the failure comes from
  // opening the lock, not from creating the root.
  fs::create_directory(dir / "root" / "update.lock");
  EXPECT_EQ(installation::update_lock(dir / "root").error(), file_access);
}

TEST(SessionLock, ARunningSessionAndARunningInstallEachKeepTheOtherOut) {
  using Held = std::vector<Result<platform::files::FileLock>>;
  // Each row takes some locks through hold, which stores them in Held to keep them alive, and then
  // a session and an install are tried against them.
  struct Case {
    std::string holder;
    std::function<void(const fs::path&, Held&)> hold;
    std::string session_error;  // "" when a session may start
    std::string install_error;  // "" when an install or repair may change the root
  };
  const std::string updating = "Another launcher is updating this installation.";
  const Case cases[] = {
      {"nobody", [](const fs::path&, Held&) {}, "", ""},
      {"a game session",
       [](const fs::path& root, Held& held) { held.push_back(installation::session_lock(root)); },
       "Another operation is in progress.", "Close the game before updating or verifying files."},
      {"an install",
       [](const fs::path& root, Held& held) {
         // The update lock decides the sentence a launch gets: with it held the launch hears of an
         // update, while the verification row, which lacks it, gives the general "in progress"
         // sentence.
         held.push_back(installation::update_lock(root));
         held.push_back(installation::game_closed_lock(root));
       },
       updating, ""},
      // A game's bridge download holds both: a launch that meets it is told of the update.
      {"a game fetching its bridge",
       [](const fs::path& root, Held& held) {
         // The session has to come first. Once the update lock is held, session_lock is refused,
         // as the install row shows, and this setup would fail.
         held.push_back(installation::session_lock(root));
         held.push_back(installation::update_lock(root));
       },
       updating, "Close the game before updating or verifying files."},
      // A verification holds its check while it reads the build; a launch that meets it is refused.
      {"a verification's check",
       [](const fs::path& root, Held& held) {
         scratch::write_file(root / "session.lock", "");
         // There are three outcomes: a failure, a success with an empty optional, and a success
         // with a lock.
         auto check = installation::game_closed_check(root);
         if (!check) {
           held.push_back(check.failure());
         } else if (*check) {
           // Moved out because check ends with this lambda, and the lock has to last until the
           // attempts below are over.
           held.push_back(std::move(**check));
         } else {
           // An empty optional is turned into a failure, so the row stops at the assertion on the
           // held locks instead of testing a root that nobody holds.
           held.push_back(fail("nothing was held"));
         }
       },
       "Another operation is in progress.", ""},
  };
  for (const Case& c : cases) {
    scratch::Dir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    Held held;
    c.hold(root, held);
    // A holder that did not get its locks would make the expected refusals meaningless, so the
    // test ends here in that case.
    for (const auto& lock : held) ASSERT_TRUE(lock.ok()) << c.holder << ": " << lock.error();
    const auto session = installation::session_lock(root);
    EXPECT_EQ(session.ok() ? "" : session.error(), c.session_error) << c.holder;
    if (session.ok()) continue;  // the session now holds the root itself
    // The install's own update lock is the holder's in the install case; only the shared lock is tried.
    const auto closed = installation::game_closed_lock(root);
    // In the install and verification rows this succeeds while another such lock is held, so these
    // holders share the root with each other and exclude only a session.
    EXPECT_EQ(closed.ok() ? "" : closed.error(), c.install_error) << c.holder;
  }
}

TEST(SessionLock, AKilledLauncherGivesItsSessionBack) {
  scratch::Dir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // The pipe replaces a timed wait: the child sends one byte after it has the lock, and the parent
  // sleeps in read until then.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const Result<platform::files::FileLock> session = installation::session_lock(root);
    if (session.ok() && ::write(ready[1], "x", 1) == 1) ::pause();  // holds the session until killed
    _exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child fails it exits without writing, and read returns 0 at end of file. That works
  // only because the parent has closed its own write end first; with it open, this call would wait
  // forever.
  const bool child_holds = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // An expectation and not an assertion, so that the child is still killed and reaped when it
  // could not take the lock.
  EXPECT_TRUE(child_holds) << "the child could not take the session lock";
  if (child_holds) {
    EXPECT_EQ(installation::game_closed_lock(root).error(),
              "Close the game before updating or verifying files.");
  }
  ::kill(child, SIGKILL);
  // SIGKILL gives the child no chance to clean up, so the system has to release the lock. Waiting
  // for the child makes sure it is gone before the locks are tried again.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The returned lock is a temporary that ends with this statement. If it were kept in a variable,
  // the session attempt on the next line would be refused.
  EXPECT_TRUE(installation::game_closed_lock(root).ok());
  EXPECT_TRUE(installation::session_lock(root).ok());
}

// Names match whole and with exact letter case: "DLSS_WGPU-MIT.txt" and a trailing slash are both
// refused. The Linux client is not an sdk file either, although the two may sit in the same build.
TEST(NameLists, MatchOnlyTheExactNames) {
  EXPECT_TRUE(installation::linux_sdk_file("libnvidia-ngx-dlss.so.310.9.1"));
  EXPECT_TRUE(installation::linux_sdk_file("dlss_wgpu-Apache-2.0.txt"));
  EXPECT_FALSE(installation::linux_sdk_file("DLSS_WGPU-MIT.txt"));
  EXPECT_FALSE(installation::linux_sdk_file("quorvanta-client"));
  EXPECT_TRUE(installation::mac_entry("Quorvanta.app/Contents/Info.plist"));
  EXPECT_TRUE(installation::mac_entry("Quorvanta.app/Contents/MacOS/quorvanta-client"));
  EXPECT_FALSE(installation::mac_entry("quorvanta.app/Contents/Info.plist"));
  EXPECT_FALSE(installation::mac_entry("Quorvanta.app/Contents/Info.plist/"));
}

}  // namespace
