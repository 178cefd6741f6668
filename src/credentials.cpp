/*
 * Keeps the sign-in token in the system credential store and can recover one from an older session
 * file. legacy_token takes that file through size checks, unprotection and the account parser,
 * while mark_session_choice writes the marker that makes it give nothing from then on. Recovering
 * a token neither stores it nor writes the marker; those are separate calls.
 */
#include "credentials.hpp"

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "account.hpp"
#include "config.hpp"
#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"
#include "storage.hpp"

namespace credentials {

namespace {

// Reading, writing and erasing all build their key here, so they address the same entry.
platform::secret_store::Entry pilot_entry() {
  return {config::settings().app_id, "pilot"};
}

// Owns unprotected plaintext: on every path it is overwritten with zeros, one byte at a time
// through a volatile pointer so the writes stay, and then handed back to be freed.
class WipedPlaintext {
 public:
  explicit WipedPlaintext(platform::data_protection::Unprotected plaintext) : plaintext_(plaintext) {}
  // A copy would zero the same bytes and call release on them a second time.
  WipedPlaintext(const WipedPlaintext&) = delete;
  WipedPlaintext& operator=(const WipedPlaintext&) = delete;
  ~WipedPlaintext() {
    volatile std::uint8_t* bytes = plaintext_.bytes.data();
    for (std::size_t i = 0; i < plaintext_.bytes.size(); ++i) bytes[i] = 0;
    if (plaintext_.release != nullptr) plaintext_.release(plaintext_.bytes);
  }
  std::span<const std::uint8_t> bytes() const { return plaintext_.bytes; }

 private:
  platform::data_protection::Unprotected plaintext_;
};

// The plaintext has the form of a login reply, so parse_account gets no known token and reads it
// from the text. The account name has to pass its checks too, although only the token is returned.
// The size is tested again because the plaintext need not be as long as the file.
std::optional<std::string> token_from_plaintext(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > legacy_limit) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  const std::optional<nlohmann::json> value = storage::parse_whole(text);
  if (!value) return std::nullopt;
  auto account = account::parse_account(*value, std::nullopt);
  if (!account) return std::nullopt;
  return account->token;
}

}  // namespace

std::optional<std::string> saved_token() {
  return platform::secret_store::read(pilot_entry());
}

Result<void> remember_token(const std::optional<std::string>& token) {
  using platform::secret_store::Outcome;
  // An absent token means erase, so clearing a sign-in reports failures the same way as saving
  // one.
  const Outcome outcome = token ? platform::secret_store::write(pilot_entry(), *token)
                                : platform::secret_store::erase(pilot_entry());
  if (outcome == Outcome::done) return {};
  if (outcome == Outcome::unavailable) return fail("System credential store unavailable.");
  return fail(token ? "Could not remember this sign-in." : "Could not clear the saved sign-in.");
}

Result<void> mark_session_choice(const std::filesystem::path& data_folder) {
  nlohmann::json marker = nlohmann::json::object();
  marker["migrated"] = true;
  return storage::write_json(data_folder / "launcher-session-choice.json", marker);
}

std::optional<std::string> legacy_token(const std::filesystem::path& data_folder) {
  namespace files = platform::files;
  // Any entry of that name, file or not, means the choice was made with this launcher.
  if (files::metadata_follow(data_folder / "launcher-session-choice.json").error == 0) return std::nullopt;

  const std::filesystem::path path = data_folder / "online-session.bin";
  const files::Metadata entry = files::metadata_follow(path);
  // Tested before the read so that a folder or an oversized file is never opened. The read gets
  // the limit again because the file can change in between.
  if (entry.error != 0 || entry.kind != files::Kind::regular || entry.size > legacy_limit)
    return std::nullopt;
  const files::SmallFile file = files::read_small_file(path, legacy_limit);
  if (file.status != files::SmallRead::ok) return std::nullopt;

  const auto* blob = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
  auto unprotected = platform::data_protection::unprotect(std::span(blob, file.bytes.size()));
  if (!unprotected) return std::nullopt;
  // Takes ownership right after unprotecting, so the bytes are wiped whatever the parser decides.
  // The returned token is a separate string and is built before this destructor runs.
  const WipedPlaintext plaintext(*unprotected);
  return token_from_plaintext(plaintext.bytes());
}

}  // namespace credentials
