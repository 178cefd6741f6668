// The self-update facility: versions, addresses, the update key, minisign signatures, the feed and
// package over real HTTPS from the fake service host, and the install over a copy of an
// executable in a scratch folder.

#include "self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "platform/self_update.hpp"
#include "scratch_dir.hpp"
#include "signer.hpp"
#include "update_feed.hpp"

namespace {

namespace updates = ::self_update;
using update_feed::bytes_of;

// These exact bytes are what a target file holds before an update, so comparing the file with them
// shows whether a download or a failed install touched it.
constexpr std::string_view kOldLauncher = "#!/bin/sh\necho 'the running launcher'\n";

// This system's entry key in the feed.
std::string this_system() {
  return std::string(platform::self_update::platform_key());
}

// Returns 0 when the file cannot be examined, so a missing file fails a comparison with 0755
// instead of going unnoticed.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky along with
  // the permissions: a regular file's 0100755 becomes 0755, while a stray special bit would still
  // show.
  return static_cast<unsigned>(status.st_mode & 07777);
}

TEST(SelfUpdateVersion, OrdersVersionsTheSemanticWay) {
  struct Case {
    std::string lower, higher;
  };
  // Numeric parts must compare as numbers: as text, "0.1.10" would sort before "0.1.9" and
  // "1.0.0-10" before "1.0.0-2". A pre-release sorts below its release, a longer identifier list
  // above its own prefix, and a numeric identifier below one with letters, which is why "rc.1" is
  // lower than "rc.1a".
  const Case cases[] = {
      {"0.1.27", "0.1.28"},
      {"0.1.27", "0.2.0"},
      {"0.9.9", "1.0.0"},
      {"0.1.9", "0.1.10"},
      {"1.0.0-beta", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-rc.1", "1.0.0-rc.1a"},
  };
  for (const auto& c : cases) {
    const auto lower = updates::parse_version(c.lower), higher = updates::parse_version(c.higher);
    // Stops the test before the dereferences below, which need both versions to have parsed.
    ASSERT_TRUE(lower && higher) << c.lower << ' ' << c.higher;
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    // Checking the reverse direction too catches a comparison that answers true for both orders.
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
  // A leading "v" and build metadata take no part in equality, although print_version keeps the
  // metadata, as the next test shows.
  EXPECT_EQ(*updates::parse_version("v0.1.27"), *updates::parse_version("0.1.27"));
  EXPECT_EQ(*updates::parse_version("0.1.27+build.5"), *updates::parse_version("0.1.27"));
}

TEST(SelfUpdateVersion, PrintsTheCanonicalTextAndRefusesMalformedVersions) {
  EXPECT_EQ(updates::print_version(*updates::parse_version("v0.1.28")), "0.1.28");
  EXPECT_EQ(updates::print_version(*updates::parse_version("1.2.3-rc.1+abc")), "1.2.3-rc.1+abc");
  // The texts cover too few or too many parts, leading zeros in the core and in a numeric
  // pre-release identifier, empty pre-release, build and middle parts, a sign, a letter in place
  // of a number, and blanks at either end, which are refused rather than trimmed.
  for (const char* text : {"", "0.1", "0.1.2.3", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3",
                           "1..3", " 1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(updates::parse_version(text)) << '"' << text << '"';
  }
}

TEST(SelfUpdateUrl, PrintsTheAddressAsItsParserDoes) {
  struct Case {
    std::string address, printed;
  };
  // Scheme and host are lowercased while the path keeps its case. Port 443 is dropped as the https
  // default, 8443 stays, and an empty path becomes "/".
  const Case cases[] = {
      {"https://launcher.quorvanta.net/a/b.bin", "https://launcher.quorvanta.net/a/b.bin"},
      {"HTTPS://Launcher.Quorvanta.NET/Pkg", "https://launcher.quorvanta.net/Pkg"},
      {"https://127.0.0.1:443/p", "https://127.0.0.1/p"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"},
  };
  for (const auto& c : cases) {
    const auto printed = updates::print_url(c.address);
    ASSERT_TRUE(printed) << c.address;
    EXPECT_EQ(*printed, c.printed);
  }
  for (const char* address :
       {"http://launcher.quorvanta.net/p", "ftp://h/p", "file:///bin/sh", "/relative", "", "https://"}) {
    EXPECT_FALSE(updates::print_url(address)) << address;
  }
}

TEST(SelfUpdateKey, ReadsTheKeyFileFormAndTheKeyLineAlone) {
  const auto keys = minisign_test::generate();
  const auto from_file = updates::parse_public_key(minisign_test::public_key_setting(keys));
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->key_id, keys.key_id);
  EXPECT_EQ(from_file->key, keys.public_key);
  // With 152 characters in the whole setting, the first 100 that the next test takes are certain
  // to be a truncated key.
  EXPECT_EQ(minisign_test::public_key_setting(keys).size(), 152u);

  const std::string file = minisign_test::public_key_file(keys);
  // Cuts out the key line alone. Starting after the first newline skips the comment line, and the
  // 2 in the length accounts for that newline and the one ending the file: for "c\nKEY\n", size 6
  // and newline at 1, it takes 6 - 1 - 2 = 3 characters from index 2, "KEY".
  const auto line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  const auto from_line = updates::parse_public_key(line);
  ASSERT_TRUE(from_line) << from_line.error();
  EXPECT_EQ(from_line->key, keys.public_key);
}

TEST(SelfUpdateKey, RefusesWhatIsNoMinisignPublicKey) {
  const auto keys = minisign_test::generate();
  // The inputs go from nothing at all, through text that is not Base64 and Base64 of something
  // unrelated, to a comment line followed by a key line that decodes to only three bytes, and a
  // real setting cut short.
  for (const std::string& text : {std::string(), std::string("not base64!"), minisign_test::base64("hello"),
                                  minisign_test::base64("untrusted comment: x\nAAAA\n"),
                                  minisign_test::public_key_setting(keys).substr(0, 100)}) {
    EXPECT_FALSE(updates::parse_public_key(text)) << text;
  }
}

class SelfUpdateSignature : public testing::Test {
 protected:
  minisign_test::KeyPair keys = minisign_test::generate();
  // Members are initialised in declaration order, so keys must stay declared above this one. The
  // dereference relies on the generated setting being parsable.
  updates::PublicKey key = *updates::parse_public_key(minisign_test::public_key_setting(keys));
  std::string package = std::string(update_feed::new_package);

  // Signs with the fixture's own key pair and returns the Base64 form that verify_signature takes.
  // The options let a case change one property of the signature and leave the rest valid.
  std::string sign(const std::string& data, minisign_test::SignOptions options) const {
    return minisign_test::base64(minisign_test::signature_file(keys, bytes_of(data), options));
  }
};

TEST_F(SelfUpdateSignature, AcceptsOnlyAPrehashedSignatureByTheKeyNamingTheVersion) {
  const auto other = minisign_test::generate();
  const std::string naming = update_feed::comment_naming("0.1.28");
  struct Case {
    std::string name;
    std::string signature;
    bool accepted;
  };
  // The key id and the signature itself are tested apart: one case has the right key under a
  // foreign id, the next a foreign key under the right id. The altered comment names the required
  // version, so a version check alone would let it through, and refusal has to come from the
  // comment being signed. "version:0.1.280" begins with the required text, so the version must
  // match as a whole field, not as a prefix. "Ed" is minisign's algorithm mark for signatures over
  // the unhashed file.
  const Case cases[] = {
      {"a good signature", sign(package, {.trusted_comment = naming}), true},
      {"the version among other fields", sign(package, {.trusted_comment = "file:x version:0.1.28 note"}),
       true},
      {"another package's signature", sign(package + "x", {.trusted_comment = naming}), false},
      {"another key id", sign(package, {.trusted_comment = naming, .key_id = other.key_id}), false},
      {"another key with this key's id",
       minisign_test::base64(minisign_test::signature_file(
           other, bytes_of(package), {.trusted_comment = naming, .key_id = keys.key_id})),
       false},
      {"an altered trusted comment",
       sign(package,
            {.trusted_comment = update_feed::comment_naming("0.1.99"), .altered_trusted_comment = naming}),
       false},
      {"a comment naming another version",
       sign(package, {.trusted_comment = update_feed::comment_naming("0.1.29")}), false},
      {"a comment naming a longer version", sign(package, {.trusted_comment = "version:0.1.280"}), false},
      {"a comment naming no version", sign(package, {.trusted_comment = "timestamp:1766300000"}), false},
      {"the legacy unhashed form", sign(package, {.trusted_comment = naming, .algorithm = "Ed"}), false},
      {"not Base64", std::string("#").append(sign(package, {.trusted_comment = naming})), false},
      {"not a signature file", minisign_test::base64("untrusted comment: x\n"), false},
  };
  for (const auto& c : cases) {
    // The package, key and required version stay the same for all cases, so a different outcome
    // can only come from the signature text.
    const auto verified = updates::verify_signature(bytes_of(package), c.signature, key, "0.1.28");
    EXPECT_EQ(verified.ok(), c.accepted) << c.name << ": " << verified.error();
  }
}

TEST_F(SelfUpdateSignature, NeedsNoVersionWhenNoneIsRequired) {
  // This is the same trusted comment that the test above sees refused when 0.1.28 is required.
  // With std::nullopt the signature alone decides.
  const auto signature = sign(package, {.trusted_comment = "timestamp:1766300000"});
  EXPECT_TRUE(updates::verify_signature(bytes_of(package), signature, key, std::nullopt).ok());
}

// The facility against the fake service host, installing over a copy of an executable.
class SelfUpdateService : public testing::Test {
 protected:
  // Runs after the members are built, so the host and publisher already exist. The launcher is put
  // in place with mode 0755 before the facility is registered with its path; the install test
  // later expects that same mode on the new file.
  void SetUp() override {
    scratch::write_file(target, kOldLauncher);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    config::replace_settings_for_tests(publisher.settings());
    updates::register_facility(target);
  }

  // Reads the settings in force at the time of the call, so a test that changes them must do so
  // first. A failure is recorded and an empty Updater returned, because the ASSERT macros cannot
  // be used in a function that returns a value.
  updates::Updater updater(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto built = updates::build_updater(timeout);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : updates::Updater{};
  }

  // The hold on the target's updates, which a download needs.
  platform::self_update::UpdateHold held(const updates::Updater& ready) {
    auto hold = updates::hold_target(ready);
    EXPECT_TRUE(hold) << hold.error();
    // The hold is moved out to the caller; on failure the caller gets a default one, with the
    // failure already recorded above.
    return hold ? std::move(*hold) : platform::self_update::UpdateHold();
  }

  // Checks the feed, expecting an offered update.
  updates::Update offered(const updates::Updater& ready) {
    auto checked = updates::check(ready);
    EXPECT_TRUE(checked) << checked.error();
    // The result has two layers: the outer one is empty when the check failed, the inner one when
    // the check worked but there is nothing newer. Both must hold a value before the double
    // dereference below.
    if (!checked || !*checked) {
      ADD_FAILURE() << "no update was offered";
      return {};
    }
    return **checked;
  }

  // The order of these members matters: target is built from dir, and publisher from host.
  // Destruction runs in reverse, so the publisher goes before the host it was given.
  scratch::Dir dir;
  std::filesystem::path target = dir / "bin" / "quorvanta-launcher";
  fake::ServiceHost host;
  update_feed::Publisher publisher{host};
};

TEST_F(SelfUpdateService, RefusesSettingsItCannotWorkWith) {
  struct Case {
    std::string name;
    std::string origin, pubkey, version;
  };
  const auto good = publisher.settings();
  const Case cases[] = {
      {"a plain HTTP feed", "http://127.0.0.1:" + std::to_string(host.port()), good.update_pubkey,
       good.version},
      {"no update key", good.service_origin, "", good.version},
      {"a key that is not one", good.service_origin, minisign_test::base64("key"), good.version},
      {"no own version", good.service_origin, good.update_pubkey, "zero"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the working settings and replaces three fields, of which only
    // one differs from the good value, so a refusal can be put down to that field.
    auto settings = good;
    settings.service_origin = c.origin;
    settings.update_pubkey = c.pubkey;
    settings.version = c.version;
    config::replace_settings_for_tests(settings);
    EXPECT_FALSE(updates::build_updater(std::chrono::seconds(15))) << c.name;
  }
  // The settings are refused while the updater is being built, before anything is asked of the
  // host.
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(SelfUpdateService, OffersANewerVersionWithItsAddressAndTheWholeFeed) {
  // The feed announces "v0.1.28" but the update must carry the canonical "0.1.28". The size 4321
  // is an arbitrary value that has to come back unchanged through update.feed.
  publisher.offer("v0.1.28", update_feed::new_package, 4321);
  const auto update = offered(updater());
  EXPECT_EQ(update.version, "0.1.28");
  EXPECT_EQ(update.download_url, publisher.package_url());
  EXPECT_EQ(update.feed["notes"], "Faster start-up.");
  EXPECT_EQ(update.feed["platforms"][this_system()]["bytes"], 4321);
  const auto requests = host.requests_to(std::string(updates::feed_path));
  // Must be an ASSERT, since the next line indexes the first request. It also pins a check to a
  // single feed request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "Quorvanta-Orvel-Launcher/0.1");
}

TEST_F(SelfUpdateService, OffersNothingForTheSameOrAnOlderVersionOrNoContent) {
  struct Case {
    std::string running, announced;
  };
  // An update must be strictly newer than the running version. Equal versions do not count, with
  // or without the "v", and 0.1.28-beta.1 is below a running 0.1.28 because a pre-release precedes
  // its release.
  const Case cases[] = {{"0.1.27", "0.1.27"},
                        {"0.1.27", "v0.1.27"},
                        {"0.1.27", "0.1.26"},
                        {"0.1.27", "0.0.99"},
                        {"0.1.28", "0.1.28-beta.1"}};
  for (const auto& c : cases) {
    auto settings = publisher.settings();
    settings.version = c.running;
    config::replace_settings_for_tests(settings);
    publisher.offer(c.announced);
    const auto checked = updates::check(updater());
    // Having nothing to offer is a successful check: the outer result holds a value and the inner
    // one is empty.
    ASSERT_TRUE(checked) << c.announced << ": " << checked.error();
    EXPECT_FALSE(*checked) << c.announced << " over " << c.running;
  }
  // A 204 reply has no body to parse and must be read as "no update", not as a broken feed.
  publisher.serve_feed(fake::Reply{.status = 204});
  const auto none = updates::check(updater());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(SelfUpdateService, FailsForFeedsItCannotUse) {
  const auto signature = publisher.signature(update_feed::new_package, "0.1.28");
  auto without_entry = update_feed::Publisher::feed("0.1.28", publisher.package_url(), signature);
  // Files this system's own entry under another system's key, so the entry stays valid and only
  // the lookup by key can fail.
  without_entry["platforms"] = {{"windows-x86_64", without_entry["platforms"][this_system()]}};
  auto plain_http = update_feed::Publisher::feed("0.1.28", "http://127.0.0.1/p", signature);
  const auto good = update_feed::Publisher::feed("0.1.28", publisher.package_url(), signature);
  auto no_signature = good;
  no_signature["platforms"][this_system()].erase("signature");
  struct Case {
    std::string name;
    fake::Reply reply;
  };
  // The last three bodies each contain a complete, valid feed with something extra, so the reader
  // has to insist on exactly one JSON document filling the whole body. The explicit length 8 keeps
  // the leading NUL in the junk text; without it the string would end at that NUL and be empty,
  // leaving the feed good.
  const Case cases[] = {
      {"a server error", fake::Reply{.status = 500, .body = "{}"}},
      {"a redirect", fake::Reply{.status = 302, .headers = {{"Location", "https://127.0.0.1:1/feed"}}}},
      {"no JSON", fake::Reply{.body = "<html>"}},
      {"no version", fake::Reply{.body = R"({"platforms":{}})"}},
      {"a version that is not one", fake::Reply{.body = R"({"version":"soon","platforms":{}})"}},
      {"no entry for this system", fake::Reply{.body = without_entry.dump()}},
      {"a plain HTTP package", fake::Reply{.body = plain_http.dump()}},
      {"no signature", fake::Reply{.body = no_signature.dump()}},
      {"a feed followed by a NUL byte and more",
       fake::Reply{.body = good.dump() + std::string("\0{\"junk\"", 8)}},
      {"a feed after a byte-order mark", fake::Reply{.body = "\xEF\xBB\xBF" + good.dump()}},
      {"two feeds", fake::Reply{.body = good.dump() + good.dump()}},
  };
  for (const auto& c : cases) {
    publisher.serve_feed(c.reply);
    EXPECT_FALSE(updates::check(updater())) << c.name;
  }
  // The counterpart to the refusals above: the feed that the last three cases add to is accepted
  // when it stands alone.
  publisher.serve_feed(good);
  EXPECT_TRUE(updates::check(updater())) << "the same feed alone is read";
}

TEST_F(SelfUpdateService, BoundsTheFeedRequestByTheUpdatersTimeOut) {
  publisher.offer("0.1.28");
  auto slow = update_feed::Publisher::feed("0.1.28", publisher.package_url(),
                                           publisher.signature(update_feed::new_package, "0.1.28"));
  // The delayed feed is otherwise usable, so only the time-out can make the check fail: the reply
  // waits 5 seconds and the updater allows 300 milliseconds.
  publisher.serve_feed(fake::Reply{.body = slow.dump(), .delay = std::chrono::seconds(5)});
  EXPECT_FALSE(updates::check(updater(std::chrono::milliseconds(300))));
}

TEST_F(SelfUpdateService, DownloadsInChunksThenFinishesThenInstallsExecutable) {
  // 300 KiB, 307,200 bytes, is meant to be large enough to arrive in more than one piece, which
  // the chunk count below requires. The file lies outside the launcher's folder, so it does not
  // disturb the count of entries there.
  scratch::write_file(dir / "package.bin", std::string(300 * 1024, 'q'));
  const std::string package = scratch::read_file(dir / "package.bin");
  publisher.serve_feed(update_feed::Publisher::feed("0.1.28", publisher.package_url(),
                                                    publisher.signature(package, "0.1.28")));
  publisher.serve_package(fake::Reply{.stream_file = dir / "package.bin"});
  const auto ready = updater();
  const auto update = offered(ready);

  std::uint64_t received = 0;
  int chunks = 0, finishes = 0;
  std::vector<std::optional<std::uint64_t>> declared;
  auto downloaded = updates::download(
      ready, update, held(ready), std::nullopt,
      [&](std::size_t length, std::optional<std::uint64_t> content_length) {
        // Pins the order of the callbacks: no chunk may be reported once the finish has been.
        EXPECT_EQ(finishes, 0) << "a chunk after the finish";
        received += length;
        ++chunks;
        declared.push_back(content_length);
      },
      [&] { ++finishes; });
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(received, package.size());
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(finishes, 1);
  // The declared length is reported with each chunk, not only the first, and is always the size of
  // the whole package.
  for (const auto& length : declared) EXPECT_EQ(length, package.size());
  EXPECT_EQ(scratch::read_file(target), kOldLauncher) << "downloading alone touches nothing";

  ASSERT_TRUE(updates::install(ready, *downloaded));
  EXPECT_EQ(scratch::read_file(target), package);
  EXPECT_EQ(mode_of(target), 0755u);
  // Counts the entries in the launcher's folder; the empty braces stand for the end iterator. One
  // entry means the launcher alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1)
      << "no temporary file is left beside the launcher";
}

TEST_F(SelfUpdateService, RefusesPackagesThatAreBrokenOrBadlySigned) {
  const std::string package(update_feed::new_package);
  struct Case {
    std::string name;
    std::string signature;
    fake::Reply reply;
    // Without an expected size only package_limit bounds the download, and that defaults to the
    // facility's own ceiling.
    std::optional<std::uint64_t> expected_bytes = std::nullopt;
    std::uint64_t package_limit = updates::package_ceiling;
  };
  const auto good = publisher.signature(package, "0.1.28");
  scratch::write_file(dir / "package.bin", package);
  // Size limits are tested on two paths: a chunked reply declares no length, so the excess shows
  // only while bytes arrive, whereas a plain body announces its length beforehand. In the final
  // case the expected size is one byte above the package and the ceiling one below, so for a
  // package of 100 bytes, 101 would allow it and 99 must refuse it.
  const Case cases[] = {
      {"a tampered package", good, fake::Reply{.body = package + "rm -rf /\n"}},
      {"another version's signature", publisher.signature(package, "0.1.29"), fake::Reply{.body = package}},
      {"a truncated package", good, fake::Reply{.stream_file = dir / "package.bin", .cut_after = 10}},
      {"a missing package", good, fake::Reply{.status = 404}},
      {"a server error", good, fake::Reply{.status = 503, .body = package}},
      {"a body past the expected size", good,
       fake::Reply{.stream_file = dir / "package.bin", .chunked = true}, package.size() - 1},
      {"a declared length past the expected size", good, fake::Reply{.body = package}, package.size() - 1},
      {"a body past the ceiling", good, fake::Reply{.stream_file = dir / "package.bin", .chunked = true},
       std::nullopt, package.size() - 1},
      {"a declared length past the ceiling", good, fake::Reply{.body = package}, package.size() + 1,
       package.size() - 1},
  };
  for (const auto& c : cases) {
    publisher.serve_feed(update_feed::Publisher::feed("0.1.28", publisher.package_url(), c.signature));
    publisher.serve_package(c.reply);
    // A new updater for each case keeps a lowered package_limit from carrying over into the next
    // one.
    auto ready = updater();
    ready.package_limit = c.package_limit;
    int finishes = 0;
    // The two helper calls may be evaluated in either order, so neither the check nor taking the
    // hold may depend on the other having run.
    EXPECT_FALSE(updates::download(ready, offered(ready), held(ready), c.expected_bytes, {}, [&] {
      ++finishes;
    })) << c.name;
    // One finish is allowed because a package can arrive in full and still be refused for its
    // signature. The finish callback therefore does not mean that the package was accepted.
    EXPECT_LE(finishes, 1) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1)
        << c.name << ": nothing is left beside the launcher";
  }
  EXPECT_EQ(scratch::read_file(target), kOldLauncher);

  // The same package within its bounds is taken.
  publisher.offer("0.1.28");
  const auto ready = updater();
  // The expected size equals the package size exactly, which shows that the bound is inclusive.
  // Empty callbacks are accepted.
  EXPECT_TRUE(updates::download(ready, offered(ready), held(ready), package.size(), {}, {}));
}

TEST_F(SelfUpdateService, LeavesTheLauncherAsItWasWhenTheInstallFails) {
  // The hidden name beside the launcher, here ".quorvanta-launcher.next". It has to match the name
  // the updater writes to, or the blocking and replacing cases below would not get in its way.
  const auto blocker =
      target.parent_path() / std::string(".").append(target.filename().string()).append(".next");
  struct Case {
    std::string name;
    std::function<void()> arrange;  // before the download
    std::function<void()> after;    // once the package is verified
    std::vector<std::string> left;  // what the launcher's folder holds afterwards
  };
  const Case cases[] = {
      // A folder with contents where the new file would be written is not removed.
      {"a folder at the temporary name",
       [&] { std::filesystem::create_directories(blocker / "inside"); },
       [] {},
       {".quorvanta-launcher.next", "quorvanta-launcher"}},
      {"no launcher where the updater expects one", [&] { std::filesystem::remove(target); }, [] {}, {}},
      {"the launcher gone during the download", [] {}, [&] { std::filesystem::remove(target); }, {}},
      {"the written package replaced on the disk",
       [] {},
       [&] {
         // Removing before writing makes a new file under the same name rather than new contents
         // in the old file. The install must notice that this is not what was verified, and must
         // also clear it away.
         std::filesystem::remove(blocker);
         scratch::write_file(blocker, "#!/bin/sh\necho 'not what was verified'\n");
       },
       {"quorvanta-launcher"}},
  };
  for (const auto& c : cases) {
    // Earlier cases leave a blocking folder behind or take the launcher away, so the whole folder
    // is rebuilt for each case.
    std::filesystem::remove_all(target.parent_path());
    scratch::write_file(target, kOldLauncher);
    publisher.offer("0.1.28");
    // Built while the launcher is still in place, so that arrange() disturbs only the steps after
    // it.
    const auto ready = updater();
    c.arrange();
    auto downloaded = updates::download(ready, offered(ready), held(ready), std::nullopt, {}, {});
    // The download has to succeed in all cases, even with the temporary name blocked or the
    // launcher gone; it is the install that must fail.
    ASSERT_TRUE(downloaded) << c.name << ": " << downloaded.error();
    c.after();
    EXPECT_FALSE(updates::install(ready, *downloaded)) << c.name;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
      left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to match the sorted lists
    // in the cases.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    // Two cases end without a launcher, and a failed install must not create one; there the empty
    // list in c.left has already checked the result.
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(scratch::read_file(target), kOldLauncher) << c.name;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(blocker.parent_path())) << "the scratch folder stays";
}

}  // namespace
