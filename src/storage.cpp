#include "storage.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>
#include <vector>

#include "platform/files.hpp"
#include "validation.hpp"

namespace storage {

namespace files = platform::files;

namespace {

template <class Json>
Result<std::string> dump_compact(const Json& value) {
  try {
    return value.dump();  // compact; strict error handler: invalid UTF-8 throws
  } catch (const std::exception&) {
    return fail(std::string(serialize_error));
  }
}

std::string to_hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2U);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4U]);
    text.push_back(digits[bytes[i] & 0x0FU]);
  }
  return text;
}

// Chunk size for hashing: large enough to keep system calls rare, fixed so memory does not grow.
constexpr std::size_t hash_chunk = 64 * 1024;

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
    return fail(std::string(validation::file_access_message));
  }
  ok_ = false;  // a finished digest takes no more data
  return to_hex(digest.data(), length);
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string temporary =
      dot == std::string::npos || dot == 0 ? name + ".json.next" : name.substr(0, dot + 1) + "json.next";
  return target.parent_path() / temporary;
}

Result<std::string> compact_json(const nlohmann::json& value) {
  return dump_compact(value);
}

Result<std::string> compact_json(const nlohmann::ordered_json& value) {
  return dump_compact(value);
}

Result<void> write_json_text(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path temporary = temporary_path(target);
  // Another launcher process may write the same target: the temporary file's lock keeps its bytes
  // and ours apart, and it is held until the temporary file has been moved over the target.
  files::Opened opened = files::create_exclusive_for_writing(temporary);
  if (opened.error != 0) return fail(validation::io_error(opened.error));
  if (const int error = files::write_all(opened.file, text)) return fail(validation::io_error(error));
  if (const int error = files::sync(opened.file)) return fail(validation::io_error(error));
  return replace_file(temporary, target);
}

std::optional<nlohmann::json> parse_whole(std::string_view text,
                                          const nlohmann::json::parser_callback_t& watch) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> parse_object_strict(std::string_view text) {
  std::set<std::string> top_level_keys;
  bool repeated = false;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      if (!top_level_keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  std::optional<nlohmann::json> value = parse_whole(text, watch);
  if (!value || repeated || !value->is_object()) return std::nullopt;
  return value;
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Once the rename has taken effect the target holds the new content, even when flushing its
  // folder failed afterwards: "Existing installation kept." would then be untrue, and a caller
  // keeping its old state would disagree with the file (active.json naming the new build).
  if (!files::replace_durably(from, to).moved) return fail(std::string(activate_error));
  return {};
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  files::Opened opened = files::open_regular_for_reading(path, files::Links::follow);
  if (opened.error != 0) return fail(validation::io_error(opened.error));

  Sha256 digest;
  std::vector<char> buffer(hash_chunk);
  for (;;) {
    const files::ReadCount got = files::read_some(opened.file, buffer);
    if (got.error != 0) return fail(validation::io_error(got.error));
    if (got.count == 0) break;
    digest.update(std::string_view(buffer.data(), got.count));
  }
  return digest.hex();
}

}  // namespace storage
