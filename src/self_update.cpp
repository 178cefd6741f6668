/*
 * Finds a newer launcher in an update feed, downloads its package, checks it against a minisign
 * public key and puts it in place of the executable. `register_facility` must come first: it
 * stores the target under a mutex, and `build_updater` joins that target with the settings, the
 * parsed key and the current version into the `Updater` that the later steps take. `check` yields
 * an `Update`, `download` streams it to a file beside the target while hashing it, and `install`
 * moves that file over the target. The `VerifiedPackage` passed between the last two is built only
 * once the signatures have passed. Failures travel as one sentence in a `Result`.
 */
#include "self_update.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "http.hpp"
#include "platform/self_update.hpp"
#include "storage.hpp"

namespace self_update {

namespace {

// The feed is small; anything far larger is not a feed.
constexpr std::size_t kFeedLimit = 4 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Record layout: 2 algorithm bytes, 8 key id bytes, then the key or the signature. That makes 2 +
// 8 + 32 = 42 bytes for a public key and 2 + 8 + 64 = 74 for a signature; the parsers demand these
// sizes exactly before copying from fixed offsets.
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr std::size_t kPublicKeyBlob = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlob = 2 + kKeyIdBytes + kSignatureBytes;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// The trusted prefix includes its closing space because the comment is cut right behind it and
// those exact bytes are covered by the global signature; one space too many or too few would make
// that check fail.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

// ---- versions ------------------------------------------------------------------------------

bool is_digits(std::string_view text) {
  // The empty test is needed because `all_of` is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number as versions allow it: "0" and "10" pass, "01" is refused for its leading zero, and
// 18446744073709551616 is refused because it no longer fits 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so n separators give n + 1 parts: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. Callers rely on this to refuse doubled or trailing separators. The
// parts are views into `text`, whose bytes must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool valid_identifier(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Numbers are compared as text, first by length and then digit by digit, so "9" sorts before "10"
// without conversion. This holds only because `parse_version` refuses leading zeros. A numeric
// identifier sorts before one with letters, so 1.0.0-1 is older than 1.0.0-rc.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a), b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// ---- Base64 and minisign records -----------------------------------------------------------

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four characters decode to at most three bytes; the extra 3 cover an incomplete last group and
  // keep the buffer from being empty.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium stops at the first character that is not Base64 and still
  // reports success, so `end` must be compared with the end of the text. No characters are set to
  // be ignored, so a stray blank or line break is refused as well.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty lines at the end are dropped, so a file counts the same with or without a final newline.
  // Empty lines in between stay and upset the exact line counts the callers ask for.
  std::vector<std::string_view> lines;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// `sodium_init` gives 0 at first, 1 when already initialised and -1 on failure, hence the `>= 0`.
// The static runs it once, safely across threads, and a failure is remembered until the process
// ends.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The fields of a signature file, checked for shape only; nothing in them is proven until
// `verify_prehashed` has succeeded. The untrusted comment is not kept, since no signature covers
// it.
struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Base64 is nested here: the feed's value decodes to a four-line text whose second and fourth
// lines are Base64 again, holding the package signature record and the global signature.
Result<Signature> parse_signature(std::string_view signature_base64) {
  const auto file = decode_base64(signature_base64);
  if (!file) return fail("The update signature is not valid Base64.");
  const auto lines = lines_of(as_text(*file));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("The update signature is not a minisign signature.");
  const auto blob = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!blob || blob->size() != kSignatureBlob || !global || global->size() != kSignatureBytes)
    return fail("The update signature is not a minisign signature.");
  Signature parsed;
  // Bytes 0 to 1 are the algorithm, 2 to 9 the key id and 10 to 73 the signature; the size check
  // above keeps these copies within the blob.
  std::copy_n(blob->begin(), 2, parsed.algorithm.begin());
  std::copy_n(blob->begin() + 2, kKeyIdBytes, parsed.key_id.begin());
  std::copy_n(blob->begin() + 2 + kKeyIdBytes, kSignatureBytes, parsed.signature.begin());
  parsed.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), parsed.global_signature.begin());
  return parsed;
}

// Looks for a whole word, not a part of one: in "timestamp:5", a tab and "version:1.2.3", the text
// after "version:" equals "1.2.3" but not "1.2". The comparison is of text, so `version` must be
// in the form `print_version` writes.
bool names_version(std::string_view comment, std::string_view version) {
  for (auto field : split(comment, '\t')) {
    for (auto word : split(field, ' ')) {
      if (word.starts_with(kVersionField) && word.substr(kVersionField.size()) == version) return true;
    }
  }
  return false;
}

// BLAKE2b-512 of the package, fed as it arrives.
class Prehash {
 public:
  // No key is passed, so this is the plain hash at its full 64 bytes. libsodium must be ready
  // beforehand, which both users check with `sodium_ready`. `finish` closes the state: call it
  // once, after the last `add`.
  Prehash() { crypto_generichash_init(&state_, nullptr, 0, kPrehashBytes); }
  void add(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_, bytes.data(), bytes.size());
  }
  std::array<std::uint8_t, kPrehashBytes> finish() {
    std::array<std::uint8_t, kPrehashBytes> digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  crypto_generichash_state state_{};
};

// The shared end of `verify_signature` and `download`, so a package held in memory and one hashed
// while streaming meet the same checks. The order matters: the trusted comment is read for its
// version only after the global signature has proven it.
Result<void> verify_prehashed(const std::array<std::uint8_t, kPrehashBytes>& digest,
                              std::string_view signature_base64, const PublicKey& key,
                              const std::optional<std::string>& required_version) {
  auto signature = parse_signature(signature_base64);
  if (!signature) return signature.failure();
  // "ED" marks a signature over the package's BLAKE2b-512 digest. The older "Ed" kind signs the
  // package itself and could not be checked from a digest alone.
  if (signature->algorithm[0] != 'E' || signature->algorithm[1] != 'D')
    return fail("The update signature is not of the prehashed kind.");
  // The key id is only a label that allows a clearer message; the signature checks below are what
  // prove the key.
  if (signature->key_id != key.key_id) return fail("The update was signed with another key.");
  if (crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return fail("The update signature does not match the package.");

  // The global signature covers the package signature followed by the trusted comment.
  std::vector<std::uint8_t> signed_comment(signature->signature.begin(), signature->signature.end());
  signed_comment.insert(signed_comment.end(), signature->trusted_comment.begin(),
                        signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("The update signature's trusted comment was altered.");
  // A valid signature shows who signed the package, not which release it is. Comparing the version
  // keeps an older, properly signed package from passing under a newer number.
  if (required_version && !names_version(signature->trusted_comment, *required_version))
    return fail("The update signature was made for another version.");
  return {};
}

// ---- the registration ----------------------------------------------------------------------

struct Registration {
  // Kept apart from `target`, which can be empty even after registration when the running
  // executable's path is unknown; `build_updater` refuses either case.
  bool registered = false;
  std::filesystem::path target;
};

// Function-local statics are built at first use, so registration does not depend on the
// initialisation order of other files.
std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or assign the returned reference only while holding `registration_mutex`.
Registration& registration() {
  static Registration value;
  return value;
}

// ---- URLs ----------------------------------------------------------------------------------

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// libcurl allocates the text, so it is copied and then given back with `curl_free`. A part the URL
// does not have gives nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// Nothing means that the length is unknown, which is no failure: `download` still counts the bytes
// itself. Signs, blanks, lists such as "5, 5" and values beyond 64 bits all count as unknown.
std::optional<std::uint64_t> content_length(const http::Reply& reply) {
  const auto header = reply.header("Content-Length");
  if (!header || !is_digits(*header)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

// One feed: nothing when it announces no newer version.
Result<std::optional<Update>> read_feed(const Updater& updater, const std::string& endpoint) {
  auto client = http::http();
  if (!client) return client.failure();
  auto reply = client->send({.url = endpoint, .timeout = updater.timeout});
  if (!reply) return fail("The launcher update feed could not be reached.");
  if (reply->status == 204) return std::optional<Update>();
  if (reply->status != 200) return fail("The launcher update feed is unavailable.");
  // Asking for one byte more than the limit tells a body of exactly 4194304 bytes, which is
  // accepted, from a longer one.
  auto body = reply->read_up_to(kFeedLimit + 1);
  if (!body || body->size() > kFeedLimit) return fail("The launcher update feed could not be read.");

  // The whole reply must be the one JSON value: no byte-order mark, NUL byte or second value.
  auto parsed = storage::parse_whole(*body);
  const auto invalid = fail("The launcher update feed is not valid.");
  if (!parsed) return invalid;
  nlohmann::json feed = std::move(*parsed);
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string()) return invalid;
  const auto announced = parse_version(feed["version"].get<std::string>());
  if (!announced) return invalid;
  // Decided before the platforms are looked at, so a feed that is not newer never fails for
  // lacking a package for this system. Build metadata does not count: 1.2.0+5 is not newer than
  // 1.2.0.
  if (!(*announced > updater.current)) return std::optional<Update>();

  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return invalid;
  const auto entry = platforms->find(std::string(platform::self_update::platform_key()));
  if (entry == platforms->end() || !entry->is_object())
    return fail("The launcher update has no package for this system.");
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return invalid;
  auto address = print_url(url->get<std::string>());
  if (!address) return address.failure();
  // The version is printed afresh rather than copied: an announced "v1.2.3" becomes "1.2.3", the
  // form `download` later looks for in the trusted comment.
  return std::optional<Update>(Update{.version = print_version(*announced),
                                      .download_url = std::move(*address),
                                      .feed = std::move(feed),
                                      .signature = signature->get<std::string>()});
}

}  // namespace

// ---- versions ------------------------------------------------------------------------------

std::strong_ordering Version::operator<=>(const Version& other) const {
  // Compares the numbers from most to least significant, then the pre-release. Since false sorts
  // before true, 1.0.0-rc, whose list is not empty, comes before 1.0.0. `build` takes no part in
  // the order.
  if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      order != 0)
    return order;
  // A pre-release sorts before its release.
  if (pre_release.empty() || other.pre_release.empty())
    return pre_release.empty() <=> other.pre_release.empty();
  // The first differing identifier decides; when all shared ones are equal, the longer list is
  // newer, so 1.0.0-rc is older than 1.0.0-rc.1.
  const std::size_t common = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(pre_release[i], other.pre_release[i]); order != 0) return order;
  }
  return pre_release.size() <=> other.pre_release.size();
}

// Cuts from the right: "v1.2.3-rc.1+7" loses its "v", then gives build "7", pre-release "rc" and
// "1", and the core 1, 2, 3. The build must go first because it may contain a dash: in "1.2.3+a-b"
// there is no pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version version;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!valid_identifier(part)) return std::nullopt;
    }
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // A pre-release number must be free of leading zeros, which `compare_identifier` depends on.
      // Build identifiers are not ordered, so "+007" is allowed.
      if (!valid_identifier(part) || (is_digits(part) && !numeric_part(part))) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The reverse of `parse_version`, without the optional "v". Its text is matched against signed
// comments, so a change of format here would make `names_version` refuse packages.
std::string print_version(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i)
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

// ---- settings and keys ---------------------------------------------------------------------

Settings settings_from(const config::Settings& settings) {
  return Settings{.endpoints = {settings.service_origin + std::string(feed_path)},
                  .pubkey = settings.update_pubkey,
                  .require_signed_version = true,
                  .current_version = settings.version};
}

// Takes either the bare key record in Base64 or the Base64 of a whole two-line key file, told
// apart by the decoded text's opening words.
Result<PublicKey> parse_public_key(std::string_view base64_text) {
  const auto invalid = fail("The launcher update key is not a minisign public key.");
  if (!sodium_ready()) return invalid;
  auto decoded = decode_base64(base64_text);
  if (!decoded) return invalid;
  if (as_text(*decoded).starts_with(kUntrustedPrefix)) {
    const auto lines = lines_of(as_text(*decoded));
    if (lines.size() != 2) return invalid;
    // `lines` views the bytes of `decoded`, so it must not be read once this assignment has
    // replaced them.
    decoded = decode_base64(lines[1]);
    if (!decoded) return invalid;
  }
  // Public keys carry "Ed" with a small d, even though the signatures accepted above carry "ED";
  // the two marks are not interchangeable.
  if (decoded->size() != kPublicKeyBlob || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') return invalid;
  PublicKey key;
  std::copy_n(decoded->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(decoded->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

Result<void> verify_signature(std::span<const std::uint8_t> package, std::string_view signature_base64,
                              const PublicKey& key, const std::optional<std::string>& required_version) {
  if (!sodium_ready()) return fail("The update signature could not be checked.");
  Prehash digest;
  digest.add(package);
  return verify_prehashed(digest.finish(), signature_base64, key, required_version);
}

// ---- registration and updaters -------------------------------------------------------------

void register_facility(std::filesystem::path target) {
  // Resolved at registration rather than at install, while the path still names the running file.
  // A later registration replaces an earlier one.
  if (target.empty()) target = platform::self_update::running_executable();
  std::lock_guard lock(registration_mutex());
  registration() = Registration{.registered = true, .target = std::move(target)};
}

Result<Updater> build_updater(std::chrono::milliseconds timeout) {
  Registration registered;
  {
    // Copied under the lock, so the rest runs without it and a registration made meanwhile cannot
    // change the target halfway.
    std::lock_guard lock(registration_mutex());
    registered = registration();
  }
  if (!registered.registered || registered.target.empty())
    return fail("The launcher updater is not registered.");
  Settings settings = settings_from(config::settings());
  if (settings.endpoints.empty()) return fail("The launcher updater has no update feed.");
  // One unacceptable address refuses the whole updater instead of being skipped.
  for (const auto& endpoint : settings.endpoints) {
    if (!print_url(endpoint)) return fail("The launcher update feed must be an HTTPS address.");
  }
  auto key = parse_public_key(settings.pubkey);
  if (!key) return key.failure();
  const auto current = parse_version(settings.current_version);
  if (!current) return fail("The launcher's own version is not valid.");
  return Updater{.settings = std::move(settings),
                 .key = *key,
                 .current = *current,
                 .timeout = timeout,
                 .target = std::move(registered.target)};
}

// ---- feed, download, install ---------------------------------------------------------------

Result<std::string> print_url(std::string_view address) {
  // Returns the address in one normal form: host in lower case and an explicit port 443 left out.
  // Used both to validate feed addresses and to clean up the package address a feed names.
  const auto invalid = fail("The launcher update address is not an HTTPS address.");
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return invalid;
  const std::string text(address);
  // Without flags libcurl does not guess a missing scheme, so an address without one fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return invalid;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || lower_ascii(*scheme) != "https" || !host || host->empty()) return invalid;
  if (curl_url_set(url.get(), CURLUPART_HOST, lower_ascii(*host).c_str(), 0) != CURLUE_OK) return invalid;
  auto printed = url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!printed) return invalid;
  return *printed;
}

// The first feed that gives a valid answer ends the search, even when it announces nothing newer;
// later feeds are asked only after a failure. If all fail, the last failure is returned, and the
// initial sentence remains only for an empty list.
Result<std::optional<Update>> check(const Updater& updater) {
  Result<std::optional<Update>> outcome = fail("The launcher updater has no update feed.");
  for (const auto& endpoint : updater.settings.endpoints) {
    outcome = read_feed(updater, endpoint);
    if (outcome) return outcome;
  }
  return outcome;
}

// Separate from `download` so that a caller can learn of a competing update before fetching
// anything; the hold is then moved into `download`.
Result<platform::self_update::UpdateHold> hold_target(const Updater& updater) {
  return platform::self_update::hold_updates(updater.target);
}

// Takes the hold by value, so each early return drops it and lets the next update begin. A package
// is returned only after the whole body has been received and verified.
Result<VerifiedPackage> download(const Updater& updater, const Update& update,
                                 platform::self_update::UpdateHold hold,
                                 std::optional<std::uint64_t> expected_bytes, const ChunkCallback& on_chunk,
                                 const FinishCallback& on_finish) {
  if (!sodium_ready()) return fail("The update signature could not be checked.");
  auto client = http::http();
  if (!client) return client.failure();
  auto reply = client->send({.url = update.download_url});
  if (!reply) return fail("The launcher update could not be downloaded.");
  if (reply->status < 200 || reply->status > 299) return fail("The launcher update is unavailable.");
  const auto declared = content_length(*reply);
  // The expected size can only lower the updater's own limit: with 10 expected and 16 allowed the
  // limit is 10, with 20 expected it stays 16.
  const std::uint64_t limit = std::min(expected_bytes.value_or(updater.package_limit), updater.package_limit);
  const auto too_large = fail("The launcher update is larger than announced.");
  // Refuses an oversized package before any file is created. The header may be absent or wrong, so
  // the loop below counts again.
  if (declared && *declared > limit) return too_large;

  // The bytes go to the file beside the target as they arrive. A file that cannot be written is
  // the install's failure, so the download and the check still run to their own outcome.
  auto next = platform::self_update::create_next(updater.target, std::move(hold));
  bool written = next.ok();
  Prehash digest;
  std::vector<char> buffer(kReadChunk);
  std::uint64_t received = 0;
  for (;;) {
    auto count = reply->read(buffer);
    if (!count) return fail("The launcher update download was interrupted.");
    if (*count == 0) break;
    // `received` never exceeds `limit`, so the subtraction cannot wrap, whereas adding first could
    // overflow. With a limit of 100 and 90 received, a chunk of 11 is refused before it is hashed
    // or written.
    if (*count > limit - received) return too_large;
    received += *count;
    const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(buffer.data()), *count);
    digest.add(chunk);
    // `written` must be tested first: when `create_next` failed, `next` holds no value to append
    // to. After a failed write the file is removed at once, but hashing goes on.
    if (written && !next->append(chunk)) {
      written = false;
      next->discard();
    }
    if (on_chunk) on_chunk(*count, declared);
  }
  // Signals the end of the transfer, not acceptance; the signature is checked only afterwards. A
  // body that ended too early is caught there, since its digest differs.
  if (on_finish) on_finish();

  const auto required =
      updater.settings.require_signed_version ? std::optional<std::string>(update.version) : std::nullopt;
  // On failure the return destroys `next`, which removes the unverified file and lets go of the
  // hold.
  if (auto verified = verify_prehashed(digest.finish(), update.signature, updater.key, required); !verified)
    return verified.failure();
  // A file that could not be written stays discarded, and the install then refuses it.
  return VerifiedPackage(written ? std::move(*next) : platform::self_update::NextExecutable());
}

Result<void> install(const Updater& updater, VerifiedPackage& package) {
  auto file = std::move(package.file_);  // used up: a second install finds nothing to move
  // `file` is local, so anything `replace_executable` leaves in it is discarded on return.
  return platform::self_update::replace_executable(updater.target, file);
}

}  // namespace self_update
