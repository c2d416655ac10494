// Which certificates the client trusts: an extra authority, the system's bundles and
// the built-in one.
#include "api/client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "api/client_fixture.h"
#include "base/quote.h"
#include "support/test_support.h"
#include "support/tls.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using testing::LocalService;

// Checks which authorities let an https request through: the file named by kExtraTrustVariable,
// the first usable file of the system's list, or the built-in certificates. The first test uses
// whole clients against TLS services, the second calls findTrustAnchors without a server, and the
// third hands HttpClient a chosen TrustSource so that choice and handshake are seen together. An
// accepted handshake shows as an HTTP status, even a 401; a refused one shows as an error without
// a status. The variable lives in the environment, so a scoped setting has to last until its
// requests have ended.
TEST(TlsTest, ExtraTrustAddsACertificateAndVerificationStaysOn) {
  LocalService svc(testing::Tls::On);
  ASSERT_TRUE(svc->baseURL().starts_with("https://127.0.0.1:")) << svc->baseURL();
  // A client of its own each time: a connection, once verified, is reused by its client.
  auto listWith = [&](std::optional<std::string> trustFile) {
    // Lives until the listing has been returned, so the request itself runs under this setting;
    // nullopt leaves the variable unset.
    testing::ScopedEnv trust(kExtraTrustVariable, std::move(trustFile));
    return New(svc->baseURL(), svc.key, 10s).List(Context(), "gba");
  };

  auto trusted = listWith(svc.caFile);
  ASSERT_TRUE(trusted) << trusted.error().message();

  auto unknown = listWith(std::nullopt);
  ASSERT_FALSE(unknown) << "a certificate nobody vouches for was accepted";
  // No StatusError means no HTTP answer came back: the handshake failed before a request could be
  // answered.
  EXPECT_EQ(unknown.error().as<StatusError>(), nullptr);
  ASSERT_NE(unknown.error().as<TransportFailure>(), nullptr) << unknown.error().message();
  EXPECT_EQ(unknown.error().as<TransportFailure>()->kind, TransportFailure::Tls);

  testing::TempDir dir;
  // A second set of certificates has an authority of its own, which did not sign the service's
  // certificate.
  testing::writeTestFile(dir / "other.pem", testing::makeTestCertificates().caPem);
  auto other = listWith(dir / "other.pem");
  ASSERT_FALSE(other) << "trusting one authority trusted another";

  for (const std::string& broken : {dir / "missing.pem", dir / "empty.pem"}) {
    // Unlike missing.pem this file exists, but it holds no certificate; both have to fail the
    // request instead of being passed over.
    if (broken.ends_with("empty.pem")) testing::writeTestFile(broken, "not a certificate\n");
    testing::ScopedEnv trust(kExtraTrustVariable, broken);
    const Client client = New(svc->baseURL(), svc.key, 10s);
    for (int call = 0; call < 2; ++call) {  // every request of the client, not only its first
      auto failed = client.List(Context(), "gba");
      ASSERT_FALSE(failed) << broken;
      EXPECT_NE(failed.error().message().find(kExtraTrustVariable), std::string::npos) << failed.error().message();
    }
  }

  // The file is read at a client's first request and kept for its later ones: gone
  // afterwards, it fails only a client made since.
  {
    testing::writeTestFile(dir / "kept.pem", testing::readTestFile(svc.caFile));
    testing::ScopedEnv trust(kExtraTrustVariable, dir / "kept.pem");
    const Client client = New(svc->baseURL(), svc.key, 10s);
    ASSERT_TRUE(client.List(Context(), "gba"));
    ASSERT_EQ(::unlink((dir / "kept.pem").c_str()), 0);
    auto again = client.List(Context(), "gba");
    EXPECT_TRUE(again) << again.error().message();
    // A new client has to read the path itself and finds nothing there.
    EXPECT_FALSE(New(svc->baseURL(), svc.key, 10s).List(Context(), "gba"));
  }

  // The host name is checked too: a certificate for 127.0.0.1 alone is refused when the
  // service is reached as localhost, trusted authority or not.
  testing::TestCertificates narrow = testing::makeTestCertificates({"127.0.0.1"});
  testing::writeTestFile(dir / "ca.pem", narrow.caPem);
  testing::writeTestFile(dir / "cert.pem", narrow.certPem);
  testing::writeTestFile(dir / "key.pem", narrow.keyPem);
  server::Options options;
  options.dataDir = dir / "data";
  options.tlsCertFile = dir / "cert.pem";
  options.tlsKeyFile = dir / "key.pem";
  auto narrowService = server::Service::Start(options);
  ASSERT_TRUE(narrowService) << narrowService.error().message();
  testing::ScopedEnv trust(kExtraTrustVariable, dir / "ca.pem");
  const uint16_t port = (*narrowService)->port();
  // The key k is unknown to this service, so even the right name fails; ErrTurnedOff is the proof
  // that the handshake passed and the key was answered.
  auto rightName = New(fmt::format("https://127.0.0.1:{}", port), "k", 10s).List(Context(), "gba");
  ASSERT_FALSE(rightName);
  EXPECT_TRUE(rightName.error().is(ErrTurnedOff)) << "the unknown key reached the service: " << rightName.error().message();
  auto wrongName = New(fmt::format("https://localhost:{}", port), "k", 10s).List(Context(), "gba");
  ASSERT_FALSE(wrongName);
  EXPECT_FALSE(wrongName.error().is(ErrTurnedOff)) << "the request reached the service";
}

TEST(TrustTest, TheFirstUsableSystemBundleElseTheBuiltInOne) {
  testing::TempDir dir;
  testing::writeTestFile(dir / "bundle.pem", "a bundle");
  testing::writeTestFile(dir / "second.pem", "another bundle");
  testing::writeTestFile(dir / "empty.pem", "");
  ::mkdir((dir / "folder.pem").c_str(), 0755);
  const std::string missing = dir / "missing.pem";
  // Neither this text nor the files hold real certificates: the choice rests on a path being
  // there, not being a folder and not being empty.
  const std::string_view builtIn = "built-in certificates";
  struct Case {
    std::vector<std::string> files;
    std::string_view builtIn;
    std::string wantFile;  // empty: the built-in bundle
  } cases[] = {
      {{missing, dir / "empty.pem", dir / "folder.pem", dir / "bundle.pem", dir / "second.pem"}, builtIn, dir / "bundle.pem"},
      {{dir / "second.pem", dir / "bundle.pem"}, builtIn, dir / "second.pem"},
      {{missing, dir / "empty.pem", dir / "folder.pem"}, builtIn, ""},
      {{}, builtIn, ""},
  };
  // In the first row the missing, the empty and the folder entry are passed over, bundle.pem wins
  // and second.pem is not reached; the second row swaps the two to show that order decides.
  for (const Case& c : cases) {
    auto anchors = findTrustAnchors(TrustSource{c.files, c.builtIn});
    ASSERT_TRUE(anchors) << anchors.error().message();
    EXPECT_EQ(anchors->file, c.wantFile);
    EXPECT_EQ(anchors->pem, c.wantFile.empty() ? builtIn : std::string_view());
  }

  auto none = findTrustAnchors(TrustSource{{missing, dir / "empty.pem"}, ""});
  ASSERT_FALSE(none) << "no certificates at all, and no error";
  EXPECT_EQ(none.error().message(), "no CA certificates to check the service with: none at " + quote(missing) + ", " +
                                        quote(dir / "empty.pem") + " and none built in");
}

TEST(TrustTest, BuiltInBundleVouchesForTheServiceWhenTheSystemHasNone) {
  LocalService svc(testing::Tls::On);
  const std::string ca = testing::readTestFile(svc.caFile);
  const std::string other = testing::makeTestCertificates().caPem;
  const std::vector<std::string> noBundle = {svc.dir / "no-such-bundle.crt"};
  // A new HttpClient for each call, so no verified connection is carried over; the request has no
  // credentials, hence the 401 when the handshake succeeds.
  auto get = [&](TrustSource trust) {
    HttpClient http(10s, std::move(trust));
    return http.send(Context(), HttpRequest{.url = svc->baseURL() + "/saves/gba/"});
  };

  auto builtIn = get({noBundle, ca});
  ASSERT_TRUE(builtIn) << builtIn.error().message();
  EXPECT_EQ(builtIn->status, 401);

  // The built-in authority is the wrong one here, so success can come only from the file.
  auto file = get({{svc.caFile}, other});
  ASSERT_TRUE(file) << "the system's bundle was not used: " << file.error().message();

  auto wrongBuiltIn = get({noBundle, other});
  ASSERT_FALSE(wrongBuiltIn) << "a certificate that the built-in bundle does not vouch for was accepted";

  auto nothing = get({noBundle, ""});
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message().find("no CA certificates"), std::string::npos) << nothing.error().message();

  // The extra trust adds to the built-in bundle as it does to the system's.
  testing::ScopedEnv trust(kExtraTrustVariable, svc.caFile);
  // Neither the system nor the built-in authority can vouch here; the extra file alone makes it
  // work.
  auto extra = get({noBundle, other});
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->status, 401);
}

}  // namespace
}  // namespace quorvane::api
