#pragma once
// A fake launcher service host for tests: HTTPS on 127.0.0.1 (an ephemeral port) with the test
// certificate. Each route's reply is described by data; every request that reaches it is recorded,
// so a test can check what was sent, and that nothing was.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"

namespace fake {

// What a route answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the host stops)
  // Streamed bodies instead of `body`: `stream_bytes` bytes of a repeating pattern, or a file.
  std::uint64_t stream_bytes = 0;
  std::filesystem::path stream_file;
  // Streamed bodies only: announce the full length but close the connection after this many bytes.
  std::optional<std::uint64_t> cut_after;
  // Streamed bodies only: pause this long after each chunk (a slow server).
  std::chrono::milliseconds chunk_pause{0};
  // Streamed bodies only: send the body chunked, declaring no length.
  bool chunked = false;
  // Streamed bodies only: once `hold_after` bytes have gone out, `hold` runs (once) and the rest
  // of the body follows when it returns, so a test can keep a download in its middle.
  std::uint64_t hold_after = 0;
  std::function<void()> hold;
};

// One recorded request. Header names are lower-cased.
struct Request {
  std::string method;
  std::string path;
  std::string query;  // raw query string without "?", empty when none
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& lower_case_name) const;
  bool has_header(const std::string& lower_case_name) const;
};

using Handler = std::function<Reply(const Request&)>;

// The TLS identity the host presents; the default is the test server certificate.
struct Identity {
  std::filesystem::path certificate;
  std::filesystem::path private_key;
};
Identity test_identity();       // 127.0.0.1, signed by the test CA
Identity unrelated_identity();  // 127.0.0.1, signed by a CA nobody trusts
std::string test_ca_pem();      // the test CA's certificate as PEM text

class ServiceHost {
 public:
  // `port` 0 takes an ephemeral port; another listens on that fixed port of 127.0.0.1.
  explicit ServiceHost(Identity identity = test_identity(), int port = 0);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Sets (or replaces) what METHOD PATH answers. Paths match exactly, without the query.
  void route(const std::string& method, const std::string& path, Reply reply);
  void route(const std::string& method, const std::string& path, Handler handler);
  void remove_route(const std::string& method, const std::string& path);
  // Unknown routes answer 404 with an empty body (and are recorded too).

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  void clear_requests();
  // Body bytes the host managed to hand to the network for streamed replies, over all requests.
  std::uint64_t streamed_bytes() const;

  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"

  // The compiled-in settings with this host as service origin and the test CA as the only root.
  config::Settings settings() const;
  // Makes every launcher call in this process use this host (config::replace_settings_for_tests).
  void use_for_process() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A port of 127.0.0.1 bound by this process without listening: connections to it are refused,
// and no other process can take it while it is held (another user cannot bind it at all, and the
// system never hands a bound port to a bind to port 0). A ServiceHost of this process may listen
// on it later, sharing the port as the host's sockets allow (SO_REUSEPORT, same user), so the
// port never changes hands in between.
class HeldPort {
 public:
  HeldPort();  // throws std::runtime_error when no port can be bound
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The variable that hands the test tools (the headless driver, the test-configured launcher) the
// service origin of the test that runs them.
inline constexpr const char* service_origin_variable = "QUORVANTA_TEST_SERVICE_ORIGIN";

// One host for the whole test program, made on first use and never stopped: the launcher's settings
// are process-wide, and detached background work (health probes) may outlive a single test.
ServiceHost& process_host();

}  // namespace fake
