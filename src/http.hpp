#pragma once
// The launcher's one blocking HTTPS client. Every request of the launcher's own code is built by
// `http::http()`: HTTPS only, verified against the compiled-in roots (never the system store),
// redirects handed back instead of followed, a 10 s connect time-out and the launcher's user agent.
// A client is built per call and shares nothing with any other client.
//
// Use:
//   auto client = http::http();                 // "Cannot initialize secure networking."
//   if (!client) return client.failure();
//   auto reply = client->send({.url = address}); // fails when no reply head arrived
//   if (!reply) return fail("...");             // the caller's own sentence for "not sent"
//   if (reply->status != 200) return fail("..."); // status and headers known, no body read yet
//   auto body = reply->read_up_to(limit + 1);    // or pull with reply->read(buffer)
//
// A failed send and a failed body read are reported through different calls, so each caller maps
// them to its own sentence; the texts given here are only fallbacks.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace http {

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;  // a full https address
  // Bounds the whole exchange, connecting included, up to the last body byte. Without one the
  // client waits at most the default time-out for the reply head and for each further body read.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> bearer_token;  // sent as "Authorization: Bearer <token>"
  std::optional<std::string> json_body;     // sent with "Content-Type: application/json"
};

struct Transfer;  // the libcurl state of one exchange (http.cpp)

// A reply whose head has arrived. The body is read on demand; nothing past what the caller asks
// for is taken from the connection, which closes when the reply is dropped.
class Reply {
 public:
  explicit Reply(std::unique_ptr<Transfer> transfer);
  ~Reply();
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;

  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;

  // Reads up to buffer.size() bytes of the body; 0 means the body has ended. Fails when the
  // connection breaks or a time-out runs out while waiting for data.
  Result<std::size_t> read(std::span<char> buffer);

  // Reads until the body ends or `max_bytes` have been read, whichever comes first. A caller
  // enforcing a limit asks for limit + 1 bytes and refuses a result longer than the limit.
  Result<std::string> read_up_to(std::size_t max_bytes);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// A ready client with the launcher's fixed settings.
class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and waits for the reply head (status and headers). Fails when no connection,
  // TLS failure (an unknown issuer or a wrong host name included) or a time-out prevents it.
  Result<Reply> send(const Request& request);

 private:
  friend Result<Client> http();
  std::unique_ptr<Transfer> prepared_;  // the handles made when the client was built
};

// Builds a client; the only failure is "Cannot initialize secure networking.".
Result<Client> http();

// The client's fixed time-outs.
struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // to establish the connection, TLS included
  std::chrono::milliseconds idle_default{
      600'000};  // for the head and each body read without a request time-out
};

// The time-outs in force: the fixed values unless a test replaced them.
const Timeouts& timeouts();

// Test seam: replaces the time-outs for the whole process. Call before any client is built.
void replace_timeouts_for_tests(Timeouts replacement);

}  // namespace http
