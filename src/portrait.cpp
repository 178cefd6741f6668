/*
 * Turns a user name into a file path, and the file there into a data URL. The path is built from a
 * hash of the name; the file's metadata, its size and its first 24 bytes are checked before
 * anything is encoded. A refusal at any of these steps gives the same empty result.
 */
#include "portrait.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/files.hpp"

namespace portrait {

namespace {

// The PNG signature followed by the length (13) and type of the IHDR chunk.
constexpr std::string_view kPngHead{"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16};
// Width 156 and height 186 as big-endian 32-bit numbers.
constexpr std::string_view kPortraitSize{"\x00\x00\x00\x9c\x00\x00\x00\xba", 8};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator and
  // is not counted in its result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool looks_like_portrait(std::string_view bytes) {
  // The size test comes first so that substr starts inside the text; 16 + 8 = 24 bytes are needed.
  return bytes.size() >= kPngHead.size() + kPortraitSize.size() && bytes.starts_with(kPngHead) &&
         bytes.substr(kPngHead.size(), kPortraitSize.size()) == kPortraitSize;
}

}  // namespace

std::filesystem::path portrait_path(const std::filesystem::path& root, const std::string& username) {
  // Hashing keeps a "/" or ".." in the user name out of the path.
  return root / "portraits" / (sha256_hex(username) + ".png");
}

std::optional<std::string> read_portrait(const std::filesystem::path& root, const std::string& username) {
  namespace files = platform::files;
  const std::filesystem::path path = portrait_path(root, username);
  // The entry itself decides: links, folders, FIFOs and devices are never opened.
  const files::Metadata entry = files::metadata_no_follow(path);
  if (entry.error != 0 || entry.kind != files::Kind::regular || entry.size > portrait_limit)
    return std::nullopt;
  // The size cap and the link refusal are repeated because the path can change after the metadata
  // was read.
  const files::SmallFile file = files::read_small_file(path, portrait_limit, files::Links::refuse);
  if (file.status != files::SmallRead::ok || !looks_like_portrait(file.bytes)) return std::nullopt;
  return "data:image/png;base64," + base64(file.bytes);
}

}  // namespace portrait
