// The service client against the in-process local service: addresses, uploads and
// downloads, what each failure status becomes, and what of an answer reaches a message.
#include "api/client.h"

#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client_fixture.h"
#include "api/listing.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/pieces_body.h"
#include "support/test_support.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using server::Fault;

TEST(AddressTest, NewTrimsEveryTrailingSlash) {
  EXPECT_EQ(New("https://q.example//", "k").BaseURL, "https://q.example");
  EXPECT_EQ(New("https://q.example:8443/base/", "k").BaseURL, "https://q.example:8443/base");
  // An empty key is accepted and leaves the address alone; New reports nothing about it here.
  EXPECT_EQ(New("https://q.example", "").BaseURL, "https://q.example");
  // No time-out is passed, so this pins the default of 60 seconds; other callers give their own as
  // a third argument.
  EXPECT_EQ(New("https://q.example", "k").HTTP->timeout(), 60s);
}

// A slash stays a separator, even a trailing one, and everything else is judged byte by byte: "é"
// is two bytes in UTF-8, so it becomes "%C3%A9". A literal "%" must become "%25", or the service
// would decode whatever follows it.
TEST(AddressTest, EscapePathEncodesEachSegment) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"gba/Star Quest (USA).srm", "gba/Star%20Quest%20%28USA%29.srm"},
      {"gba/what?.srm", "gba/what%3F.srm"},
      {"gba/a#b.srm", "gba/a%23b.srm"},
      {"gba/100%.srm", "gba/100%25.srm"},
      {"gba/a,b;c'd.srm", "gba/a%2Cb%3Bc%27d.srm"},
      {"gba/keep-_.~$&+:=@.srm", "gba/keep-_.~$&+:=@.srm"},
      {"snes/Pokémon.srm", "snes/Pok%C3%A9mon.srm"},
      {"gba/", "gba/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.in), c.out) << c.in;
}

TEST_F(ClientTest, AwkwardNamesRoundTripThroughTheStore) {
  const std::vector<std::string> names = {
      "Star Quest (USA).srm", "what?.srm", "a#b.srm", "100%.srm", "Pokémon Émeraude.srm", "a+b&c=d@e.srm",
      "semi;colon,comma'.srm", "%41.srm",
  };
  for (const auto& name : names) {
    std::string path = "gba/" + name;
    ASSERT_TRUE(client.Upload(Context(), path, "content of " + name)) << name;
    // The service decoded exactly the name we meant: "?" and "#" did not start a query
    // or fragment, "%41" stayed three characters.
    auto stored = svc->content("alice", path);
    ASSERT_TRUE(stored) << name << ": " << stored.error().message();
    EXPECT_EQ(*stored, "content of " + name);
    EXPECT_EQ(download(path), "content of " + name);
  }
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  // The count and the membership check below work together: with as many files as names, a lost
  // name could hide only behind a duplicate.
  ASSERT_EQ(listing->files.size(), names.size());
  for (const RemoteFile& f : listing->files) {
    // Drops the four characters of "gba/", leaving the bare name to look up.
    std::string name = f.Path.substr(4);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << f.Path;
    // The content contains the name, so this hash also shows that no two files were swapped.
    EXPECT_EQ(f.SHA256, sha256Hex("content of " + name));
    EXPECT_EQ(f.Size, static_cast<int64_t>(("content of " + name).size()));
    auto age = std::chrono::system_clock::now() - f.modified();
    // The difference is taken without its sign, so clocks may disagree either way by less than an
    // hour. An unread date, which is the zero time, would be decades off and fail.
    EXPECT_LT(std::chrono::abs(age), 1h) << f.Path;
  }
}

TEST_F(ClientTest, UploadKeepsEveryEarlierVersion) {
  for (std::string v : {"one", "two", "three"}) ASSERT_TRUE(client.Upload(Context(), "gba/z.srm", v));
  auto history = svc->history("alice", "gba/z.srm");
  ASSERT_TRUE(history);
  // The history runs from oldest to newest and includes the current content as its last element.
  EXPECT_EQ(*history, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ClientTest, FailureStatusesMapToTheirErrors) {
  struct Case {
    int status;
    const Error* fixed;  // null: a StatusError with the status
  } cases[] = {
      {401, &ErrTurnedOff}, {402, &ErrNeedsPlan}, {507, &ErrStorageFull}, {403, nullptr},
      {500, nullptr},       {409, nullptr},       {302, nullptr},  // a redirect without Location is a failure
  };
  for (const auto& c : cases) {
    for (std::string method : {"PROPFIND", "GET", "PUT"}) {
      // A fault is used up by one request, so it is injected anew for each method. The path prefix
      // keeps it to requests on the store.
      svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = c.status, .body = "nope"});
      Status st = storeRequest(method);
      SCOPED_TRACE(fmt::format("{} answered {}", method, c.status));
      ASSERT_FALSE(st);
      if (c.fixed != nullptr) {
        EXPECT_TRUE(st.error().is(*c.fixed)) << st.error().message();
        // The fixed errors carry their own text alone: the "nope" of the body must not show up in
        // the message.
        EXPECT_EQ(st.error().message(), c.fixed->message());
      } else {
        const StatusError* se = st.error().as<StatusError>();
        ASSERT_NE(se, nullptr) << st.error().message();
        EXPECT_EQ(se->Code, c.status);
        // For 403 this is "Quorvane answered 403: nope". The 302 case reads the same way, since
        // without a Location header there is no address to add.
        EXPECT_EQ(st.error().message(), fmt::format("Quorvane answered {}: nope", c.status));
      }
    }
  }
}

// Download and Upload hand a 404 to the caller as a StatusError. For List a missing folder is
// simply an empty one, because nothing has been saved there yet.
TEST_F(ClientTest, NotFoundIsAnErrorExceptForListing) {
  auto get = client.Download(Context(), "gba/none.srm");
  ASSERT_FALSE(get);
  ASSERT_NE(get.error().as<StatusError>(), nullptr);
  EXPECT_EQ(get.error().as<StatusError>()->Code, 404);

  // A real PUT to a new name would create the file, so the 404 has to be injected.
  svc->injectFault(Fault{.method = "PUT", .status = 404});
  auto put = client.Upload(Context(), "gba/none.srm", "x");
  ASSERT_FALSE(put);
  ASSERT_NE(put.error().as<StatusError>(), nullptr);
  EXPECT_EQ(put.error().as<StatusError>()->Code, 404);
}

TEST_F(ClientTest, AccountSwitchesAndUnknownKeys) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));

  // Each call sets the whole group of switches: those not named go back to off, which is why the
  // empty set further down restores the account.
  ASSERT_TRUE(svc->setSwitches("alice", {.storageFull = true}));
  auto full = client.Upload(Context(), "gba/a.srm", "y");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrStorageFull));
  EXPECT_TRUE(client.List(Context(), "gba")) << "a full account can still list";
  // Still "x": the refused upload of "y" left the stored save untouched.
  EXPECT_EQ(download("gba/a.srm"), "x");

  ASSERT_TRUE(svc->setSwitches("alice", {.needsPlan = true}));
  auto plan = client.List(Context(), "gba");
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().is(ErrNeedsPlan));

  ASSERT_TRUE(svc->setSwitches("alice", {.turnedOff = true}));
  auto off = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrTurnedOff));

  ASSERT_TRUE(svc->setSwitches("alice", {}));
  EXPECT_TRUE(client.List(Context(), "gba"));
  // A key the service does not know is reported like an account that is turned off, so callers
  // cannot tell the two apart by the error.
  auto stranger = New(svc->baseURL(), "qv_not_a_key", 10s).List(Context(), "gba");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is(ErrTurnedOff));
}

TEST_F(ClientTest, FailureBodyIsKeptAsReceivedButOnlyItsStart) {
  svc->injectFault(Fault{.method = "GET", .status = 500, .body = "  disk on fire\n"});
  auto r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  // Body keeps the white space as it came, while the message below trims it, so the two must not
  // be compared with each other.
  EXPECT_EQ(r.error().as<StatusError>()->Body, "  disk on fire\n");
  EXPECT_EQ(r.error().message(), "Quorvane answered 500: disk on fire");

  svc->injectFault(Fault{.method = "GET", .status = 500, .body = ""});
  r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  // With an empty body the separator stays, so the message ends in a colon and a space.
  EXPECT_EQ(r.error().message(), "Quorvane answered 500: ");

  // A huge error page that never ends: only its start is read, and the call returns.
  svc->injectFault(Fault{.method = "GET", .status = 503, .body = std::string(1 << 20, 'e'), .stallAfter = 8192,
                         .stall = 30s});
  // The service sends 8192 bytes and then falls silent for 30 seconds. The client needs just the
  // first 4096, so it has enough before the stall begins; reading to the end would wait it out.
  r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  EXPECT_EQ(r.error().as<StatusError>()->Body, std::string(4096, 'e'));
}

// A save is its own bytes: a body the client did not ask to be compressed, and did not
// decode, is not the save.
TEST_F(ClientTest, ADownloadInAnotherEncodingIsRefused) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "plain bytes"));
  for (const char* encoding : {"gzip", "br", "deflate"}) {
    // The status is 200, so the Content-Encoding header alone must cause the refusal. The space
    // after \x8b matters too: "c" is a hex digit and would otherwise join the escape.
    svc->injectFault(Fault{.method = "GET", .status = 200, .body = "\x1f\x8b compressed",
                           .headers = {{"Content-Encoding", encoding}}});
    auto r = client.Download(Context(), "gba/a.srm");
    ASSERT_FALSE(r) << encoding;
    // The leading colons are needed: inside this namespace a plain "testing" means the project's
    // own helpers, not the library's.
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("encoded as")) << encoding;
  }
  // "identity" says that no encoding was applied, so these bytes are the save itself.
  svc->injectFault(Fault{.method = "GET", .status = 200, .body = "plain bytes", .headers = {{"Content-Encoding", "identity"}}});
  auto r = client.Download(Context(), "gba/a.srm");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readAtMost(**r, 100).value(), "plain bytes");
}

// An upload counts only once the service holds what was sent: an answer whose ETag
// names other content (a store that kept its old copy, or stored something else) fails,
// and so does an answer without an ETag from a store whose listing of the save, asked
// for then, does not show what was sent.
TEST_F(ClientTest, AnUploadTheServiceDidNotStoreFails) {
  const std::string sent = "new save";
  enum class Store { nothing, asSent };  // what the store does with the PUT
  // A case that stores nothing still answers with a success status, so a failure can come only
  // from comparing the ETag, or the listing when there is none, with what was sent.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the store's content before the upload
    Store store;
    std::vector<std::pair<std::string, std::string>> headers;  // of an answer that stores nothing
    const char* failure;                                       // part of the message; null: it succeeds
  } cases[] = {
      {"the hash sent", "old save", Store::nothing, {{"ETag", "\"" + sha256Hex(sent) + "\""}}, nullptr},
      {"the old content's hash", "old save", Store::nothing, {{"ETag", "\"" + sha256Hex("old save") + "\""}},
       "holds other content"},
      {"something else", std::nullopt, Store::nothing, {{"ETag", "W/\"1234\""}}, "holds other content"},
      {"no ETag, stored", "old save", Store::asSent, {}, nullptr},
      {"no ETag, the same content there already", sent, Store::nothing, {}, nullptr},
      {"no ETag, the old content kept", "old save", Store::nothing, {}, "holds other content"},
      {"no ETag, nothing there", std::nullopt, Store::nothing, {}, "what it holds could not be read"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
      // Each case and form gets a path of its own, gba/1.srm to gba/14.srm. The cases with no
      // earlier content depend on it, since a file left by another round would change the outcome.
      const std::string path = "gba/" + std::to_string(++n) + ".srm";
      // This must come before the fault is injected, or this upload would use the fault up and the
      // old content would never be stored.
      if (c.before) ASSERT_TRUE(client.Upload(Context(), path, *c.before));
      if (c.store == Store::asSent) {
        // No status is given, so the service carries out the PUT for real and merely leaves the
        // ETag out of its answer.
        svc->injectFault(Fault{.method = "PUT", .withoutETag = true});
      } else {
        // The fault matches PUT alone, so the listing the client then asks for shows the store's
        // true content.
        svc->injectFault(Fault{.method = "PUT", .status = 204, .headers = c.headers});
      }
      Status st;
      if (streamed) {
        std::size_t at = 0;
        st = client.Upload(Context(), path,
                           BodySource{static_cast<int64_t>(sent.size()),
                                      [&](std::span<char> buf) -> ErrorOr<std::size_t> {
                                        // This n is the size of one piece and hides the path
                                        // counter outside. With the 8 bytes of "new save" and a
                                        // larger buffer, the first call returns 8 and a further
                                        // one returns 0.
                                        std::size_t n = std::min(buf.size(), sent.size() - at);
                                        std::memcpy(buf.data(), sent.data() + at, n);
                                        at += n;
                                        return n;
                                      },
                                      sha256Hex(sent)});
      } else {
        st = client.Upload(Context(), path, sent);
      }
      if (c.failure == nullptr) {
        EXPECT_TRUE(st.has_value()) << st.error().message();
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.failure));
        EXPECT_THAT(st.error().message(), ::testing::HasSubstr("was not recorded as sent"));
      }
    }
  }
}

TEST_F(ClientTest, DownloadStreamsAndTheCallerSetsTheCap) {
  std::string big(3 << 20, '\0');
  // The pattern repeats every 256 bytes, and 1000 is no multiple of that, so a second read that
  // started over at the beginning would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client.Upload(Context(), "gba/big.srm", big));

  auto body = client.Download(Context(), "gba/big.srm");
  ASSERT_TRUE(body);
  auto head = readAtMost(**body, 1000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 1000));
  // The first read took 1000 bytes and left the remainder in the body, so this one carries on from
  // there; its limit is larger than what is left.
  auto rest = readAtMost(**body, big.size());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*head + *rest, big);

  // Download returns as soon as the answer starts, long before its end has been sent.
  svc->injectFault(Fault{.method = "GET", .stallAfter = 1000, .stall = 30s});
  body = client.Download(Context(), "gba/big.srm");
  ASSERT_TRUE(body);
  // The limit equals the bytes sent before the stall, so the read is complete without waiting for
  // another byte.
  head = readAtMost(**body, 1000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 1000));
}

// The size a body is said to have only makes room: what is read is the body, up to the
// cap, whether the size given was right, too small, too large or past the cap.
TEST(ReadAtMost, TheExpectedSizeChangesNothingRead) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  struct Case {
    std::size_t limit, expected;
  };
  // In order: the exact size, too small, too large, two sizes beyond a cap that cuts the body, and
  // none given. The 1 << 30 case must still yield 150000 bytes.
  for (Case c : {Case{300000, 200000}, Case{300000, 1000}, Case{300000, 250000}, Case{150000, 200000},
                 Case{150000, 1 << 30}, Case{300000, 0}}) {
    testing::PiecesBody body(bytes, 7000);
    auto read = api::readAtMost(body, c.limit, c.expected);
    ASSERT_TRUE(read);
    // substr stops at the end of the string, so a limit of 300000 expects all 200000 bytes. A
    // limit of 150000 expects the first 150000 and no error: reaching the cap is not a failure.
    EXPECT_EQ(*read, bytes.substr(0, c.limit)) << "limit " << c.limit << ", expected " << c.expected;
  }
}

TEST_F(ClientTest, BodyCutShortIsAReadError) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));
  svc->injectFault(Fault{.method = "GET", .cutAfter = 5000});
  auto body = client.Download(Context(), "gba/a.srm");
  // Download succeeds because the answer did start; the cut shows up only when the body is read.
  ASSERT_TRUE(body) << body.error().message();
  // The cap is well above the 100000 bytes stored, so it cannot be what ends the read. Returning
  // the 5000 received bytes as a success would pass off a damaged save as whole.
  auto bytes = readAtMost(**body, 1 << 20);
  EXPECT_FALSE(bytes);
}

TEST_F(ClientTest, EchoedCredentialsNeverReachAMessage) {
  auto expectClean = [&](const Error& err) {
    EXPECT_TRUE(testing::noKeyIn(err.message(), svc.key)) << err.message();
    // Not every failure is a StatusError, so the fields are checked when there is one.
    if (const StatusError* se = err.as<StatusError>()) {
      EXPECT_TRUE(testing::noKeyIn(se->Body, svc.key)) << se->Body;
      EXPECT_TRUE(testing::noKeyIn(se->Location, svc.key)) << se->Location;
    }
    // The marker must be present as well: it proves the echoed text reached the message and had
    // the key replaced, rather than the text being absent altogether.
    EXPECT_NE(err.message().find(kKeyRemoved), std::string::npos) << err.message();
  };

  for (const auto& [form, body] : testing::echoedKeyForms(svc.key)) {
    SCOPED_TRACE(form);
    for (std::string method : {"PROPFIND", "GET", "PUT"}) {
      svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = 500, .body = body});
      Status st;
      if (method == "PROPFIND") {
        auto r = client.List(Context(), "gba");
        // Results of different types are reduced to a Status so that one check serves all three
        // methods; an unexpected success becomes an empty Status and fails the assertion below.
        st = r ? Status() : fail(r.error());
      } else if (method == "GET") {
        auto r = client.Download(Context(), "gba/a.srm");
        st = r ? Status() : fail(r.error());
      } else {
        st = client.Upload(Context(), "gba/a.srm", "x");
      }
      ASSERT_FALSE(st);
      expectClean(st.error());
    }
  }

  // Here the key comes back in a header instead of the body, which covers the Location field and
  // its place in the message.
  svc->injectFault(Fault{.method = "GET", .status = 302, .headers = {{"Location", "https://elsewhere/?k=" + svc.key}}});
  auto moved = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(moved);
  expectClean(moved.error());

  // The key is no decimal number, so the length cannot be read and the listing fails with an error
  // that quotes the text, a path to the message that involves no failure status.
  auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getcontentlength>" + svc.key +
                                                                          "</d:getcontentlength>")));
  ASSERT_FALSE(listing);
  expectClean(listing.error());
}

}  // namespace
}  // namespace quorvane::api
