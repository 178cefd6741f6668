#pragma once
// The wire format between the injected page script and the native side: one JSON text per call,
// {"token":…,"name":…,"args":{…}}, answered by one envelope {"ok":true,"value":…} or
// {"ok":false,"error":"…"}.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bridge {

// The largest call the page may send, in bytes; a longer message is refused before it is read, so
// its size alone costs no memory for parsing. The page's largest call, a game-settings save, stays
// far below it.
inline constexpr std::size_t max_message_bytes = 1024 * 1024;
// Calls that may wait for the setup hook to return; the page's start makes only a few.
inline constexpr std::size_t max_waiting_calls = 64;
// Event subscriptions one document may hold at once; the page holds one.
inline constexpr std::size_t max_listeners = 16;

struct Call {
  std::string name;
  nlohmann::json args;   // always an object
  bool shell_operation;  // "area:name" operations of the shell itself, else a launcher command
};

// The call in a message, refused when it is not well-formed or does not carry our page's token.
Result<Call> parse_call(std::string_view message, std::string_view token);

// The envelope text for an outcome; never throws (text that is not valid UTF-8 is replaced).
std::string envelope(const Result<nlohmann::ordered_json>& outcome);

// A shell operation's outcome as a reply value (generic values keep their sorted keys).
Result<nlohmann::ordered_json> as_reply(const Result<nlohmann::json>& outcome);

// The shell's refusals.
std::string foreign_caller();
std::string unknown_command(std::string_view name);
std::string operation_not_allowed(std::string_view name);
std::string operation_unavailable(std::string_view name);
std::string command_failed();
std::string message_too_large();
std::string too_many_waiting_calls();
std::string too_many_listeners();

}  // namespace bridge
