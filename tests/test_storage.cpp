// The atomic JSON writer and the file hash, on real files in a scratch folder. A failed write must
// leave the old file readable; a success must leave exactly the new content and no temporary file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "folder_sync_fault.hpp"
#include "scratch_dir.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace {

namespace fs = std::filesystem;

const std::string file_access(validation::file_access_message);
const std::string activate_failed = "Could not activate update. Existing installation kept.";

// A record with a fixed key order, written through its own to_json like the launcher's records.
struct Ordered {
  std::string zebra;
  int apple = 0;
};
void to_json(nlohmann::ordered_json& out, const Ordered& record) {
  out = nlohmann::ordered_json::object();
  out["zebra"] = record.zebra;
  out["apple"] = record.apple;
}

TEST(TemporaryPath, ReplacesTheExtensionOrAppendsOne) {
  const std::map<std::string, std::string> cases = {
      {"/d/active.json", "/d/active.json.next"}, {"/d/settings.json", "/d/settings.json.next"},
      {"/d/plain", "/d/plain.json.next"},        {"/d/.hidden", "/d/.hidden.json.next"},
      {"/d/a.b.txt", "/d/a.b.json.next"},
  };
  for (const auto& [target, temporary] : cases)
    EXPECT_EQ(storage::temporary_path(target), temporary) << target;
}

TEST(WriteJson, WritesCompactTextAndLeavesNoTemporaryFile) {
  scratch::Dir dir;
  const fs::path target = dir / "active.json";
  nlohmann::json generic = {{"b", 1}, {"a", {{"path", "C:\\Games"}, {"\xC3\xA9", "\"q\""}}}};
  ASSERT_TRUE(storage::write_json(target, generic).ok());
  EXPECT_EQ(scratch::read_file(target),
            "{\"a\":{\"path\":\"C:\\\\Games\",\"\xC3\xA9\":\"\\\"q\\\"\"},\"b\":1}");
  EXPECT_FALSE(fs::exists(dir / "active.json.next"));

  ASSERT_TRUE(storage::write_json(target, Ordered{"z", 7}).ok());
  EXPECT_EQ(scratch::read_file(target), R"({"zebra":"z","apple":7})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteJson, ReusesATemporaryFileLeftByAnEarlierAttempt) {
  scratch::Dir dir;
  scratch::write_file(dir / "active.json.next", std::string(1000, 'x'));
  ASSERT_TRUE(storage::write_json(dir / "active.json", nlohmann::json{{"a", 1}}).ok());
  EXPECT_EQ(scratch::read_file(dir / "active.json"), R"({"a":1})");
  EXPECT_FALSE(fs::exists(dir / "active.json.next"));
}

TEST(WriteJson, UnserializableRecordTouchesNothing) {
  scratch::Dir dir;
  scratch::write_file(dir / "install-locations.json", "old");
  const nlohmann::json bad = {{"folder", std::string("/g/\xFF\xFE")}};
  const Result<void> written = storage::write_json(dir / "install-locations.json", bad);
  EXPECT_EQ(written.error(), "Cannot serialize launcher state.");
  EXPECT_EQ(scratch::read_file(dir / "install-locations.json"), "old");
  EXPECT_FALSE(fs::exists(dir / "install-locations.json.next"));
}

// Tests run as root, so permission bits stop nothing: each failure is made by putting something
// other than a writable file where the writer needs one.
TEST(WriteJson, FailedWritesKeepTheOldFile) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& dir);
    const char* target;
    std::string error;
    const char* kept;  // the old content that must still be there, or nullptr when no old file exists
  };
  const Case cases[] = {
      {"temporary name taken by a folder",
       [](const fs::path& d) {
         scratch::write_file(d / "active.json", "old");
         fs::create_directory(d / "active.json.next");
       },
       "active.json", file_access, "old"},
      {"temporary name is a link",
       [](const fs::path& d) {
         scratch::write_file(d / "settings.json", "old");
         scratch::write_file(d / "elsewhere", "untouched");
         fs::create_symlink(d / "elsewhere", d / "settings.json.next");
       },
       "settings.json", file_access, "old"},
      {"target is a folder",
       [](const fs::path& d) { scratch::write_file(d / "selected-realm.json" / "inside", "old"); },
       "selected-realm.json", activate_failed, nullptr},
      {"folder of the target missing", [](const fs::path&) {}, "missing/active.json", file_access, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::Dir dir;
    c.arrange(dir.path());
    const Result<void> written = storage::write_json(dir / c.target, nlohmann::json{{"new", true}});
    EXPECT_EQ(written.error(), c.error);
    if (c.kept != nullptr) {
      EXPECT_EQ(scratch::read_file(dir / c.target), c.kept);
    }
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(scratch::read_file(dir / "elsewhere"), "untouched");  // never written through a link
    }
  }
}

// Runs the write in a child process that is killed if it hangs: a FIFO left where the temporary
// file goes must be refused at once, not wait for a reader.
TEST(WriteJson, FifoAtTheTemporaryNameIsRefusedWithoutWaiting) {
  scratch::Dir dir;
  scratch::write_file(dir / "selected-realm.json", "old");
  ASSERT_EQ(::mkfifo((dir / "selected-realm.json.next").c_str(), 0644), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);
    const Result<void> written = storage::write_json(dir / "selected-realm.json", nlohmann::json("ptr"));
    _exit(written.error() == file_access ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write blocked or gave another sentence";
  EXPECT_EQ(scratch::read_file(dir / "selected-realm.json"), "old");
}

TEST(WriteJson, FailedMoveKeepsTheCompleteTemporaryFile) {
  scratch::Dir dir;
  scratch::write_file(dir / "active.json" / "inside", "x");
  EXPECT_EQ(storage::write_json(dir / "active.json", nlohmann::json{{"a", 1}}).error(), activate_failed);
  EXPECT_EQ(scratch::read_file(dir / "active.json.next"), R"({"a":1})");
}

TEST(WriteJson, RefusedMoveOverAnExistingTargetKeepsItsOldContent) {
  for (const char* name : {"active.json", "selected-realm.json", "settings.json"}) {
    scratch::Dir dir;
    scratch::write_file(dir / name, "old");
    if (!scratch::set_immutable(dir / name, true))
      GTEST_SKIP() << "no immutable attribute on this file system";
    const Result<void> written = storage::write_json(dir / name, nlohmann::json{{"new", 1}});
    scratch::set_immutable(dir / name, false);
    EXPECT_EQ(written.error(), activate_failed) << name;
    EXPECT_EQ(scratch::read_file(dir / name), "old") << name;
    EXPECT_EQ(scratch::read_file(storage::temporary_path(dir / name)), R"({"new":1})") << name;
  }
}

// A replace that has taken effect is reported as done even when the folder cannot be flushed after
// the rename: telling the caller that the old file was kept would be untrue.
TEST(WriteJson, MoveThatTookEffectIsDoneEvenWhenTheFolderFlushFails) {
  for (const char* name : {"active.json", "selected-realm.json", "settings.json"}) {
    scratch::Dir dir;
    scratch::write_file(dir / name, "old");
    const folder_sync_fault::Armed fault(dir.path());
    const Result<void> written = storage::write_json(dir / name, nlohmann::json{{"new", 1}});
    EXPECT_GT(folder_sync_fault::refused, 0) << name;
    EXPECT_TRUE(written.ok()) << name << ": " << written.error();
    EXPECT_EQ(scratch::read_file(dir / name), R"({"new":1})") << name;
    EXPECT_FALSE(fs::exists(storage::temporary_path(dir / name))) << name;
  }
}

// Two launcher processes writing one data-folder file share its temporary file: each write must
// still reach the target whole, never mixed with the other's bytes, and none may fail.
TEST(WriteJson, WritersInTwoProcessesNeverMixTheirBytes) {
  scratch::Dir dir;
  const fs::path target = dir / "selected-realm.json";
  const std::vector<std::string> values = {R"("ptr")", R"("tessivar")"};
  ASSERT_TRUE(storage::write_json(target, nlohmann::json("ptr")).ok());
  constexpr int rounds = 300;
  std::vector<pid_t> writers;
  for (const std::string& value : values) {
    const pid_t child = ::fork();
    if (child == 0) {
      int failures = 0;
      const nlohmann::json record = nlohmann::json::parse(value);
      for (int i = 0; i < rounds; ++i) failures += storage::write_json(target, record).ok() ? 0 : 1;
      _exit(failures == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    writers.push_back(child);
  }
  // Read the target while both write: every read is one whole value.
  std::optional<std::string> mixed;
  int failed_writers = 0;
  while (!writers.empty()) {
    const std::string seen = scratch::read_file(target);
    if (seen != values[0] && seen != values[1] && !mixed) mixed = seen;
    std::erase_if(writers, [&](pid_t writer) {
      int status = 0;
      if (::waitpid(writer, &status, WNOHANG) != writer) return false;
      failed_writers += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
      return true;
    });
  }
  EXPECT_EQ(failed_writers, 0) << "a write was refused";
  EXPECT_FALSE(mixed) << "the target held " << mixed.value_or("");
  const std::string last = scratch::read_file(target);
  EXPECT_TRUE(last == values[0] || last == values[1]) << last;
  EXPECT_FALSE(fs::exists(storage::temporary_path(target)));
}

TEST(ReplaceFile, MovesOverAnExistingTarget) {
  scratch::Dir dir;
  scratch::write_file(dir / "from", "new");
  scratch::write_file(dir / "to", "old");
  ASSERT_TRUE(storage::replace_file(dir / "from", dir / "to").ok());
  EXPECT_EQ(scratch::read_file(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_EQ(storage::replace_file(dir / "from", dir / "to").error(), activate_failed);
  EXPECT_EQ(scratch::read_file(dir / "to"), "new");
}

TEST(HashFile, GivesLowerCaseSha256OfTheBytes) {
  scratch::Dir dir;
  std::string block;
  for (int i = 0; i < 256; ++i) block.push_back(static_cast<char>(i));
  std::string large;
  for (int i = 0; i < 1000; ++i) large += block;  // 256,000 bytes: several read chunks
  const std::map<std::string, std::string> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {large, "b57b64b198d5d59ce5a22a9b9f25e72a7d081476d432051aa923f3dbebb90934"},
  };
  for (const auto& [bytes, digest] : cases) {
    scratch::write_file(dir / "f", bytes);
    const Result<std::string> hashed = storage::hash_file(dir / "f");
    ASSERT_TRUE(hashed.ok()) << hashed.error();
    EXPECT_EQ(*hashed, digest) << bytes.size();
  }
}

TEST(HashFile, WhatIsNotAReadableFileGivesTheFileAccessSentence) {
  scratch::Dir dir;
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  for (const char* name : {"missing", "folder", "fifo"}) {
    EXPECT_EQ(storage::hash_file(dir / name).error(), file_access) << name;
  }
}

TEST(ParseObjectStrict, RefusesWhatTheGenericReaderWouldLetThrough) {
  const std::map<std::string, bool> cases = {
      {R"({"a":1,"b":{"c":1,"c":2}})", true},
      {" \n{\"a\":1}\t ", true},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1)", false},
      {R"([1])", false},
      {"", false},
      {"{\"a\":\"\xFF\"}", false},
      {std::string("{\"a\":1}\0x", 9), false},
      {std::string("{\"a\":1}\0", 8), false},
  };
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(storage::parse_object_strict(text).has_value(), accepted) << text;
  }
  EXPECT_EQ((*storage::parse_object_strict(R"({"b":{"c":1,"c":2}})"))["b"]["c"], 2);
}

}  // namespace
