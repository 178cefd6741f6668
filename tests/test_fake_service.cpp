// The fake service host itself: it must answer over TLS with the test identity, replay routes as
// described, and record what it was sent. Checked with the curl command-line client, which trusts
// only the test CA here.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "run_program.hpp"

namespace {

// Requests `/v1/health` from the host and gives curl's output. `--cacert` makes the test CA the
// one trusted here, and `-s` keeps the progress meter away. The extra arguments go before the URL.
std::string curl(const fake::ServiceHost& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-s", "--cacert", QV_TEST_PKI_DIR "/ca.pem"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(host.origin() + "/v1/health");
  return run_program::run(argv).output;
}

TEST(FakeServiceHost, AnswersARouteAndRecordsTheRequest) {
  fake::ServiceHost host;
  host.route("GET", "/v1/health", fake::Reply{.body = R"({"ok":true})"});
  EXPECT_EQ(curl(host, {"-H", "Authorization: Bearer abc"}), R"({"ok":true})");
  auto seen = host.requests_to("/v1/health");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Sent as `Authorization` but looked up in lower case, so the spelling of the sender must not
  // matter.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
}

TEST(FakeServiceHost, UnknownPathsAnswerNotFound) {
  fake::ServiceHost host;
  // The body is dropped and `-w` prints the status, so the output is just the three digits. The
  // request is recorded even though no route matched.
  EXPECT_EQ(curl(host, {"-o", "/dev/null", "-w", "%{http_code}"}), "404");
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(FakeServiceHost, StreamsAndCutsLongBodies) {
  fake::ServiceHost host;
  // The reply is described as 1048576 bytes but cut after 1000, so curl must end up with a shorter
  // body that still starts correctly.
  host.route("GET", "/v1/health", fake::Reply{.stream_bytes = 1 << 20, .cut_after = 1000});
  std::string body = curl(host, {});
  EXPECT_LT(body.size(), 1u << 20);
  EXPECT_EQ(body.substr(0, 3), "abc");
}

TEST(FakeServiceHost, AnUnrelatedIdentityIsNotTrustedByTheTestCa) {
  fake::ServiceHost host(fake::unrelated_identity());
  // curl prints 000 when it received no HTTP response at all: the certificate is refused before a
  // request is sent.
  EXPECT_EQ(curl(host, {"-o", "/dev/null", "-w", "%{http_code}"}), "000");
}

// A held port refuses connections and no other socket can take it, until a host of this process
// listens there.
TEST(HeldPort, RefusesConnectionsUntilAHostOfThisProcessListensThere) {
  const fake::HeldPort held;
  // Gives 0 for a connection, otherwise the error number, so a refusal can be told from other
  // failures.
  const auto connects = [&held] {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(held.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Saved before `close`, which may overwrite `errno`.
    const int error = errno;
    ::close(socket_fd);
    return connected ? 0 : error;
  };
  EXPECT_EQ(connects(), ECONNREFUSED);
  {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Even with address reuse asked for, which can let two sockets share a port while neither
    // listens, the bind must fail.
    const int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(held.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "another socket took the held port";
    ::close(other);
  }
  // `held` is still alive here: the host takes over the port while it is being held, so the same
  // origin goes from refusing to answering.
  fake::ServiceHost host(fake::test_identity(), held.port());
  EXPECT_EQ(host.origin(), held.origin());
  EXPECT_EQ(connects(), 0);
}

}  // namespace
