/*
 * Turns a pilot name and password, or a saved token, into an Account through one HTTP exchange
 * with the account service. login and resume check their input, send a request and pass the reply
 * to account_response, which judges the status and caps the body before parse_account checks the
 * JSON fields. Failures come back in the Result as a message, and no path here retries. login also
 * overwrites the copies of the password it makes for the request body.
 */
#include "account.hpp"

#include <chrono>
#include <cstdint>

#include <sodium.h>

#include "config.hpp"
#include "storage.hpp"
#include "validation.hpp"

namespace account {

namespace {

constexpr std::chrono::milliseconds kAccountTimeout{15'000};
constexpr std::size_t kMaxNameCharacters = 32;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxPasswordCharacters = 128;

constexpr const char* kEnterCredentials = "Enter your pilot name and password.";
constexpr const char* kInvalidResponse = "Invalid account response.";

// Decodes the UTF-8 text into code points; nothing when it is not well-formed UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    // Smallest value that needs this many bytes. It refuses overlong forms: C0 80 decodes to 0,
    // which is below 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07u, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Must come before the loop, which reads text[i + k] unchecked. A text cut off inside a
    // sequence is refused here.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six low bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      point = (point << 6) | (next & 0x3Fu);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    out.push_back(point);
    i += length;
  }
  return out;
}

// An empty sequence counts as blank, which is how name_acceptable refuses an empty name.
bool blank(const std::u32string& points) {
  for (char32_t c : points) {
    if (!validation::unicode_white_space(c)) return false;
  }
  return true;
}

// A pilot name: not blank, at most 32 characters counted on the untrimmed text.
bool name_acceptable(std::string_view name) {
  auto points = code_points(name);
  return points && !blank(*points) && points->size() <= kMaxNameCharacters;
}

// The byte cap bounds the decoding work and refuses nothing the character cap would accept, since
// 128 characters of at most 4 bytes make 512. Unlike a name, a password may consist of white space
// alone.
bool password_acceptable(std::string_view password) {
  if (password.empty() || password.size() > kMaxPasswordBytes) return false;
  auto points = code_points(password);
  return points && points->size() <= kMaxPasswordCharacters;
}

http::Request account_request(http::Method method, std::string_view path) {
  http::Request request;
  request.method = method;
  request.url = config::settings().service_origin + std::string(path);
  request.timeout = kAccountTimeout;
  return request;
}

// Overwrites a text that held a secret before its memory is given back.
void wipe(std::string& text) {
  // sodium_memzero is not optimised away, as a plain memset on a dying buffer can be. It has to
  // run before clear, which sets the size to zero and would leave nothing to overwrite.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

nlohmann::ordered_json public_account_json(const PublicAccount& account) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["username"] = account.username;
  out["remembered"] = account.remembered;
  return out;
}

bool token_valid(std::string_view token) {
  return validation::hash_valid(token);
}

Result<Account> login(const std::string& username, const std::string& password, bool remember) {
  if (!name_acceptable(username) || !password_acceptable(password)) return fail(kEnterCredentials);

  auto client = http::http();
  if (!client) return client.failure();

  // Plain json sorts its keys: "password", "remember_me", "username". Both texts are valid UTF-8
  // after the checks above, so dump cannot throw.
  nlohmann::json body = nlohmann::json::object();
  body["password"] = password;
  body["remember_me"] = remember;
  body["username"] = username;
  http::Request request = account_request(http::Method::Post, "/v1/login");
  request.json_body = body.dump();
  // get_ref reaches the string inside the JSON value, so the stored text itself is overwritten,
  // not a copy. This has to follow dump, or the request would carry an empty password.
  wipe(body["password"].get_ref<std::string&>());

  auto reply = client->send(request);
  // Done before the reply is looked at, so the serialised password is overwritten after a failed
  // send too.
  wipe(*request.json_body);
  if (!reply) return fail("Cannot reach the account service.");
  // With no known token, the reply has to bring its own or it is refused.
  return account_response(*reply, std::nullopt);
}

Result<Account> resume(const std::string& token) {
  if (!token_valid(token)) return fail("Saved sign-in is invalid.");

  auto client = http::http();
  if (!client) return client.failure();

  http::Request request = account_request(http::Method::Get, "/v1/me");
  request.bearer_token = token;
  auto reply = client->send(request);
  if (!reply) return fail("Cannot verify your saved sign-in. It is kept for retry.");
  return account_response(*reply, token);
}

Result<Account> account_response(http::Reply& reply, const std::optional<std::string>& known_token) {
  if (reply.status == 401 || reply.status == 403) {
    return fail("Your sign-in expired or the pilot name/password is incorrect.");
  }
  if (reply.status == 429) return fail("Too many attempts. Please wait before trying again.");
  if (reply.status != 200) return fail("Account service unavailable. Please retry.");

  // One byte above the cap tells a full body from an oversized one: 32768 bytes pass, 32769 are
  // refused below.
  auto body = reply.read_up_to(response_limit + 1);
  if (!body) return fail(std::string(validation::file_access_message));
  if (body->size() > response_limit) return fail(kInvalidResponse);
  const std::optional<nlohmann::json> value = storage::parse_whole(*body);
  if (!value) return fail(kInvalidResponse);
  return parse_account(*value, known_token);
}

// Expects {"token":…,"account":{"username":…}} and ignores other keys. The token key is needed
// only when no known token is given. The legacy session reader in credentials uses this form too,
// so a change here affects both.
Result<Account> parse_account(const nlohmann::json& value, const std::optional<std::string>& known_token) {
  if (!value.is_object()) return fail(kInvalidResponse);

  std::string token;
  if (known_token) {
    token = *known_token;  // the presented token stands, whatever the reply says
  } else {
    auto found = value.find("token");
    if (found == value.end() || !found->is_string()) return fail(kInvalidResponse);
    token = found->get<std::string>();
  }
  if (!token_valid(token)) return fail(kInvalidResponse);

  auto account = value.find("account");
  if (account == value.end() || !account->is_object()) return fail(kInvalidResponse);
  auto name = account->find("username");
  if (name == account->end() || !name->is_string()) return fail(kInvalidResponse);
  const auto& username = name->get_ref<const std::string&>();
  // 32 characters of at most 4 bytes fit in 128, so the byte cap only spares decoding names that
  // are too long anyway.
  if (username.size() > kMaxNameBytes || !name_acceptable(username)) return fail(kInvalidResponse);

  // username refers into the JSON value and is copied here, so the account outlives that value.
  return Account{std::move(token), username};
}

}  // namespace account
