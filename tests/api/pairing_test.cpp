// Linking a device: waiting for the code's claim, redirects, expiry and strict answers.
#include "api/client.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client_fixture.h"
#include "support/test_support.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using server::Fault;

// Runs the two pairing calls of a client that is not linked yet against the in-process service.
// StartPairing returns a code and a poll token; the service's claimPairing ties the code to an
// account, and PollPairing with the token then yields the new key and device name. A poll has
// three outcomes that the tests keep apart: an error, success holding nothing, and success holding
// a claim. Faults queued in svc replace real answers, so each has to be queued right before the
// call meant to meet it.
TEST_F(ClientTest, PairingWaitsThenClaims) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_FALSE(pairing->Code.empty());
  EXPECT_FALSE(pairing->PollToken.empty());
  EXPECT_EQ(pairing->VerificationURL, svc->baseURL() + "/link?code=" + pairing->Code);
  EXPECT_FALSE(pairing->ExpiresAt.empty());
  EXPECT_GT(pairing->IntervalSeconds, 0);

  // No claim yet is not an error: the outer result succeeds and the optional inside it is empty.
  auto waiting = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_FALSE(waiting->has_value());

  ASSERT_TRUE(svc->claimPairing(pairing->Code, "alice", "Living-room handheld"));
  auto claimed = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->DeviceName, "Living-room handheld");

  // The new key opens alice's store.
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  auto listing = New(svc->baseURL(), (*claimed)->Token, 10s).List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.size(), 1u);
}

TEST_F(ClientTest, PairingFollowsRedirects) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  // The counter runs for the whole service, so the test works with the difference: one POST
  // answered with 308 and the one that follows it make before + 2.
  const int before = svc->requestCount("POST");
  // A 308 makes a client repeat the same method, so the second request still counts as a POST. The
  // fault is used up by the first request; otherwise the target, being the same path, would
  // redirect again.
  svc->injectFault(Fault{.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 308,
                         .headers = {{"Location", svc->baseURL() + "/v1/devices/pairings"}}});
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_FALSE(pairing->PollToken.empty());
  EXPECT_EQ(svc->requestCount("POST"), before + 2);
}

TEST_F(ClientTest, ExpiredPairingIsCodeExpired) {
  svc->setPairingLifetime(50ms);
  Client anonymous = New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing);
  // Twice the 50 ms lifetime, so the code has run out before the poll.
  std::this_thread::sleep_for(100ms);
  auto poll = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().is(ErrCodeExpired));
  EXPECT_EQ(poll.error().message(), "the code expired");
  EXPECT_FALSE(svc->claimPairing(pairing->Code, "alice", "late"));

  // A token that was not issued gets the same error as an expired one.
  auto unknown = anonymous.PollPairing(Context(), "no-such-token");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrCodeExpired));
}

TEST_F(ClientTest, PairingAnswersAreCheckedStrictly) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  const std::string start = "/v1/devices/pairings";
  const std::string poll = "/v1/devices/pairings/poll";
  auto answer = [&](const std::string& path, int status, const std::string& body) {
    svc->injectFault(Fault{.method = "POST", .pathPrefix = path, .status = status, .body = body,
                           .contentType = "application/json"});
  };

  // A member the client does not know is skipped, and expiresAt is taken as text: "soon" passes
  // through unparsed.
  answer(start, 200,
         R"({"code":"AB12","pollToken":"t","verificationUrl":"https://x/link","expiresAt":"soon","intervalSeconds":3,"extra":[1,{}]})");
  auto ok = anonymous.StartPairing(Context());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Code, "AB12");
  EXPECT_EQ(ok->IntervalSeconds, 3);
  EXPECT_EQ(ok->ExpiresAt, "soon");

  // Each body breaks one rule: a value of the wrong type, a fraction for a whole number, a root
  // that is no object, no content, or JSON cut short.
  for (std::string body : {R"({"expiresAt":5})", R"({"intervalSeconds":"5"})", R"({"intervalSeconds":2.5})",
                           R"({"code":true})", R"([1,2])", R"("text")", "", "{"}) {
    answer(start, 200, body);
    auto bad = anonymous.StartPairing(Context());
    EXPECT_FALSE(bad) << body;
  }

  // The status is compared with its case, so "Claimed" still means waiting, as does a missing
  // status; a claim without a device gives an empty name.
  struct PollCase {
    std::string body;
    bool claimed;
    std::string token, name;
  } polls[] = {
      {R"({"status":"claimed","apiKey":"k1","device":{"name":"Pocket"}})", true, "k1", "Pocket"},
      {R"({"status":"claimed","apiKey":"k2"})", true, "k2", ""},
      {R"({"status":"Claimed","apiKey":"k3"})", false, "", ""},
      {R"({"status":"waiting"})", false, "", ""},
      {R"({})", false, "", ""},
  };
  for (const auto& c : polls) {
    answer(poll, 200, c.body);
    auto r = anonymous.PollPairing(Context(), "t");
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    ASSERT_EQ(r->has_value(), c.claimed) << c.body;
    if (c.claimed) {
      EXPECT_EQ((*r)->Token, c.token);
      EXPECT_EQ((*r)->DeviceName, c.name);
    }
  }
  for (std::string body : {"", R"({"status":1})", R"({"status":"claimed","device":"Pocket"})",
                           R"({"status":"claimed","device":{"name":7}})",
                           // The client has no key to remove yet: a broken answer is never quoted.
                           R"({"status":"claimed","apiKey":"qv_0123456789abcdef0123456789abcdef01234567",)",
                           R"({"status":"claimed","apiKey":"qv_0123456789abcdef0123456789abcdef01234567"}})"}) {
    answer(poll, 200, body);
    auto r = anonymous.PollPairing(Context(), "t");
    ASSERT_FALSE(r) << body;
    EXPECT_FALSE(r.error().is(ErrCodeExpired)) << body;
    EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("0123456789abcdef"))) << body;
  }

  // Pairing statuses are never mapped like the store's.
  for (int status : {401, 402, 404, 507, 500}) {
    answer(start, status, "no");
    auto r = anonymous.StartPairing(Context());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<StatusError>(), nullptr) << status;
    EXPECT_EQ(r.error().as<StatusError>()->Code, status);
    EXPECT_FALSE(r.error().is(ErrTurnedOff) || r.error().is(ErrNeedsPlan) || r.error().is(ErrStorageFull) ||
                 r.error().is(ErrCodeExpired));
  }
  // The poll keeps a 401 as a plain status too; for the store it would become ErrTurnedOff.
  answer(poll, 401, "no");
  auto r = anonymous.PollPairing(Context(), "t");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  EXPECT_EQ(r.error().as<StatusError>()->Code, 401);
}

}  // namespace
}  // namespace quorvane::api
