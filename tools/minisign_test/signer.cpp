/*
 * Builds minisign key and signature texts in memory with libsodium, leaving file reading and
 * writing to callers. A pair comes from generate or parse_secret_key_text, and the other functions
 * only read it. Binary fields are joined in a fixed order without separators, then Base64-encoded,
 * so changing any field's size or place changes the format. Public functions that reach libsodium
 * start it first, directly or through base64.
 */
#include "signer.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace minisign_test {

namespace {

// sodium_init returns 1 when already started, so repeated calls pass and only a negative result
// throws.
void require_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Walks the bytes last to first: an id stored as 01 followed by seven zeros prints as
// 0000000000000001.
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (auto at = key_id.rbegin(); at != key_id.rend(); ++at) {
    text += digits[*at >> 4];
    text += digits[*at & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  // Division rounds down, so the extra 3 bytes leave room for an incomplete last group: 97
  // characters give 75 bytes.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Line breaks are skipped, which lets the newline from secret_key_text through. With no end
  // pointer, any other stray character fails the whole decode.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string base64(std::string_view bytes) {
  require_sodium();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

KeyPair generate() {
  require_sodium();
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string public_key_file(const KeyPair& keys) {
  std::string blob = "Ed" + bytes_text(keys.key_id) + bytes_text(keys.public_key);
  return "untrusted comment: minisign public key " + key_id_hex(keys.key_id) + "\n" + base64(blob) + "\n";
}

std::string public_key_setting(const KeyPair& keys) {
  return base64(public_key_file(keys));
}

std::string secret_key_text(const KeyPair& keys) {
  return base64(bytes_text(keys.key_id) + bytes_text(keys.secret_key)) + "\n";
}

std::optional<KeyPair> parse_secret_key_text(std::string_view text) {
  require_sodium();
  const auto bytes = unbase64(text);
  // A 72-byte length is the only check on the content, and it keeps both copies below in bounds.
  if (!bytes || bytes->size() != 8 + 64) return std::nullopt;
  KeyPair keys;
  std::copy_n(bytes->begin(), 8, keys.key_id.begin());
  std::copy_n(bytes->begin() + 8, 64, keys.secret_key.begin());
  // libsodium keeps the public key in the last 32 bytes of the secret key, so the text need not
  // store it.
  crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

std::string signature_file(const KeyPair& keys, std::span<const std::uint8_t> data,
                           const SignOptions& options) {
  require_sodium();
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // The comparison is case-sensitive, and any value but "ED" signs the raw data.
  const bool prehashed = options.algorithm == "ED";
  if (prehashed) crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  if (prehashed) {
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), keys.secret_key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), keys.secret_key.data());
  }

  // The second signature covers the first signature plus the trusted comment, but not the
  // algorithm or key id.
  std::string signed_comment = bytes_text(signature) + options.trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                       signed_comment.size(), keys.secret_key.data());

  const std::string blob =
      options.algorithm + bytes_text(options.key_id.value_or(keys.key_id)) + bytes_text(signature);
  // An altered comment appears only here, after signing, so the global signature no longer matches
  // the text.
  return "untrusted comment: signature from the launcher's test key\n" + base64(blob) + "\n" +
         "trusted comment: " + options.altered_trusted_comment.value_or(options.trusted_comment) + "\n" +
         base64(bytes_text(global)) + "\n";
}

}  // namespace minisign_test
