/*
 * Checks where a pilot's portrait is stored and which files are handed out as a data URL. The path
 * comes from the pilot's name alone, so the tests place a file there through portrait_path and
 * then ask read_portrait for the same name. Accepted bytes must come back unchanged after
 * decoding; everything else must give an empty optional, without following a link or waiting on a
 * special file.
 */
#include "portrait.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace {

const std::filesystem::path kData = std::filesystem::path(QV_TEST_DATA_DIR) / "portrait";
constexpr std::string_view kPrefix = "data:image/png;base64,";

std::string fixture(const char* name) {
  return scratch::read_file(kData / name);
}

// The bytes a data URL carries, decoded with the standard alphabet.
std::string decoded(std::string_view url) {
  // The URL must be at least as long as the prefix, since remove_prefix does not check this.
  url.remove_prefix(kPrefix.size());
  std::string out(url.size() / 4 * 3, '\0');
  // EVP_DecodeBlock returns a multiple of three and counts each "=" as a zero byte, so the padding
  // is subtracted below. For 131072 bytes it reports 131073, and one "=" brings that back to
  // 131072.
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(url.data()), static_cast<int>(url.size()));
  if (length < 0) return "<not base64>";
  std::size_t padding = 0;
  while (padding < url.size() && url[url.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The smallest file the checks accept: signature, IHDR header, width 156, height 186.
const std::string kMinimal{"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x9c\x00\x00\x00\xba", 24};

TEST(PortraitPath, DigestOfTheExactName) {
  // The file name is the lowercase hex SHA-256 of the name's bytes; "abc" is the well-known test
  // input.
  EXPECT_EQ(portrait::portrait_path("/root/dir", "abc"),
            std::filesystem::path(
                "/root/dir/portraits/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.png"));
  // Neither case nor outer spaces may be normalized before hashing, or two pilots would share a
  // file.
  const std::vector<std::string> names = {"Ace", "ace", " Ace", "Ace ", "ACE"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      EXPECT_NE(portrait::portrait_path("/r", names[i]), portrait::portrait_path("/r", names[j]));
    }
  }
}

TEST(ReadPortrait, ReturnsARealPortraitAsDataUrl) {
  scratch::Dir dir;
  const std::string png = fixture("pilot-156x186.png");
  scratch::write_file(portrait::portrait_path(dir.path(), "Ace"), png);
  auto url = portrait::read_portrait(dir.path(), "Ace");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->starts_with(kPrefix));
  // Decoding alone could miss a line break, because EVP_DecodeBlock trims white space at the ends.
  EXPECT_EQ(url->find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decoded(*url), png);
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "ace").has_value());  // another pilot's file
}

TEST(ReadPortrait, ChecksSignatureSizeFieldsAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  std::string largest = kMinimal;
  // The filler is not valid PNG data, which shows that nothing after the first 24 bytes is parsed.
  largest.resize(131072, 'z');
  std::string wrong_chunk_length = kMinimal;
  // Bytes 8 to 11 hold the chunk length in big-endian order, so index 11 turns 13 into 14; index
  // 12 below is the first letter of the chunk type.
  wrong_chunk_length[11] = '\x0e';
  std::string lower_case_type = kMinimal;
  lower_case_type[12] = 'i';
  const std::vector<Case> cases = {
      {"exactly 24 bytes", kMinimal, true},
      {"exactly 131072 bytes", largest, true},
      {"131073 bytes", largest + "z", false},
      {"23 bytes", kMinimal.substr(0, 23), false},
      {"empty", "", false},
      {"186 by 156", fixture("rotated-186x156.png"), false},
      {"JPEG named .png",
       std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
           std::string(100, '\0'),
       false},
      {"IHDR length 14", wrong_chunk_length, false},
      {"chunk type ihdr", lower_case_type, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::Dir dir;
    scratch::write_file(portrait::portrait_path(dir.path(), "Ace"), c.bytes);
    auto url = portrait::read_portrait(dir.path(), "Ace");
    ASSERT_EQ(url.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(decoded(*url), c.bytes);
      if (c.bytes.size() == 131072) {
        // 131072 bytes make 43691 groups of four characters, 174764 in all, plus 22 for the
        // prefix.
        EXPECT_EQ(url->size(), 174786u);
      }
    }
  }
}

TEST(ReadPortrait, RefusesLinksFoldersAndSpecialFilesWithoutBlocking) {
  scratch::Dir dir;
  const auto path = portrait::portrait_path(dir.path(), "Ace");
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "Ace").has_value());  // no folder, no file

  scratch::write_file(dir / "valid.png", fixture("pilot-156x186.png"));
  std::filesystem::create_directories(path.parent_path());
  // The link leads to a valid portrait, so only its being a link can explain the refusal.
  std::filesystem::create_symlink(dir / "valid.png", path);
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "Ace").has_value());
  std::filesystem::remove(path);

  std::filesystem::create_directory(path);
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "Ace").has_value());
  std::filesystem::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // opening a FIFO without a writer would block
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "Ace").has_value());
  std::filesystem::remove(path);

  // Making a device node usually needs privileges. Skipping comes last so that the checks above
  // have already run.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  EXPECT_FALSE(portrait::read_portrait(dir.path(), "Ace").has_value());  // /dev/zero would never end
}

}  // namespace
