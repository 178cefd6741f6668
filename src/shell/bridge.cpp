/*
 * Decodes the page's call messages and encodes the answers. parse_call checks a message in stages,
 * from its size through the token to the name and arguments, and the first stage that fails
 * decides the refusal. Results go the other way: as_reply brings a generic value into the ordered
 * type that envelope writes out as text.
 */
#include "shell/bridge.hpp"

#include <openssl/crypto.h>

#include "validation.hpp"

namespace bridge {

namespace {

// An empty expected token matches nothing. The lengths must agree first, because CRYPTO_memcmp
// reads the same count from both; its time does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected) {
  return !expected.empty() && given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

Result<Call> parse_call(std::string_view message, std::string_view token) {
  if (message.size() > max_message_bytes) return fail(message_too_large());
  validation::BoundedJson read = validation::parse_json_bounded(message);
  if (read.value.is_discarded()) return fail("The page sent a call the launcher cannot read.");
  const nlohmann::json& parsed = read.value;
  // The contains check comes first because operator[] on a const object requires the key to exist.
  // The token is checked before the name, so refusals that quote the name go only to a caller
  // holding the token.
  if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string() ||
      !same_token(parsed["token"].get_ref<const std::string&>(), token))
    return fail(foreign_caller());
  if (!parsed.contains("name") || !parsed["name"].is_string())
    return fail("The page sent a call the launcher cannot read.");
  auto name = parsed["name"].get<std::string>();
  // Refused only now, so that the message can name the call.
  if (read.too_deep) return fail(validation::nested_too_deeply(name));
  // Absent arguments count as an empty object, but an explicit null is refused below.
  nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
  if (!args.is_object()) return fail("The arguments of \"" + name + "\" must be a JSON object.");
  // Has to be worked out before the name is moved into the Call.
  const bool shell_operation = name.find(':') != std::string::npos;
  return Call{.name = std::move(name), .args = std::move(args), .shell_operation = shell_operation};
}

Result<nlohmann::ordered_json> as_reply(const Result<nlohmann::json>& outcome) {
  if (!outcome) return outcome.failure();
  return nlohmann::ordered_json(*outcome);
}

std::string envelope(const Result<nlohmann::ordered_json>& outcome) {
  // Written by hand so that "ok" leads, whatever the value's own key order.
  try {
    const auto replace = nlohmann::json::error_handler_t::replace;
    if (outcome.ok()) return R"({"ok":true,"value":)" + outcome.value().dump(-1, ' ', false, replace) + "}";
    // Passing the error through json quotes and escapes it, which matters because it may contain a
    // name the page chose.
    return R"({"ok":false,"error":)" + nlohmann::json(outcome.error()).dump(-1, ' ', false, replace) + "}";
  } catch (const nlohmann::json::exception&) {
    return R"({"ok":false,"error":"The launcher could not answer this call."})";
  }
}

std::string foreign_caller() {
  return "Only the launcher's own page may call the launcher.";
}

std::string unknown_command(std::string_view name) {
  return "The launcher has no command named \"" + std::string(name) + "\".";
}

std::string operation_not_allowed(std::string_view name) {
  return "The page is not allowed to call \"" + std::string(name) + "\".";
}

std::string operation_unavailable(std::string_view name) {
  return "The launcher window does not offer \"" + std::string(name) + "\".";
}

std::string command_failed() {
  return "The launcher could not run this command.";
}

std::string message_too_large() {
  return "The page sent a call larger than the launcher accepts.";
}

std::string too_many_waiting_calls() {
  return "The launcher is still starting and cannot take more calls yet.";
}

std::string too_many_listeners() {
  return "The launcher window already has too many event listeners.";
}

}  // namespace bridge
