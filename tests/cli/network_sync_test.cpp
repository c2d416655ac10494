// `quorvane sync` against a local service that redirects, echoes credentials, or sits
// behind TLS: what a user would see, and what reaches the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http.h"
#include "support/services.h"
#include "base/quote.h"
#include "server/server.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::readTestFile;
using testing::TempDir;
using testing::writeTestFile;

// Each test gets a fresh service, card folder and device key, and runs the real executable against
// them. A test that needs a failure injects a fault into the service before calling sync(), then
// compares the summary line, standard error, the log on the card and what the service holds. TLS
// tests derive from this class and change only how the service is started.
class NetworkSync : public ::testing::Test {
 protected:
  explicit NetworkSync(testing::Tls tls = testing::Tls::Off) : service(tls) {}

  // Puts one game and one save on the card, so an undisturbed first pass uploads exactly one file.
  // The config carries the service's own key as its token, which lets sync() run without a linking
  // step.
  void SetUp() override {
    writeTestFile(card / "Roms/GBA/Zelda.gba", "");
    writeTestFile(save, "saved in game");
    writeTestFile(card / "data/config.json",
                  fmt::format(R"({{"server":"{}","token":"{}","deviceName":"Pocket"}})", service->baseURL(), service.key));
  }
  testing::ProcessResult sync() {
    std::map<std::string, std::optional<std::string>> env = {{"QUORVANE_DATA", card / "data"},
                                                              {"QUORVANE_SERVER", service->baseURL()},
                                                              {"QUORVANE_FIRMWARE", "anbernic"},
                                                              {"QUORVANE_CARDS", card.path()}};
    // The variable is left out when caFile is empty, so a test can withdraw the trust between two
    // passes by clearing that field.
    if (!service.caFile.empty()) env[api::kExtraTrustVariable] = service.caFile;
    return testing::runProcess({QUORVANE_EXE, "sync"}, env);
  }
  std::string log() { return readTestFile(card / "data/quorvane.log"); }

  testing::LocalService service;
  TempDir card;
  // Built from card, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string save = card / "saves_RA/Roms/GBA/Zelda.srm";
};

TEST_F(NetworkSync, RedirectedUploadIsAnErrorAndNeverAnEmptySave) {
  const std::string location = service->baseURL() + "/saves/gba/Zelda.srm";
  server::Fault moved;
  moved.method = "PUT";
  moved.status = 301;
  moved.headers = {{"Location", location}};
  service->injectFault(moved);
  auto first = sync();
  // A save that fails on its own is counted in the summary and logged, but the command still exits
  // with 0.
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out, "1 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 1 errors\n");
  EXPECT_THAT(log(), HasSubstr("errors [gba/Zelda.srm: Quorvane answered 301 with Location " + quote(location)));
  EXPECT_TRUE(service->versions("alice", "gba/Zelda.srm").empty()) << "something was stored";

  // The next passes upload the save, then find both sides equal; the card keeps it.
  auto second = sync();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(second.out, "1 saves, 1 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  auto third = sync();
  EXPECT_EQ(third.out, "1 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  // One entry, not two: the redirected attempt left nothing behind and the third pass did not
  // store the save again.
  EXPECT_EQ(service->history("alice", "gba/Zelda.srm").value(), std::vector<std::string>{"saved in game"});
  EXPECT_EQ(readTestFile(save), "saved in game");
}

TEST_F(NetworkSync, ListingMovedToAnotherHostIsNoSignOut) {
  server::Fault moved;
  moved.method = "PROPFIND";
  moved.status = 302;
  moved.headers = {{"Location", fmt::format("http://localhost:{}/saves/gba/", service->port())}};
  service->injectFault(moved);
  auto r = sync();
  // Without a listing the whole pass fails, hence status 1 here, where a failed upload of one save
  // gives 0.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_THAT(r.err, HasSubstr("Quorvane answered 302 with Location"));
  EXPECT_THAT(r.err, Not(HasSubstr("turned off")));
  // The token must still be in the config, or the user would have to link the device again after a
  // mere redirect.
  EXPECT_THAT(readTestFile(card / "data/config.json"), HasSubstr(service.key));
}

// Every form a service may echo the device key in, in each place a message goes.
TEST_F(NetworkSync, EchoedCredentialsStayOutOfTheLogAndStandardError) {
  for (const auto& [form, body] : testing::echoedKeyForms(service.key)) {
    SCOPED_TRACE(form);
    server::Fault echo;
    echo.method = "PUT";
    echo.status = 500;
    echo.body = body;
    // The upload is refused in each round, so the save stays unsent and the next round makes a PUT
    // again with no reset of the card.
    service->injectFault(echo);
    ::unlink((card / "data/quorvane.log").c_str());
    auto r = sync();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "1 saves, 0 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 1 errors\n");
    for (const std::string& text : {log(), r.err}) {
      // This and the next check prove that the message and its redacted body did arrive; without
      // them, an empty text would pass the key check.
      EXPECT_THAT(text, HasSubstr("Quorvane answered 500: "));
      EXPECT_THAT(text, HasSubstr("[device key removed]"));
      EXPECT_TRUE(testing::noKeyIn(text, service.key)) << text;
    }
  }
}

class NetworkSyncOverTls : public NetworkSync {
 protected:
  NetworkSyncOverTls() : NetworkSync(testing::Tls::On) {}
};

TEST_F(NetworkSyncOverTls, SyncsWithTheExtraTrustAndNotWithout) {
  auto trusted = sync();
  ASSERT_EQ(trusted.exitStatus, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "1 saves, 1 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), "saved in game");

  service.caFile.clear();
  // New content gives the second pass something to send, so finding the old content on the service
  // shows that nothing got through.
  writeTestFile(save, "saved again");
  auto untrusted = sync();
  EXPECT_EQ(untrusted.exitStatus, 1);
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), "saved in game");
}

// The device's OpenSSL configuration could change what TLS accepts; the program reads
// none. This one allows only RSA signatures, which the service's ECDSA certificate
// cannot give.
TEST_F(NetworkSyncOverTls, OpenSSLConfigurationFileIsNeverRead) {
  TempDir dir;
  writeTestFile(dir / "openssl.cnf",
                "openssl_conf = openssl_init\n"
                "[openssl_init]\nssl_conf = ssl_sect\n"
                "[ssl_sect]\nsystem_default = system_default_sect\n"
                "[system_default_sect]\nSignatureAlgorithms = RSA-PSS+SHA256\n");
  // A program that reads it cannot reach the service: the file does bite.
  auto withCurl = [&](std::optional<std::string> conf) {
    // With --cacert curl trusts the service's certificate, which leaves the configuration as the
    // only difference between the two runs. Without -f, curl exits with 0 even on an HTTP error
    // status, so a failure here means the connection itself failed.
    return testing::runProcess({"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", service.caFile, service->baseURL() + "/"},
                               {{"OPENSSL_CONF", std::move(conf)}});
  };
  ASSERT_EQ(withCurl(std::nullopt).exitStatus, 0) << "curl cannot reach the service at all";
  auto capped = withCurl(dir / "openssl.cnf");
  ASSERT_NE(capped.exitStatus, 0) << "the configuration did not stop curl";

  // The map sync() builds has no entry for this variable, so it is set in the test's own
  // environment before the run.
  testing::ScopedEnv conf("OPENSSL_CONF", dir / "openssl.cnf");
  auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "1 saves, 1 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  EXPECT_EQ(service->content("alice", "gba/Zelda.srm").value(), "saved in game");
}

}  // namespace
}  // namespace quorvane
