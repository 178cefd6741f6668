#include "validation.hpp"

namespace validation {

namespace {
bool ascii_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool valid_leaf(std::string_view name) {
  if (name.empty() || name.size() > 121 || !ascii_letter_or_digit(name.front())) return false;
  for (const char c : name) {
    if (!ascii_letter_or_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

bool hash_valid(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string io_error(const std::error_code& /*error*/) {
  return std::string(file_access_message);
}

std::string io_error(int /*system_error*/) {
  return std::string(file_access_message);
}

BoundedJson parse_json_bounded(std::string_view text) {
  // The reader keeps its own nesting on the heap; what must not see deep values is the recursive
  // code that copies, compares or writes the tree later. So deeper arrays and objects are dropped
  // as they start, before any of their content is built.
  BoundedJson read;
  // The reader takes a NUL for the end of the input and would accept the value before it alone.
  // No JSON text holds one (in a string it must be escaped), so such a text is not JSON.
  if (text.find('\0') != std::string_view::npos) {
    read.value = nlohmann::json(nlohmann::json::value_t::discarded);
    return read;
  }
  const auto bound = [&read](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= max_json_depth) {  // `depth` counts the containers around this one
      read.too_deep = true;
      return false;
    }
    return true;
  };
  read.value = nlohmann::json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (read.value.is_discarded()) read.too_deep = false;
  return read;
}

std::string nested_too_deeply(std::string_view command) {
  return "The arguments of \"" + std::string(command) + "\" are nested too deeply.";
}

}  // namespace validation
