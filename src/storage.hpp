#pragma once
// The launcher's JSON files are written atomically: a temporary "*.json.next" beside the target is
// written, flushed to the disk and moved over the target in one durable step, so a reader sees the
// old content or the complete new content, never a partial file. Also the SHA-256 of a file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "result.hpp"

struct evp_md_ctx_st;

namespace storage {

inline constexpr std::string_view serialize_error = "Cannot serialize launcher state.";
inline constexpr std::string_view activate_error = "Could not activate update. Existing installation kept.";

// The target's temporary file: its extension (after the last "." of the file name, unless that is
// the name's first character) replaced by "json.next", or ".json.next" appended when it has none.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Compact JSON text: no white space, UTF-8 as it is, integers in decimal. Invalid UTF-8 in a
// string gives "Cannot serialize launcher state.".
Result<std::string> compact_json(const nlohmann::json& value);
Result<std::string> compact_json(const nlohmann::ordered_json& value);

// Writes already serialised JSON text to the target through its temporary file.
Result<void> write_json_text(const std::filesystem::path& target, std::string_view text);

// Serialises a record (a generic JSON value, whose object keys are written in ascending order, or a
// typed record with `to_json(nlohmann::ordered_json&, const Record&)`, whose keys keep the order
// it writes) and writes it atomically. Nothing on the disk is touched when serialisation fails.
template <class Record>
Result<void> write_json(const std::filesystem::path& target, const Record& record) {
  Result<std::string> text = fail(std::string(serialize_error));
  if constexpr (std::is_same_v<Record, nlohmann::json> || std::is_same_v<Record, nlohmann::ordered_json>) {
    text = compact_json(record);
  } else {
    try {
      const nlohmann::ordered_json value = record;
      text = compact_json(value);
    } catch (const std::exception&) {
      return fail(std::string(serialize_error));
    }
  }
  if (!text) return text.failure();
  return write_json_text(target, *text);
}

// Parses text that must be exactly one JSON value, with nothing but JSON white space around it.
// The reader alone would skip a byte-order mark and take a NUL byte for the end of the input (so
// `{...}\0anything` would read as `{...}`); neither can be part of a JSON text, so both are
// refused. `watch` sees the parse events, as the reader's parser callback does. Absent when the
// text is not one such value.
std::optional<nlohmann::json> parse_whole(std::string_view text,
                                          const nlohmann::json::parser_callback_t& watch = nullptr);

// `parse_whole` of text that must be one JSON object with no member name twice at its top level
// (nested objects keep the last value of a repeated name).
std::optional<nlohmann::json> parse_object_strict(std::string_view text);

// Moves `from` over `to`, replacing it in one step, and returns once the move is durable. A failure
// before the move gives "Could not activate update. Existing installation kept."; once the move
// has taken effect the result is success, even if the folder could not be flushed after it.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// SHA-256 fed piece by piece, for data that is hashed as it streams past (a file being read, an
// archive entry being written).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the file-access message if hashing failed.
  Result<std::string> hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
  bool ok_ = false;
};

// The SHA-256 of a regular file's bytes as 64 lower-case hexadecimal digits, streamed through a
// fixed buffer. Links on the path are followed; callers that must refuse them check first.
Result<std::string> hash_file(const std::filesystem::path& path);

}  // namespace storage
