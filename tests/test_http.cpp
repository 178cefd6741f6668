// The blocking HTTPS client against the fake service host over real TLS on loopback.

#include "http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "run_program.hpp"

namespace {

using namespace std::chrono_literals;

// Checks an HTTPS client by registering canned replies on a local host, sending requests to it and
// comparing both the reply and what the host recorded. Each test gets its own host from the
// fixture, whose set-up points the process at it and whose tear-down resets the time-outs a test
// may have shortened. Tests that need a reply head go through the fixture's send; those that
// expect sending to fail, or that run on threads, call the client directly. The helpers ahead of
// the fixture make peers the host does not offer: a certificate for the wrong name, a closed port
// and a socket that never answers.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A server identity signed by the trusted test CA but issued for another host name.
fake::Identity identity_for_other_host(const std::filesystem::path& folder) {
  const std::filesystem::path pki(QV_TEST_PKI_DIR);
  std::filesystem::create_directories(folder);
  const auto key = folder / "elsewhere.key", request = folder / "elsewhere.csr";
  const auto extensions = folder / "elsewhere.ext", certificate = folder / "elsewhere.pem";
  // The name sits in subjectAltName, where TLS clients look for it, and serverAuth keeps the
  // certificate fit for a server, so the host name is the one thing wrong with it.
  std::ofstream(extensions) << "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n";
  const std::string ca = (pki / "ca.pem").string(), ca_key = (pki / "ca.key").string();
  // Order matters: the first command writes the key and the request, and the second signs that
  // request with the test CA. The extensions are passed again by file because signing does not
  // take them from the request by itself.
  const std::vector<std::vector<std::string>> commands{
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=elsewhere.invalid",
       "-keyout", key.string(), "-out", request.string()},
      {"openssl", "x509", "-req", "-in", request.string(), "-CA", ca, "-CAkey", ca_key, "-set_serial", "4242",
       "-days", "2", "-sha256", "-extfile", extensions.string(), "-out", certificate.string()}};
  for (const auto& command : commands) {
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and would not compile
    // in a function that returns one.
    EXPECT_EQ(run_program::run(command, run_program::Errors::discarded).exit_code, 0)
        << run_program::describe(command);
  }
  return {certificate, key};
}

// A TCP socket bound to a free loopback port.
struct LoopbackSocket {
  // Nothing closes this automatically; whoever calls bind_loopback must close it.
  int fd = -1;
  int port = 0;
};

LoopbackSocket bind_loopback() {
  LoopbackSocket bound{::socket(AF_INET, SOCK_STREAM, 0), 0};
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes the
  // chosen number back into the same structure, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(bound.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(bound.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  bound.port = ntohs(address.sin_port);
  return bound;
}

// A loopback port that nothing listens on: bound once to learn a free number, then released.
int unused_port() {
  const LoopbackSocket bound = bind_loopback();
  ::close(bound.fd);
  return bound.port;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { host.use_for_process(); }
  void TearDown() override { http::replace_timeouts_for_tests({}); }

  std::string url(const std::string& path) const { return host.origin() + path; }

  // Sends and insists on a reply head.
  http::Reply send(const http::Request& request) {
    auto client = http::http();
    EXPECT_TRUE(client.ok()) << client.error();
    auto reply = client->send(request);
    EXPECT_TRUE(reply.ok()) << reply.error();
    // The client is local and ends here, so callers read the body from a reply that has outlived
    // its client.
    return std::move(reply.value());
  }

  // GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
  // over from one test to the next.
  fake::ServiceHost host;
};

TEST_F(HttpClient, GetGivesStatusAndHeadersBeforeTheBody) {
  host.route("GET", "/ryvo/v1/health",
             fake::Reply{.status = 200, .body = R"({"ok":true})", .headers = {{"X-Realm", "ryvo"}}});

  http::Reply reply = send({.url = url("/ryvo/v1/health")});

  EXPECT_EQ(reply.status, 200);
  // Asked for in lower case although the route says "X-Realm": header lookup must ignore case.
  EXPECT_EQ(reply.header("x-realm"), "ryvo");
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_FALSE(reply.header("X-Missing").has_value());
  auto body = reply.read_up_to(1000);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, R"({"ok":true})");
  // Reading past the end is a success with an empty string, not an error, so callers can use
  // emptiness as the end mark.
  auto after_end = reply.read_up_to(10);
  ASSERT_TRUE(after_end.ok());
  EXPECT_EQ(*after_end, "");
}

TEST_F(HttpClient, RequestsCarryUserAgentBearerAndJsonBody) {
  host.route("POST", "/v1/login", fake::Reply{.status = 200, .body = "{}"});
  host.route("GET", "/v1/me", fake::Reply{.status = 200, .body = "{}"});
  // The spaces around the name are deliberate: the body must arrive byte for byte, neither trimmed
  // nor rewritten.
  const std::string body = R"({"password":"pw","remember_me":true,"username":" pilot "})";

  EXPECT_EQ(send({.method = http::Method::Post, .url = url("/v1/login"), .json_body = body}).status, 200);
  EXPECT_EQ(send({.url = url("/v1/me"), .bearer_token = std::string(64, 'a')}).status, 200);

  // The two sends ran one after the other, so index 0 is the login and index 1 the GET.
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_EQ(request.header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + std::string(64, 'a'));
  EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(HttpClient, RedirectIsHandedBackNotFollowed) {
  host.route("GET", "/elsewhere", fake::Reply{.status = 200, .body = "moved here"});
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    host.route("GET", "/ryvo/releases/current.json",
               fake::Reply{.status = status, .headers = {{"Location", url("/elsewhere")}}});

    http::Reply reply = send({.url = url("/ryvo/releases/current.json")});

    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.header("Location"), url("/elsewhere"));
  }
  // The target has a working route on the same host, so a client that followed any of the four
  // redirects would have left a request here.
  EXPECT_TRUE(host.requests_to("/elsewhere").empty());
}

TEST_F(HttpClient, EmptyReplyEndsAtOnce) {
  host.route("GET", "/ryvo/v1/health", fake::Reply{.status = 204, .content_type = ""});
  http::Reply reply = send({.url = url("/ryvo/v1/health")});
  EXPECT_EQ(reply.status, 204);
  auto body = reply.read_up_to(4097);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "");
}

TEST_F(HttpClient, SendFailsWithoutATrustedMatchingHttpsServer) {
  fake::ServiceHost untrusted(fake::unrelated_identity());
  fake::ServiceHost misnamed(identity_for_other_host(std::filesystem::path(QV_BINARY_DIR) / "test-http-pki"));
  // A copy in which only the roots differ: the server and its name stay right, so the refusal can
  // come only from the missing issuer.
  config::Settings other_roots = host.settings();
  other_roots.tls_roots_pem = read_text(std::filesystem::path(QV_TEST_PKI_DIR) / "other-ca.pem");
  const int closed_port = unused_port();
  std::string plain_http = host.origin();
  plain_http.replace(0, 5, "http");

  struct Case {
    const char* name;
    config::Settings settings;
    std::string url;
    const fake::ServiceHost* server;  // must see no request at all
  };
  const std::vector<Case> cases = {
      {"certificate from an unknown issuer", untrusted.settings(), untrusted.origin() + "/v1/me", &untrusted},
      {"certificate for another host name", misnamed.settings(), misnamed.origin() + "/v1/me", &misnamed},
      {"issuer outside the built-in roots", other_roots, host.origin() + "/v1/me", &host},
      {"plain http address", host.settings(), plain_http + "/v1/me", &host},
      {"nothing listening", host.settings(), "https://127.0.0.1:" + std::to_string(closed_port) + "/",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before the client is made, so the client works with this case's settings. The last
    // case's settings stay in force until the next set-up points the process at another host.
    config::replace_settings_for_tests(c.settings);
    auto client = http::http();
    ASSERT_TRUE(client.ok()) << client.error();

    auto reply = client->send({.url = c.url});

    EXPECT_FALSE(reply.ok());
    EXPECT_FALSE(reply.error().empty());
    if (c.server != nullptr) {
      EXPECT_TRUE(c.server->requests().empty());
    }
  }
}

TEST_F(HttpClient, BodyOverItsCapIsNotReadFurther) {
  // This is 1 GiB, sixteen times the 64 MiB bound checked at the end, so a client that drained the
  // body would fail the test.
  constexpr std::uint64_t kEndless = 1ull << 30;  // far more than any buffer between the two ends
  host.route("GET", "/ryvo/v1/health", fake::Reply{.stream_bytes = kEndless});

  {
    http::Reply reply = send({.url = url("/ryvo/v1/health")});
    EXPECT_EQ(reply.status, 200);
    // A body longer than the cap is no error: the read succeeds with exactly 4097 bytes.
    auto body = reply.read_up_to(4097);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body->size(), 4097u);
    EXPECT_EQ(body->substr(0, 3), "abc");
  }  // dropping the reply closes the connection
  host.stop();

  // Only what fits in the socket buffers was ever sent: the client took no more.
  EXPECT_LT(host.streamed_bytes(), 64ull << 20);
}

TEST_F(HttpClient, PulledReadsHandOutTheBodyInOrder) {
  constexpr std::uint64_t kSize = 300'000;
  host.route("GET", "/ryvo/releases/1/file", fake::Reply{.stream_bytes = kSize});
  http::Reply reply = send({.url = url("/ryvo/releases/1/file")});

  std::string body;
  std::vector<char> buffer(7000);  // deliberately not a multiple of the transfer's own chunks
  for (;;) {
    auto count = reply.read(buffer);
    ASSERT_TRUE(count.ok()) << count.error();
    // A count of zero means the end of the body, which is why failure is ruled out first.
    if (*count == 0) break;
    ASSERT_LE(*count, buffer.size());
    // Only the first *count bytes are new; the rest of the buffer may still hold an earlier read.
    body.append(buffer.data(), *count);
  }
  ASSERT_EQ(body.size(), kSize);
  // Byte i of the stream is the letter 'a' + i % 26. A step of 4999 moves 7 letters on (4999 = 192
  // * 26 + 7), so byte 4999 must be 'h', and the 61 samples touch every letter.
  for (std::size_t i = 0; i < kSize; i += 4999) ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
}

TEST_F(HttpClient, BrokenConnectionMidBodyIsAReadFailure) {
  host.route("GET", "/ryvo/releases/1/file", fake::Reply{.stream_bytes = 1'000'000, .cut_after = 100'000});
  http::Reply reply = send({.url = url("/ryvo/releases/1/file")});
  EXPECT_EQ(reply.status, 200);
  // The cap is twice the announced size, so it cannot end the read. The 100,000 bytes that did
  // arrive must not pass for a complete body.
  EXPECT_FALSE(reply.read_up_to(2'000'000).ok());
}

TEST_F(HttpClient, RequestTimeOutCutsOffASilentServer) {
  host.route("GET", "/ryvo/v1/health", fake::Reply{.body = "{}", .delay = 60s});
  auto client = http::http();
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client->send({.url = url("/ryvo/v1/health"), .timeout = 300ms}).ok());
}

TEST_F(HttpClient, RequestTimeOutBoundsTheWholeBody) {
  // Every chunk comes well within the default wait, but all of them take longer than the request allows.
  host.route("GET", "/ryvo/releases/current.json",
             fake::Reply{.stream_bytes = 8 * 65536, .chunk_pause = 150ms});
  // The head arrives in time, so sending succeeds, yet the 500 ms keep running into the body. With
  // eight chunks, seven pauses alone take 1050 ms.
  http::Reply reply = send({.url = url("/ryvo/releases/current.json"), .timeout = 500ms});
  EXPECT_EQ(reply.status, 200);
  // The cap of 1,048,576 bytes is above the 524,288 sent, so only the time-out can stop this read.
  EXPECT_FALSE(reply.read_up_to(1 << 20).ok());
}

TEST_F(HttpClient, DefaultTimeOutBoundsTheHeadAndEachRead) {
  // Chosen between the pauses used below: longer than the steady body's 150 ms, far shorter than
  // the 60 s of the silent and stalled routes.
  http::replace_timeouts_for_tests({.idle_default = 400ms});

  host.route("GET", "/silent", fake::Reply{.body = "{}", .delay = 60s});
  auto client = http::http();
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(client->send({.url = url("/silent")}).ok());

  host.route("GET", "/stalled", fake::Reply{.stream_bytes = 4 * 65536, .chunk_pause = 60s});
  http::Reply stalled = send({.url = url("/stalled")});
  EXPECT_FALSE(stalled.read_up_to(4 * 65536).ok());

  // A slow body that keeps arriving within the wait is read to its end: the wait is per read.
  host.route("GET", "/steady", fake::Reply{.stream_bytes = 6 * 65536, .chunk_pause = 150ms});
  // Five pauses of 150 ms make 750 ms, beyond the 400 ms wait, so this would fail if the wait
  // covered the whole body.
  http::Reply steady = send({.url = url("/steady")});
  auto body = steady.read_up_to(1 << 20);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->size(), 6u * 65536);
}

TEST_F(HttpClient, ConnectTimeOutAppliesWhateverTheRequestAllows) {
  // A socket that listens but never accepts: the TCP handshake completes in the kernel, the TLS
  // handshake never does.
  const LoopbackSocket listener = bind_loopback();
  // The backlog holds connections that are never accepted, with room for both attempts of the
  // loop.
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  const std::string mute = "https://127.0.0.1:" + std::to_string(listener.port) + "/v1/me";
  http::replace_timeouts_for_tests({.connect = 300ms});

  // Without a request time-out and with one of 60 s, the result must be the same, since the
  // connect bound is the shortest.
  for (const auto& timeout : std::vector<std::optional<std::chrono::milliseconds>>{std::nullopt, 60s}) {
    SCOPED_TRACE(timeout ? "with a request time-out" : "without one");
    auto client = http::http();
    ASSERT_TRUE(client.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->send({.url = mute, .timeout = timeout}).ok());
    // Cut off by the connect bound, not by the request's own or the default wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  ::close(listener.fd);
}

TEST_F(HttpClient, ClientsWorkSideBySideOnThreads) {
  host.route("GET", "/ryvo/v1/health", fake::Reply{.stream_bytes = 200'000});
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Capturing by reference is sound because every thread is joined before these locals go; the
    // counter is atomic as all six threads may raise it.
    threads.emplace_back([&] {
      auto client = http::http();
      if (!client) return;
      // The time-out also bounds the join below, so a stuck transfer ends as a missing count
      // instead of hanging the test.
      auto reply = client->send({.url = url("/ryvo/v1/health"), .timeout = 20s});
      if (!reply || reply->status != 200) return;
      auto body = reply->read_up_to(1'000'000);
      if (body && body->size() == 200'000) ++complete;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(complete.load(), 6);
}

}  // namespace
