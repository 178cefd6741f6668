// The platform file layer on real files: bounded reads tell their outcomes apart and never block
// on a FIFO, links are refused where asked, listings do not follow links, and the lock excludes a
// second open of the same file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

// Each row reads one name with a limit and a link rule, and the table differs by as little as
// possible between rows so that a failure points at one rule.
TEST(ReadSmallFile, TellsItsOutcomesApart) {
  scratch::Dir dir;
  scratch::write_file(dir / "ten", "0123456789");
  fs::create_directory(dir / "folder");
  // No process opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink(dir / "ten", dir / "link");
  struct Case {
    const char* name;
    std::size_t limit;
    files::Links links;
    files::SmallRead status;
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and are too large with 9. The two
  // link rows differ only in the link rule, and a refused link counts as not regular.
  const Case cases[] = {
      {"ten", 10, files::Links::follow, files::SmallRead::ok},
      {"ten", 9, files::Links::follow, files::SmallRead::too_large},
      {"missing", 10, files::Links::follow, files::SmallRead::missing},
      {"folder", 10, files::Links::follow, files::SmallRead::not_regular},
      {"fifo", 10, files::Links::follow, files::SmallRead::not_regular},
      {"link", 10, files::Links::follow, files::SmallRead::ok},
      {"link", 10, files::Links::refuse, files::SmallRead::not_regular},
  };
  for (const Case& c : cases) {
    const files::SmallFile read = files::read_small_file(dir / c.name, c.limit, c.links);
    EXPECT_EQ(read.status, c.status) << c.name << " " << c.limit;
    if (read.status == files::SmallRead::ok) {
      EXPECT_EQ(read.bytes, "0123456789") << c.name;
    }
  }
}

TEST(ListNoFollow, ClassifiesEntriesWithoutFollowingLinks) {
  scratch::Dir dir;
  // write_file also makes the folder "in", which the next line needs because create_directory
  // makes a single level.
  scratch::write_file(dir / "in" / "file", "x");
  fs::create_directory(dir / "in" / "sub");
  fs::create_directory_symlink(dir / "in" / "sub", dir / "in" / "link");
  fs::create_directory_symlink(dir / "in", dir / "linked-folder");

  files::Listing listing = files::list_no_follow(dir / "in");
  ASSERT_EQ(listing.error, 0);
  // Directory order is unspecified, so the entries are sorted before they are checked by index:
  // file, link, sub.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const files::DirEntry& a, const files::DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0].name, "file");
  EXPECT_EQ(listing.entries[0].kind, files::Kind::regular);
  EXPECT_EQ(listing.entries[1].kind, files::Kind::symlink);
  EXPECT_EQ(listing.entries[2].kind, files::Kind::directory);

  // The rule covers the listed folder itself too: a link to a folder is an error, although
  // following it would reach a readable directory.
  EXPECT_NE(files::list_no_follow(dir / "linked-folder").error, 0);
  EXPECT_TRUE(files::is_link(dir / "linked-folder"));
  // The same path counts as a directory once the link is followed, and a name that does not exist
  // is a kind of its own rather than an error.
  EXPECT_EQ(files::metadata_follow(dir / "linked-folder").kind, files::Kind::directory);
  EXPECT_EQ(files::metadata_no_follow(dir / "missing").kind, files::Kind::missing);
}

TEST(CreateForWriting, NeverWritesThroughALinkAndCanRefuseAnExistingName) {
  scratch::Dir dir;
  scratch::write_file(dir / "target", "untouched");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_NE(files::create_for_writing(dir / "link").error, 0);
  EXPECT_EQ(files::create_for_writing(dir / "target", files::Existing::refuse).error, EEXIST);
  // Checked after both refusals, so it shows that neither the attempt through the link nor the one
  // on the existing name truncated the file.
  EXPECT_EQ(scratch::read_file(dir / "target"), "untouched");

  files::Opened opened = files::create_for_writing(dir / "new");
  ASSERT_EQ(opened.error, 0);
  EXPECT_EQ(files::write_all(opened.file, "bytes"), 0);
  EXPECT_EQ(files::sync(opened.file), 0);
  // Close-on-exec keeps the descriptor from leaking into programs started while the file is open.
  EXPECT_NE(::fcntl(opened.file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(opened.file.close(), 0);
  EXPECT_EQ(scratch::read_file(dir / "new"), "bytes");
}

TEST(Duplicate, WritesThroughBothDescriptorsInOrderAndInheritsNeither) {
  scratch::Dir dir;
  files::Opened first = files::create_for_writing(dir / "log");
  ASSERT_EQ(first.error, 0);
  // A duplicate shares the file offset with the original. "out " moves it to 4, so "err " lands
  // after it; a second independent open would start at 0 and overwrite.
  files::Opened second = files::duplicate(first.file);
  ASSERT_EQ(second.error, 0);
  ASSERT_TRUE(second.file.is_open());
  EXPECT_NE(second.file.fd(), first.file.fd());
  // The close-on-exec flag belongs to each descriptor and plain dup clears it, so the copy has to
  // be given its own.
  EXPECT_NE(::fcntl(second.file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(files::write_all(first.file, "out "), 0);
  EXPECT_EQ(files::write_all(second.file, "err "), 0);
  EXPECT_EQ(first.file.close(), 0);
  EXPECT_EQ(files::write_all(second.file, "after"), 0) << "each stays usable without the other";
  EXPECT_EQ(second.file.close(), 0);
  EXPECT_EQ(scratch::read_file(dir / "log"), "out err after");

  // A default File holds no descriptor, and that comes back as an error value.
  EXPECT_EQ(files::duplicate(files::File()).error, EBADF);
}

// The lock has to belong to the open file rather than to the process: a classic fcntl record lock
// would let the same process take it twice.
TEST(TryLockExclusive, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
  scratch::Dir dir;
  scratch::write_file(dir / "lock", "kept");
  files::LockAttempt first = files::try_lock_exclusive(dir / "lock");
  ASSERT_TRUE(first.lock.held());
  const files::LockAttempt second = files::try_lock_exclusive(dir / "lock");
  // opened separates a lock held elsewhere from a file that could not be opened; here the open
  // succeeds and only the lock is refused.
  EXPECT_TRUE(second.opened);
  EXPECT_FALSE(second.lock.held());
  EXPECT_EQ(second.error, EWOULDBLOCK);
  // There is no separate unlock step: closing the file gives the lock back, and the next attempt
  // succeeds.
  first.lock.file.close();
  EXPECT_TRUE(files::try_lock_exclusive(dir / "lock").lock.held());
  EXPECT_EQ(scratch::read_file(dir / "lock"), "kept");  // never truncated
}

}  // namespace
