/*
 * Drives account::login, account::resume and account::parse_account against a fake service host
 * and checks two sides of each call: the account or error sentence that comes back, and the
 * requests the host recorded. A fixture test first routes a canned reply for /v1/login or /v1/me,
 * then makes the call, so the route has to be in place beforehand. use_for_process has to run
 * before a call as well; the fixture does it in SetUp, while the reach tests build their own host
 * because they stop it or give it another identity. The last two tests need no host and check only
 * how account JSON is read and written.
 */
#include "account.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_service.hpp"

namespace {

// Errors are compared as whole sentences, so a change of wording in the account code must be
// repeated here.
constexpr const char* kEnter = "Enter your pilot name and password.";
constexpr const char* kInvalid = "Invalid account response.";
constexpr const char* kExpired = "Your sign-in expired or the pilot name/password is incorrect.";
constexpr const char* kTooMany = "Too many attempts. Please wait before trying again.";
constexpr const char* kUnavailable = "Account service unavailable. Please retry.";
constexpr const char* kFileAccess =
    "Could not access launcher files. Check permissions and available disk space.";
constexpr const char* kSavedInvalid = "Saved sign-in is invalid.";

// A token is 64 lower-case hexadecimal digits. The second token differs from the first, so a test
// can tell which of two possible sources a result's token came from.
const std::string kToken(64, 'c');
const std::string kOtherToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The members "id" and "extra" are ones no test reads back; a reply that is accepted with them
// shows that additional members do no harm.
std::string reply_body(const std::string& token, const std::string& username) {
  nlohmann::json body = {
      {"token", token}, {"account", {{"username", username}, {"id", 17}}}, {"extra", true}};
  return body.dump();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own host, no routes
// and an empty request record.
class AccountService : public ::testing::Test {
 protected:
  void SetUp() override { host.use_for_process(); }
  void answer_login(fake::Reply reply) { host.route("POST", "/v1/login", std::move(reply)); }
  void answer_me(fake::Reply reply) { host.route("GET", "/v1/me", std::move(reply)); }

  fake::ServiceHost host;
};

// The route would accept a sign-in, so an error here can only come from the checks made before
// sending; the empty request record at the end confirms it.
TEST_F(AccountService, BadSignInTextsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  // Names are counted untrimmed: 32 letters and a space make 33 characters. Passwords have a byte
  // limit and a character limit: 129 two-byte characters are only 258 bytes, so that row can fail
  // on the character count alone. The byte 0xFF cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"blank name", "   ", "secret"},
      {"empty name", "", "secret"},
      {"ideographic space only", "\u3000\t", "secret"},
      {"33 characters", std::string(33, 'n'), "secret"},
      {"32 letters and a space", std::string(32, 'n') + " ", "secret"},
      {"empty password", "Ace", ""},
      {"513 bytes", "Ace", std::string(513, 'p')},
      {"129 characters", "Ace", std::string(129, 'p')},
      {"129 two-byte characters", "Ace", repeat("\u00e9", 129)},
      {"not UTF-8", "Ace", "pass\xFFword"},
  };
  answer_login({.body = reply_body(kToken, "Ace")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account::login(c.username, c.password, true).error(), kEnter);
  }
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(AccountService, LoginSendsTheExactBody) {
  answer_login({.body = reply_body(kToken, " Ace ")});
  auto signed_in = account::login(" Ace ", "p\"w\\\u00e9", false);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  EXPECT_EQ(*signed_in, (account::Account{kToken, " Ace "}));
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/login");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");
  EXPECT_FALSE(requests[0].has_header("authorization"));
  // The keys stand in alphabetical order, as nlohmann::json sorts them. The quote and the
  // backslash are escaped, the accented letter goes out as plain UTF-8, and the spaces around the
  // name are kept.
  EXPECT_EQ(requests[0].body,
            "{\"password\":\"p\\\"w\\\\\u00e9\",\"remember_me\":false,\"username\":\" Ace \"}");
}

// The accepting side of the limits that the refusal table crosses: 129 characters or 513 bytes are
// refused there, and this password sits on both limits at once.
TEST_F(AccountService, LoginAcceptsTextsAtTheirLimits) {
  answer_login({.body = reply_body(kToken, "Ace")});
  const std::string spaced_name = std::string(" ").append(30, 'n') + " ";  // 32 characters with the spaces
  const std::string wide_password = repeat("\U0001F680", 128);             // 128 characters, 512 bytes
  auto signed_in = account::login(spaced_name, wide_password, true);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error();
  ASSERT_EQ(host.requests().size(), 1u);
  const auto body = nlohmann::json::parse(host.requests()[0].body);
  EXPECT_EQ(body["username"], spaced_name);
  EXPECT_EQ(body["password"], wide_password);
  EXPECT_EQ(body["remember_me"], true);
}

TEST_F(AccountService, LoginReplyRules) {
  struct Case {
    const char* name;
    fake::Reply reply;
    // Set when the reply must be accepted; the error text of such a row is not looked at.
    std::optional<account::Account> account;
    const char* error;
  };
  const std::string valid = reply_body(kToken, "Ace");
  // JSON allows white space after the value, so padding changes the size and nothing else. At
  // 32768 bytes the reply is still read; one more space makes 32769 and it is refused.
  std::string padded_32768 = valid;
  padded_32768.resize(32768, ' ');
  // Only status 200 leads to the body being used: 201 and 401 carry a valid body and still fail.
  // The NUL rows give std::string an explicit length, since a plain literal would end at the NUL
  // and the junk behind it would be lost. A body that breaks off has the file-access sentence, not
  // the one for an unavailable service.
  const std::vector<Case> cases = {
      {"valid", {.body = valid}, account::Account{kToken, "Ace"}, ""},
      {"32 characters",
       {.body = reply_body(kToken, repeat("\u00e9", 32))},
       account::Account{kToken, repeat("\u00e9", 32)},
       ""},
      {"exactly the limit", {.body = padded_32768}, account::Account{kToken, "Ace"}, ""},
      {"limit plus one", {.body = padded_32768 + " "}, std::nullopt, kInvalid},
      {"upper-case token", {.body = reply_body(std::string(64, 'C'), "Ace")}, std::nullopt, kInvalid},
      {"short token", {.body = reply_body(std::string(63, 'c'), "Ace")}, std::nullopt, kInvalid},
      {"33 characters", {.body = reply_body(kToken, std::string(33, 'n'))}, std::nullopt, kInvalid},
      {"blank name", {.body = reply_body(kToken, "   ")}, std::nullopt, kInvalid},
      {"no account", {.body = R"({"token":")" + kToken + R"("})"}, std::nullopt, kInvalid},
      {"name not text",
       {.body = R"({"token":")" + kToken + R"(","account":{"username":5}})"},
       std::nullopt,
       kInvalid},
      {"not JSON", {.body = "<html>"}, std::nullopt, kInvalid},
      {"array", {.body = "[]"}, std::nullopt, kInvalid},
      {"byte-order mark", {.body = "\xEF\xBB\xBF" + valid}, std::nullopt, kInvalid},
      {"NUL byte after the object", {.body = valid + std::string("\0junk", 5)}, std::nullopt, kInvalid},
      {"201", {.status = 201, .body = valid}, std::nullopt, kUnavailable},
      {"204", {.status = 204}, std::nullopt, kUnavailable},
      {"302", {.status = 302, .headers = {{"Location", "/v1/elsewhere"}}}, std::nullopt, kUnavailable},
      {"401", {.status = 401, .body = valid}, std::nullopt, kExpired},
      {"403", {.status = 403}, std::nullopt, kExpired},
      {"429", {.status = 429}, std::nullopt, kTooMany},
      {"500", {.status = 500}, std::nullopt, kUnavailable},
      {"body cut short", {.stream_bytes = 5000, .cut_after = 100}, std::nullopt, kFileAccess},
  };
  // The target of the 302 row answers with a valid account, so following the redirect would turn
  // that row into a successful sign-in. The check after the loop shows that it was not even asked
  // for.
  host.route("POST", "/v1/elsewhere", fake::Reply{.body = valid});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_login(c.reply);
    auto signed_in = account::login("Ace", "secret", true);
    if (c.account) {
      ASSERT_TRUE(signed_in.ok()) << signed_in.error();
      EXPECT_EQ(*signed_in, *c.account);
    } else {
      ASSERT_FALSE(signed_in.ok());
      EXPECT_EQ(signed_in.error(), c.error);
    }
  }
  EXPECT_TRUE(host.requests_to("/v1/elsewhere").empty());
}

TEST_F(AccountService, MalformedTokensNeverReachAHeader) {
  answer_me({.body = reply_body(kToken, "Ace")});
  // The first three have the wrong length. The last three are 64 characters long, so only a check
  // of each character can refuse them; a newline let through would end the header line early.
  const std::vector<std::string> tokens = {"",
                                           std::string(63, 'a'),
                                           std::string(65, 'a'),
                                           std::string(63, 'a') + "A",
                                           std::string(63, 'a') + "g",
                                           std::string(63, 'a') + "\n"};
  for (const auto& token : tokens) EXPECT_EQ(account::resume(token).error(), kSavedInvalid) << token;
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(AccountService, ResumePresentsTheTokenAndKeepsIt) {
  // The reply names another token on purpose: the result must hold the token that was presented,
  // not the one sent back.
  answer_me({.body = reply_body(kOtherToken, "Ace")});
  auto resumed = account::resume(kToken);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(*resumed, (account::Account{kToken, "Ace"}));
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/me");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(requests[0].header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(AccountService, ResumeReplyRules) {
  struct Case {
    const char* name;
    fake::Reply reply;
    const char* error;  // empty: resumed as the presented token and "Ace"
  };
  // The token member is not consulted when resuming, so a missing one and the number 7 both pass.
  // The body must still be an object with a name in it.
  const std::vector<Case> cases = {
      {"no token member", {.body = R"({"account":{"username":"Ace"}})"}, ""},
      {"bad token member", {.body = R"({"token":7,"account":{"username":"Ace"}})"}, ""},
      {"array", {.body = "[1]"}, kInvalid},
      {"number", {.body = "5"}, kInvalid},
      {"null", {.body = "null"}, kInvalid},
      {"text", {.body = R"("Ace")"}, kInvalid},
      {"no name", {.body = R"({"account":{}})"}, kInvalid},
      {"NUL byte after the object",
       {.body = R"({"account":{"username":"Ace"}})" + std::string("\0]", 2)},
       kInvalid},
      {"401", {.status = 401}, kExpired},
      {"429", {.status = 429}, kTooMany},
      {"301", {.status = 301, .headers = {{"Location", "/v1/login"}}}, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_me(c.reply);
    auto resumed = account::resume(kToken);
    if (*c.error == '\0') {
      ASSERT_TRUE(resumed.ok()) << resumed.error();
      EXPECT_EQ(*resumed, (account::Account{kToken, "Ace"}));
    } else {
      EXPECT_EQ(resumed.error(), c.error);
    }
  }
}

TEST(AccountServiceReach, UnreachableServiceHasItsOwnSentencePerCall) {
  fake::ServiceHost host;
  host.use_for_process();
  // Stopped only after it was made the process's service, so both calls still aim at this host and
  // find nobody there.
  host.stop();
  EXPECT_EQ(account::login("Ace", "secret", true).error(), "Cannot reach the account service.");
  EXPECT_EQ(account::resume(kToken).error(), "Cannot verify your saved sign-in. It is kept for retry.");
}

TEST_F(AccountService, SilentServiceIsGivenUpAfterTheAccountTimeOut) {
  // The reply is valid but comes after 40 seconds; a time-out longer than that would let the
  // sign-in succeed and fail the test.
  answer_login({.body = reply_body(kToken, "Ace"), .delay = std::chrono::seconds(40)});
  EXPECT_EQ(account::login("Ace", "secret", true).error(), "Cannot reach the account service.");
}

// This host would accept the sign-in, but its certificate does not lead to a root the client
// accepts. The handshake fails before any HTTP is sent, so the host records no request and has not
// seen the name or password.
TEST(AccountServiceReach, ServerOutsideTheTrustedRootsIsNotSentTheSecrets) {
  fake::ServiceHost impostor(fake::unrelated_identity());
  impostor.use_for_process();
  impostor.route("POST", "/v1/login", fake::Reply{.body = reply_body(kToken, "Ace")});
  EXPECT_EQ(account::login("Ace", "secret", true).error(), "Cannot reach the account service.");
  EXPECT_TRUE(impostor.requests().empty());
}

// With a known token the reply must still be an object, so an array is refused. Without one, the
// token is taken from the reply itself.
TEST(ParseAccount, KnownTokenNeedsAnObject) {
  EXPECT_EQ(account::parse_account(nlohmann::json::array(), kToken).error(), kInvalid);
  auto parsed = account::parse_account(nlohmann::json::parse(reply_body(kOtherToken, "Ace")), std::nullopt);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->token, kOtherToken);
}

// "username" comes before "remembered", which is not alphabetical; a plain nlohmann::json object
// would put them the other way round.
TEST(PublicAccount, WrittenWithItsKeyOrder) {
  EXPECT_EQ(account::public_account_json({"Ace \"One\"", true}).dump(),
            R"({"username":"Ace \"One\"","remembered":true})");
}

}  // namespace
