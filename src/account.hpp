#pragma once
// Sign-in and session checks against the game's account service on the launcher service host.
// The password goes only into the login request body and the token only into the bearer header;
// neither is logged, printed or kept anywhere by this module.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "result.hpp"

namespace account {

// The signed-in account.
struct Account {
  std::string token;     // 64 lower-case hexadecimal characters
  std::string username;  // as the service sent it, untrimmed

  bool operator==(const Account&) const = default;
};

// The part of the account the page may see.
struct PublicAccount {
  std::string username;
  bool remembered = false;
};

// {"username":…,"remembered":…} in that order.
nlohmann::ordered_json public_account_json(const PublicAccount& account);

// Byte cap of a 200 reply body.
inline constexpr std::size_t response_limit = 32768;

// True for exactly 64 characters of 0-9 and a-f.
bool token_valid(std::string_view token);

// POSTs the pilot name and password to "/v1/login"; refuses bad texts before anything is sent.
Result<Account> login(const std::string& username, const std::string& password, bool remember);

// Checks a saved token with "/v1/me"; a malformed token is refused before it reaches a header.
Result<Account> resume(const std::string& token);

// Turns an account service reply into an account. With a known token the reply's own token is
// replaced by it (a session check keeps the token that was presented).
Result<Account> account_response(http::Reply& reply, const std::optional<std::string>& known_token);

// Reads an account from a JSON value of the service's reply form.
Result<Account> parse_account(const nlohmann::json& value, const std::optional<std::string>& known_token);

}  // namespace account
