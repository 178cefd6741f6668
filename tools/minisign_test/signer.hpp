#pragma once
// Test-only minisign signing: makes Ed25519 key pairs in minisign's layout and signs files in the
// prehashed ("ED", BLAKE2b-512) form that the launcher's update facility checks. The secret key is
// kept in a plain test format (Base64 of key id and secret key); it never protects anything real.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace minisign_test {

struct KeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A fresh key pair with a random key id.
KeyPair generate();

// The public-key file: "untrusted comment: minisign public key <ID>" and the key line.
std::string public_key_file(const KeyPair& keys);
// The launcher's update key setting: Base64 of the public-key file (152 characters).
std::string public_key_setting(const KeyPair& keys);

// The test format of the secret key, and back.
std::string secret_key_text(const KeyPair& keys);
std::optional<KeyPair> parse_secret_key_text(std::string_view text);

// What a signature file holds; the defaults make a correct prehashed signature.
struct SignOptions {
  std::string trusted_comment;
  std::string algorithm = "ED";                        // "Ed" is the legacy, not prehashed, form
  std::optional<std::array<std::uint8_t, 8>> key_id;   // another key id than the key's own
  std::optional<std::string> altered_trusted_comment;  // written in place of the one signed
};

// The minisign signature file of `data`.
std::string signature_file(const KeyPair& keys, std::span<const std::uint8_t> data,
                           const SignOptions& options);

// Standard padded Base64.
std::string base64(std::string_view bytes);

}  // namespace minisign_test
