// The two text rules guard names and digests that come from outside; a rule that lets one wrong
// byte through lets a manifest or an archive name a path of its choosing.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "validation.hpp"

namespace {

// Checks the validation functions that other code relies on to judge names, digests, characters
// and JSON text, mostly by running tables of inputs with expected verdicts through them. The
// accepted and refused rows sit close together, so a limit that shifts by one length, character or
// nesting level turns a row red. The tests share no state and can run in any order. The JSON cases
// are built by two small generators, which derive their depth from the validator's own limit or go
// far beyond it.
struct TextCase {
  std::string text;
  bool valid;
};

// Length is pinned from both sides: 121 characters pass and 122 fail. Dots are refused only in
// first place, so "a..b" and "name." pass while "." and ".." do not. The rows with "\x80" and "\0"
// give their length explicitly, because a plain literal holding a NUL would be cut to "a" and
// wrongly pass.
TEST(ValidLeaf, AcceptsOnlyShortAsciiNamesStartingWithALetterOrDigit) {
  const TextCase cases[] = {
      {"a", true},
      {"7", true},
      {std::string(121, 'x'), true},
      {"quorvanta-client.exe", true},
      {"a..b", true},
      {"name.", true},
      {"A_b-C.9", true},
      {"", false},
      {std::string(122, 'x'), false},
      {".hidden", false},
      {"-dash", false},
      {"_under", false},
      {".", false},
      {"..", false},
      {"with space", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\x80", 2), false},
      {std::string("a\0b", 3), false},
      {"a:b", false},
  };
  for (const TextCase& c : cases) EXPECT_EQ(validation::valid_leaf(c.text), c.valid) << '"' << c.text << '"';
}

TEST(HashValid, AcceptsExactlySixtyFourLowerCaseHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = good;
  // Index 10 holds 'a', so this digest differs from the good one in letter case alone.
  upper[10] = 'A';
  std::string other = good;
  other[0] = 'g';
  const TextCase cases[] = {
      {good, true},   {std::string(64, 'f'), true}, {upper, false},
      {other, false}, {good.substr(0, 63), false},  {good + "0", false},
      {"", false},
  };
  for (const TextCase& c : cases) EXPECT_EQ(validation::hash_valid(c.text), c.valid) << c.text;
}

TEST(UnicodeWhiteSpace, HoldsForExactlyTheWhiteSpaceCodePoints) {
  // The run from 0x2000 to 0x200A is sampled at both ends and once inside; its outer neighbours
  // 0x1FFF and 0x200B are in the other list.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Neighbours, and look-alikes that are not White_Space (zero-width space, Mongolian vowel separator,
  // byte-order mark).
  const char32_t visible[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1FFF,
                              0x200B, 0x180E, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 'a'};
  for (const char32_t c : white)
    EXPECT_TRUE(validation::unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (const char32_t c : visible)
    EXPECT_FALSE(validation::unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(IoError, ReplacesEverySystemErrorWithTheFileAccessSentence) {
  const std::string sentence = "Could not access launcher files. Check permissions and available disk space.";
  EXPECT_EQ(sentence.size(), 76u);
  // One call passes an error_code and the next a bare errno number; both must end in the same
  // text.
  EXPECT_EQ(validation::io_error(std::make_error_code(std::errc::no_space_on_device)), sentence);
  EXPECT_EQ(validation::io_error(EACCES), sentence);
}

// Arrays nested `levels` deep around one number.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Two levels give {"a":{"a":1}}: the number inside does not count as a level.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(levels, '}');
}

TEST(BoundedJson, DropsAndReportsValuesNestedTooDeeply) {
  struct Case {
    const char* what;
    std::string text;
    // False means the text was rejected and the value is discarded. Malformed text reports
    // too_deep as false even when its brackets pass the limit, as the unclosed row shows.
    bool json;
    bool too_deep;
  };
  const Case cases[] = {
      {"arrays at the limit", nested_arrays(validation::max_json_depth), true, false},
      {"arrays one deeper", nested_arrays(validation::max_json_depth + 1), true, true},
      {"objects at the limit", nested_objects(validation::max_json_depth), true, false},
      {"objects one deeper", nested_objects(validation::max_json_depth + 1), true, true},
      {"a hundred thousand levels", nested_arrays(100000), true, true},
      {"deep inside a member", R"({"id":1,"args":{"x":)" + nested_objects(100000) + "}}", true, true},
      {"brackets inside a text", R"({"a":")" + std::string(1000, '[') + R"("})", true, false},
      {"not JSON", "[1,", false, false},
      {"deep and never closed", std::string(100000, '['), false, false},
      // The reader would stop at a NUL and take what came before it for the whole text.
      {"a NUL after a whole value", std::string(R"({"id":1,"command":"snapshot","args":{}})") + '\0' + "junk",
       false, false},
      {"a NUL at the very end", std::string("[1]") + '\0', false, false},
  };
  for (const Case& c : cases) {
    const validation::BoundedJson read = validation::parse_json_bounded(c.text);
    EXPECT_EQ(!read.value.is_discarded(), c.json) << c.what;
    EXPECT_EQ(read.too_deep, c.too_deep) << c.what;
    if (c.json && !c.too_deep) {
      // Only shallow, well-formed texts are compared with the plain parser, since it throws on
      // malformed input and would keep the levels that the bounded one drops.
      EXPECT_EQ(read.value, nlohmann::json::parse(c.text)) << c.what;
    }
    // What is kept is shallow enough to copy and to write out.
    const nlohmann::json copy = read.value;
    // Copying and dumping recurse with depth, so a value kept at a hundred thousand levels could
    // exhaust the stack.
    EXPECT_NO_THROW((void)copy.dump()) << c.what;
  }
  EXPECT_EQ(validation::nested_too_deeply("save_game_settings"),
            "The arguments of \"save_game_settings\" are nested too deeply.");
}

}  // namespace
