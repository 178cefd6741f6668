// The fake service host itself: it must answer over TLS with the test identity, replay routes as
// described, and record what it was sent. Checked with the curl command-line client, which trusts
// only the test CA here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service.hpp"
#include "run_program.hpp"

namespace {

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
  EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
}

TEST(FakeServiceHost, UnknownPathsAnswerNotFound) {
  fake::ServiceHost host;
  EXPECT_EQ(curl(host, {"-o", "/dev/null", "-w", "%{http_code}"}), "404");
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST(FakeServiceHost, StreamsAndCutsLongBodies) {
  fake::ServiceHost host;
  host.route("GET", "/v1/health", fake::Reply{.stream_bytes = 1 << 20, .cut_after = 1000});
  std::string body = curl(host, {});
  EXPECT_LT(body.size(), 1u << 20);
  EXPECT_EQ(body.substr(0, 3), "abc");
}

TEST(FakeServiceHost, AnUnrelatedIdentityIsNotTrustedByTheTestCa) {
  fake::ServiceHost host(fake::unrelated_identity());
  EXPECT_EQ(curl(host, {"-o", "/dev/null", "-w", "%{http_code}"}), "000");
}

}  // namespace
