// The service client against the in-process local service: addresses, the status
// mappings, the listing reader, streaming, cancellation, time-outs and pairing.
#include "api/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_support.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "api/listing.h"
#include "base/text.h"
#include "support/test_support.h"
#include "support/padded_body.h"
#include "support/pieces_body.h"
#include "support/tls.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using testing::LocalService;
using testing::StopLater;
using server::Fault;

// Tests the client through real requests to an in-process service, which answers from its store or
// from a fault queued for the next matching request. The helpers build listing answers, turn
// failures into text and measure processor time; the tests then compare the client's result with
// what the service recorded, such as contents, history, request counts and connections. A queued
// fault has to be met by the call right after it, or a later call would receive it. Some tests
// call the listing reader, readAtMost, findTrustAnchors or HttpClient themselves, and the proxy
// test puts a tunnel in between.
class ClientTest : public ::testing::Test {
 protected:
  LocalService svc;
  // Members are initialised in the order they are declared, and this one needs the address and key
  // of svc above it.
  Client client = New(svc->baseURL(), svc.key, 10s);

  // Turns a failure of either step, the request or the reading, into text beginning with "error:
  // ", so that a comparison with the expected content shows the reason when it fails.
  std::string download(std::string_view path) {
    auto body = client.Download(Context(), path);
    if (!body) return "error: " + body.error().message();
    auto bytes = readAtMost(**body, 1 << 20);
    return bytes ? *bytes : "error: " + bytes.error().message();
  }

  // Serves `xml` as a 207 answer to the next PROPFIND of gba and lists gba.
  ErrorOr<Listing> listServed(const std::string& xml) {
    // Queued and used up within one call, so a loop can serve a new answer on each round.
    svc->injectFault(Fault{.method = "PROPFIND", .pathPrefix = "/saves/gba/", .status = 207, .body = xml,
                           .contentType = "application/xml"});
    return client.List(Context(), "gba");
  }
};

// Processor time used by the calling thread so far.
std::chrono::microseconds threadCpu() {
  struct rusage ru {};
  // RUSAGE_THREAD leaves out the service's threads, which run in the same process.
  getrusage(RUSAGE_THREAD, &ru);
  // User and system time added up: 1 s and 200000 µs of one with 50000 µs of the other give
  // 1250000 µs.
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Binds the prefix d to the DAV: namespace, which fileEntry's elements rely on.
std::string multistatus(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:">)" + responses + "</d:multistatus>";
}

// Both arguments are put in as they stand, so callers can pass elements, entities or malformed
// values.
std::string fileEntry(const std::string& href, const std::string& props) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
         "</d:prop></d:propstat></d:response>";
}

TEST(AddressTest, NewTrimsEveryTrailingSlash) {
  EXPECT_EQ(New("https://q.example//", "k").BaseURL, "https://q.example");
  EXPECT_EQ(New("https://q.example:8443/base/", "k").BaseURL, "https://q.example:8443/base");
  EXPECT_EQ(New("https://q.example", "").BaseURL, "https://q.example");
  // Without a third argument the time-out is 60 seconds.
  EXPECT_EQ(New("https://q.example", "k").HTTP->timeout(), 60s);
}

TEST(AddressTest, EscapePathEncodesEachSegment) {
  // The slash stays a separator and a percent sign is itself encoded, 100% becoming 100%25, so the
  // name comes back unchanged when decoded. Other characters go byte by byte: é is C3 A9 in UTF-8
  // and gives %C3%A9.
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
  // With the count equal, finding each listed name among those uploaded is enough; the order is
  // left open.
  ASSERT_EQ(listing->files.size(), names.size());
  for (const RemoteFile& f : listing->files) {
    std::string name = f.Path.substr(4);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << f.Path;
    EXPECT_EQ(f.SHA256, sha256Hex("content of " + name));
    EXPECT_EQ(f.Size, static_cast<int64_t>(("content of " + name).size()));
    // The absolute difference, since rounding may put the stored time on either side of now. A
    // date that was not read would be Time{}, far more than an hour away.
    auto age = std::chrono::system_clock::now() - f.modified();
    EXPECT_LT(std::chrono::abs(age), 1h) << f.Path;
  }
}

TEST_F(ClientTest, ListingShowsSubfoldersAndAMissingFolderIsEmpty) {
  // Uploading below a folder that does not exist creates it, and the listing of gba then shows the
  // folder but not the file inside.
  ASSERT_TRUE(client.Upload(Context(), "gba/old/a.srm", "x"));
  ASSERT_TRUE(client.Upload(Context(), "gba/b.srm", ""));
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folders, std::vector<std::string>{"gba/old"});
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, "gba/b.srm");
  EXPECT_EQ(listing->files[0].Size, 0);

  // Success with nothing in it, unlike a download of a missing file, which fails.
  auto missing = client.List(Context(), "nes");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->files.empty());
  EXPECT_TRUE(missing->folders.empty());
}

// A listing padded to 60 MB, however it is padded, costs the reader no more memory than
// a plain one: white space and long texts it keeps no part of stream through, an entry
// whose address or tag alone runs to megabytes is left out, and a single piece of
// markup that long (which the parser would have to hold whole) fails the listing.
TEST(ReadListing, APaddedAnswerIsNeverHeld) {
  // Entry a.srm comes before the padding and b.srm after it, so both in the result show that the
  // reader got through to the end.
  const std::string entry = "<d:response><d:href>/saves/gba/a.srm</d:href><d:propstat><d:prop><d:getetag>\"aa\""
                            "</d:getetag></d:prop></d:propstat></d:response>";
  const std::string last = "<d:response><d:href>/saves/gba/b.srm</d:href></d:response>";
  const std::string open = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
  const std::string close = "</d:multistatus>";
  // 60 MiB, or 62914560 bytes; it has to fit within kMaxListingBody, or the rows meant to succeed
  // would fail on size instead.
  constexpr std::size_t kPadding = 60u << 20;
  struct Case {
    const char* name;
    std::string head, padding, tail;
    std::vector<std::string> paths;  // empty: the listing fails
  } cases[] = {
      {"white space between entries", open + entry, " \n\t", last + close, {"gba/a.srm", "gba/b.srm"}},
      {"white space after the document", open + entry + last + close, "\n", "", {"gba/a.srm", "gba/b.srm"}},
      {"a long text no one reads", open + entry + "<d:response><d:href>/saves/gba/c.srm</d:href><d:junk>", "x",
       "</d:junk></d:response>" + last + close, {"gba/a.srm", "gba/c.srm", "gba/b.srm"}},
      {"an address of megabytes", open + entry + "<d:response><d:href>/saves/gba/", "c",
       ".srm</d:href></d:response>" + last + close, {"gba/a.srm", "gba/b.srm"}},
      {"a tag of megabytes", open + entry + "<d:response><d:href>/saves/gba/c.srm</d:href><d:propstat><d:prop>"
       "<d:getetag>", "e", "</d:getetag></d:prop></d:propstat></d:response>" + last + close,
       {"gba/a.srm", "gba/b.srm"}},
      {"a comment of megabytes", open + entry + "<!--", "-x", "-->" + last + close, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the body exists, so memory used by the body itself would count against the
    // limit below as well.
    const std::size_t before = testing::heapInUse();
    testing::PaddedBody body(c.head, c.padding, kPadding, c.tail);
    auto listing = readListing(body, "gba", "/saves/gba", kMaxListingBody, "key");
    // No paths stands for failure, and the message has to name the cause, so that a failure for
    // another reason does not pass.
    if (c.paths.empty()) {
      ASSERT_FALSE(listing);
      EXPECT_THAT(listing.error().message(), ::testing::HasSubstr("piece of markup"));
    } else {
      ASSERT_TRUE(listing) << listing.error().message();
      std::vector<std::string> paths;
      for (const RemoteFile& f : listing->files) paths.push_back(f.Path);
      EXPECT_EQ(paths, c.paths);
    }
    // Sizes are unsigned: taking the smaller of before and peak gives 0 instead of a huge number
    // when the peak lies below the start. The 4 MiB allowed is a fifteenth of the padding.
    EXPECT_LT(body.peak() - std::min(before, body.peak()), std::size_t{4} << 20);
  }
}

TEST_F(ClientTest, UploadKeepsEveryEarlierVersion) {
  for (std::string v : {"one", "two", "three"}) ASSERT_TRUE(client.Upload(Context(), "gba/z.srm", v));
  // Oldest first, with the current content as the last entry.
  auto history = svc->history("alice", "gba/z.srm");
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, (std::vector<std::string>{"one", "two", "three"}));
}

// A pass makes dozens of requests, some at once: they share a few connections instead
// of opening one each (and, over https, one handshake each).
TEST_F(ClientTest, RequestsReuseConnectionsAlsoAcrossThreads) {
  // Counted as a difference; the fixture's client has sent nothing yet, so its first connection is
  // included.
  const int before = svc->connectionCount();
  // Thirty requests one after the other, ten each of upload, listing and download.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.Upload(Context(), "gba/z.srm", "v" + std::to_string(i)));
    ASSERT_TRUE(client.List(Context(), "gba"));
    EXPECT_EQ(download("gba/z.srm"), "v" + std::to_string(i));
  }
  EXPECT_EQ(svc->connectionCount() - before, 1);

  const Client copy = client;  // copies share the connections too
  std::vector<std::jthread> threads;
  // Odd threads use the copy and even ones the original, so four requests at most run at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE((t % 2 ? copy : client).List(Context(), "gba").has_value());
    });
  }
  // Destroying a jthread joins it, so the count below is taken after the last request.
  threads.clear();
  EXPECT_LE(svc->connectionCount() - before, 4);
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
    // Seven statuses times three methods: the mapping must not depend on which call met the
    // failure.
    for (std::string method : {"PROPFIND", "GET", "PUT"}) {
      svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = c.status, .body = "nope"});
      // List, Download and Upload return different types; folding them into a Status, which means
      // success by default, lets one set of checks serve them.
      Status st;
      if (method == "PROPFIND") {
        auto r = client.List(Context(), "gba");
        st = r ? Status() : fail(r.error());
      } else if (method == "GET") {
        auto r = client.Download(Context(), "gba/x.srm");
        st = r ? Status() : fail(r.error());
      } else {
        st = client.Upload(Context(), "gba/x.srm", "x");
      }
      SCOPED_TRACE(fmt::format("{} answered {}", method, c.status));
      ASSERT_FALSE(st);
      if (c.fixed != nullptr) {
        EXPECT_TRUE(st.error().is(*c.fixed)) << st.error().message();
        EXPECT_EQ(st.error().message(), c.fixed->message());
      } else {
        const StatusError* se = st.error().as<StatusError>();
        ASSERT_NE(se, nullptr) << st.error().message();
        EXPECT_EQ(se->Code, c.status);
        EXPECT_EQ(st.error().message(), fmt::format("Quorvane answered {}: nope", c.status));
      }
    }
  }
}

TEST_F(ClientTest, NotFoundIsAnErrorExceptForListing) {
  auto get = client.Download(Context(), "gba/none.srm");
  ASSERT_FALSE(get);
  ASSERT_NE(get.error().as<StatusError>(), nullptr);
  EXPECT_EQ(get.error().as<StatusError>()->Code, 404);

  svc->injectFault(Fault{.method = "PUT", .status = 404});
  auto put = client.Upload(Context(), "gba/none.srm", "x");
  ASSERT_FALSE(put);
  ASSERT_NE(put.error().as<StatusError>(), nullptr);
  EXPECT_EQ(put.error().as<StatusError>()->Code, 404);
}

TEST_F(ClientTest, AccountSwitchesAndUnknownKeys) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));

  // Each call hands over a whole set of switches, so the ones left out are off again; the empty
  // set further down gives the account back.
  ASSERT_TRUE(svc->setSwitches("alice", {.storageFull = true}));
  auto full = client.Upload(Context(), "gba/a.srm", "y");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrStorageFull));
  EXPECT_TRUE(client.List(Context(), "gba")) << "a full account can still list";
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
  // An unknown key looks the same to the caller as an account that was turned off.
  auto stranger = New(svc->baseURL(), "qv_not_a_key", 10s).List(Context(), "gba");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is(ErrTurnedOff));
}

TEST_F(ClientTest, FailureBodyIsKeptAsReceivedButOnlyItsStart) {
  svc->injectFault(Fault{.method = "GET", .status = 500, .body = "  disk on fire\n"});
  auto r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  // Body keeps the bytes as they came, while the message trims the white space around them.
  EXPECT_EQ(r.error().as<StatusError>()->Body, "  disk on fire\n");
  EXPECT_EQ(r.error().message(), "Quorvane answered 500: disk on fire");

  svc->injectFault(Fault{.method = "GET", .status = 500, .body = ""});
  r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Quorvane answered 500: ");

  // A huge error page that never ends: only its start is read, and the call returns.
  svc->injectFault(Fault{.method = "GET", .status = 503, .body = std::string(1 << 20, 'e'), .stallAfter = 8192,
                         .stall = 30s});
  // The body stalls after 8192 bytes of its 1 MiB, for longer than the client's 10 seconds; a call
  // that read to the end would time out instead of returning the status.
  r = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  // 4096 bytes are kept, which have all arrived before the stall.
  EXPECT_EQ(r.error().as<StatusError>()->Body, std::string(4096, 'e'));
}

// A save is its own bytes: a body the client did not ask to be compressed, and did not
// decode, is not the save.
TEST_F(ClientTest, ADownloadInAnotherEncodingIsRefused) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "plain bytes"));
  // The status is 200, so the Content-Encoding header alone must make the client refuse.
  for (const char* encoding : {"gzip", "br", "deflate"}) {
    svc->injectFault(Fault{.method = "GET", .status = 200, .body = "\x1f\x8b compressed",
                           .headers = {{"Content-Encoding", encoding}}});
    auto r = client.Download(Context(), "gba/a.srm");
    ASSERT_FALSE(r) << encoding;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("encoded as")) << encoding;
  }
  // Identity means the bytes were left as they are, so this one counts as the save.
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
  // The first row succeeds although the fault stored nothing: an ETag equal to the hash of what
  // was sent is taken as proof, with no listing asked for. The rows without an ETag depend on what
  // the listing shows.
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
  // Each run gets a path of its own, gba/1.srm to gba/14.srm, so no row sees what an earlier one
  // stored.
  int n = 0;
  for (const Case& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ""));
      const std::string path = "gba/" + std::to_string(++n) + ".srm";
      // Stored before the fault is queued, or this upload would use it up.
      if (c.before) ASSERT_TRUE(client.Upload(Context(), path, *c.before));
      if (c.store == Store::asSent) {
        // Here the store really takes the upload and just leaves out the ETag; the other branch
        // answers 204 and changes nothing.
        svc->injectFault(Fault{.method = "PUT", .withoutETag = true});
      } else {
        svc->injectFault(Fault{.method = "PUT", .status = 204, .headers = c.headers});
      }
      Status st;
      if (streamed) {
        // Position in sent, shared with the reader by reference; it has to live until Upload
        // returns.
        std::size_t at = 0;
        st = client.Upload(Context(), path,
                           BodySource{static_cast<int64_t>(sent.size()),
                                      [&](std::span<char> buf) -> ErrorOr<std::size_t> {
                                        // Copies what fits and moves on: the 8 bytes of sent go
                                        // out as 5 and 3 through a 5-byte buffer, and the next
                                        // call returns 0, the end. This n hides the path counter.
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

TEST_F(ClientTest, ListingReaderDetails) {
  const std::string etag = std::string(64, 'a');
  // The default namespace, x and lp1 all stand for DAV:, so elements have to be matched by
  // namespace and not by prefix.
  std::string xml = R"(<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:x="DAV:" xmlns:lp1="DAV:">)"
                    // the folder itself, with and without a trailing slash
                    "<response><href>/saves/gba/</href><propstat><prop><resourcetype><collection/></resourcetype>"
                    "</prop></propstat></response>"
                    "<x:response><x:href>/saves/gba</x:href></x:response>"
                    // prefixes mixed, two propstat blocks merged, later texts winning
                    "<x:response><x:href>/saves/gba/Star%20Quest%20(USA).srm</x:href>"
                    "<x:propstat><x:prop><lp1:getcontentlength>1</lp1:getcontentlength>"
                    "<x:getetag>\"old\"</x:getetag></x:prop></x:propstat>"
                    "<x:propstat><x:prop><lp1:getcontentlength> 32768\n</lp1:getcontentlength>"
                    "<x:getetag>&quot;" +
                    etag +
                    "&quot;</x:getetag><x:getlastmodified>Tue, 03 Jun 2025 18:04:11 GMT</x:getlastmodified>"
                    "<x:resourcetype/></x:prop></x:propstat></x:response>"
                    // a collection found in any block makes a folder
                    "<response><href>/saves/gba/old/</href><propstat><prop><getetag>x</getetag></prop></propstat>"
                    "<propstat><prop><resourcetype><x:collection/></resourcetype></prop></propstat></response>"
                    // deeper than asked: only the last segment counts
                    "<response><href>/saves/gba/sub/deep.srm</href></response>"
                    // undecodable: left out
                    "<response><href>/saves/gba/bad%zz.srm</href></response>"
                    "<response><href>/saves/gba/bad%4.srm</href></response>"
                    "</multistatus>";
  auto listing = listServed(xml);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folders, std::vector<std::string>{"gba/old"});
  // Star Quest and deep.srm; the folder itself, the subfolder and the two names that cannot be
  // decoded are not files.
  ASSERT_EQ(listing->files.size(), 2u);
  const RemoteFile& star = listing->files[0];
  EXPECT_EQ(star.Path, "gba/Star Quest (USA).srm");
  // The second block's length replaces the 1 of the first, after the space and line break around
  // it are trimmed.
  EXPECT_EQ(star.Size, 32768);
  EXPECT_EQ(star.SHA256, etag);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(star.modified()), 1748973851);
  // The segment sub is dropped and the name put straight under the folder that was asked for.
  EXPECT_EQ(listing->files[1].Path, "gba/deep.srm");
  EXPECT_EQ(listing->files[1].Size, 0);
  // No date was given, which reads as the zero time, just as a missing length reads as 0.
  EXPECT_EQ(listing->files[1].modified(), Time{});
}

TEST_F(ClientTest, EntityTagsLoseOnlyTheirOuterQuotes) {
  // Quotes are taken off the two ends, doubled ones too, and nothing else is touched: a weak tag
  // loses its last quote but keeps the one after W/, and a space at the ends shields the quotes
  // inside it.
  struct Case {
    std::string etag, want;
  } cases[] = {
      {"&quot;abc&quot;", "abc"},     {"W/&quot;abc&quot;", "W/\"abc"}, {"abc", "abc"},
      {"&quot;&quot;abc&quot;&quot;", "abc"}, {"&quot;a&quot;b&quot;", "a\"b"}, {" &quot;abc&quot; ", " \"abc\" "},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getetag>" + c.etag + "</d:getetag>")));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_EQ(listing->files[0].SHA256, c.want) << c.etag;
  }
}

TEST_F(ClientTest, DatesAsServersWriteThemAndNothingOutOfRange) {
  const int64_t when = 1748973851;  // Tue, 03 Jun 2025 18:04:11 UTC
  // Signed 64-bit nanoseconds reach 9223372036 seconds either side of 1970. 1 January 2262 is
  // 9214646400 and fits; 12 April 2262 would be 9223372800, just 764 seconds too far, and is
  // dropped instead of wrapping.
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // none: the zero time
  } cases[] = {
      {"Tue, 03 Jun 2025 18:04:11 GMT", when},
      {"Tuesday, 03-Jun-25 18:04:11 GMT", when},
      {"Tue Jun  3 18:04:11 2025", when},
      {"Tue Jun 13 18:04:11 2025", when + 10 * 86400},
      // Also allowed, and sent by real servers.
      {"tue, 03 jun 2025 18:04:11 gmt", when},
      {"Tue Jun 03 18:04:11 2025", when},
      // A two-digit year is this century's, not the year 24.
      {"Mon, 03 Jun 24 18:04:11 GMT", 1717437851},
      // The edges of what the clock holds.
      {"Sat, 01 Jan 2262 00:00:00 GMT", 9214646400},
      {"Fri, 01 Jan 1678 00:00:00 GMT", -9214560000},
      // Beyond them: no date, never one wrapped around into the past.
      {"Sun, 12 Apr 2262 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Tue, 20 Sep 1677 00:00:00 GMT", std::nullopt},
      {"Tue, 03 Jun 1600 18:04:11 GMT", std::nullopt},
      // Not dates.
      {"2025-06-03T18:04:11Z", std::nullopt},
      {"Tue, 03 Jun 2025 25:04:11 GMT", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto listing = listServed(
        multistatus(fileEntry("/saves/gba/a.srm", "<d:getlastmodified>" + c.text + "</d:getlastmodified>")));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->files.size(), 1u) << "an unreadable date still lists the file";
    Time got = listing->files[0].modified();
    // The zero time doubles as "no date", so a caller cannot tell it from a true 1 January 1970.
    if (!c.want) {
      EXPECT_EQ(got, Time{}) << quote(c.text);
    } else {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.time_since_epoch()).count(), *c.want)
          << quote(c.text);
    }
  }
}

TEST_F(ClientTest, ContentLengthIsTrimmedThenDecimal) {
  // White space is trimmed at the ends but not inside, nothing left means 0, and one sign is
  // allowed, so -3 comes through as it stands. Twenty nines exceed the int64 limit of
  // 9223372036854775807 and fail.
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // none: the listing fails
  } cases[] = {
      {"42", 42}, {" 42\t\n", 42}, {"", 0}, {"   ", 0}, {"+7", 7}, {"-3", -3}, {"12abc", std::nullopt},
      {"0x10", std::nullopt}, {"4 2", std::nullopt}, {"99999999999999999999", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // A bad length anywhere fails the listing, even on an entry that would be skipped.
    auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getcontentlength>" + c.text +
                                                                            "</d:getcontentlength>") +
                                          fileEntry("/saves/gba/", "")));
    if (c.want) {
      ASSERT_TRUE(listing) << quote(c.text) << ": " << listing.error().message();
      ASSERT_EQ(listing->files.size(), 1u);
      EXPECT_EQ(listing->files[0].Size, *c.want) << quote(c.text);
    } else {
      ASSERT_FALSE(listing) << quote(c.text);
      EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
    }
  }
}

TEST_F(ClientTest, UnreadableListingsFail) {
  // Cut short, wrongly nested or not XML: the caller sees one prefix for them all, and has to get
  // an error, since an empty list would look like a folder without saves.
  const std::string cases[] = {
      "",                                     // the reader meets the end at once
      "<multistatus><response>",              // cut short
      "<multistatus></response></multistatus>",
      "not xml at all",
      "\x01\x02\x03",
  };
  for (const auto& body : cases) {
    auto listing = listServed(body);
    ASSERT_FALSE(listing) << quote(body);
    EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
  }
  auto empty = listServed("");
  EXPECT_EQ(empty.error().message(), "reading the save list: unexpected end of input");

  // Well-formed without any response, whatever the root: two empty lists.
  for (std::string body : {"<anything/>", "<d:multistatus xmlns:d=\"DAV:\"><d:other/></d:multistatus>"}) {
    auto listing = listServed(body);
    ASSERT_TRUE(listing) << body << ": " << listing.error().message();
    EXPECT_TRUE(listing->files.empty());
    EXPECT_TRUE(listing->folders.empty());
  }
}

TEST_F(ClientTest, HostileListingsNeverEscapeTheFolder) {
  // Names that would climb or smuggle a separator: each ends up as one plain segment
  // below gba, or is left out.
  std::string xml = multistatus(
      fileEntry("/saves/gba/..", "") + fileEntry("/saves/gba/%2E%2E", "") + fileEntry("/saves/gba/.", "") +
      fileEntry("/saves/gba/a%00b.srm", "") + fileEntry("/saves/gba/%2F", "") + fileEntry("/", "") +
      fileEntry("", "") + fileEntry("/saves/gba/..%2F..%2Fetc%2Fpasswd", "") +
      fileEntry("/saves/gba/ok.srm", ""));
  auto listing = listServed(xml);
  ASSERT_TRUE(listing) << listing.error().message();
  // %2E%2E decodes to .. and is left out like the plain one, and so are the single dot and the
  // name with a zero byte. ..%2F..%2Fetc%2Fpasswd decodes to a path whose last segment is passwd,
  // which lands directly below gba.
  std::vector<std::string> paths;
  for (const auto& f : listing->files) paths.push_back(f.Path);
  // "%2F" decodes to "/saves/gba//": its last segment is the folder's own name.
  EXPECT_EQ(paths, (std::vector<std::string>{"gba/gba", "gba/passwd", "gba/ok.srm"}));
  for (const auto& p : paths) {
    EXPECT_EQ(p.find("/", 4), std::string::npos) << p;
    EXPECT_EQ(p.find('\0'), std::string::npos);
  }
}

TEST_F(ClientTest, HostileListingsAreRefusedOrHarmless) {
  // Declared entities are never expanded.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
      multistatus(fileEntry("/saves/gba/&c;.srm", "<d:getetag>&c;</d:getetag>"));
  // Refusing the document and listing it without expansion are both accepted. Expanded, c would be
  // 8 times 8 times 10, or 640 characters, well over the 100 allowed.
  auto listing = listServed(laughs);
  if (listing) {
    for (const auto& f : listing->files) EXPECT_LT(f.SHA256.size(), 100u);
  } else {
    EXPECT_TRUE(listing.error().message().starts_with("reading the save list: "));
  }

  // External entities would read local files; they are not fetched.
  std::string external = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                          multistatus(fileEntry("/saves/gba/a.srm", "<d:getetag>&x;</d:getetag>"));
  listing = listServed(external);
  // The passwd file names the root user, so "root:" in a tag would show that it was read.
  if (listing) {
    for (const auto& f : listing->files) EXPECT_EQ(f.SHA256.find("root:"), std::string::npos);
  }

  // Very deep nesting: no crash either way.
  std::string deep = "<multistatus><response>";
  // 200000 levels could exhaust the stack of a reader that calls itself for each one. The href
  // comes after they are closed again, so it still belongs to the response and the file must be
  // listed.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "<href>/saves/gba/x.srm</href></response></multistatus>";
  listing = listServed(deep);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);

  // An answer beyond the listing cap is refused before it is parsed.
  std::string huge = "<multistatus>" + std::string(kMaxListingBody, ' ') + "</multistatus>";
  // The spaces alone fill the cap, and the 27 characters of the two tags push the answer past it.
  listing = listServed(huge);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
}

TEST_F(ClientTest, DownloadStreamsAndTheCallerSetsTheCap) {
  std::string big(3 << 20, '\0');
  // A pattern instead of zeros, so bytes lost or out of order would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client.Upload(Context(), "gba/big.srm", big));

  auto body = client.Download(Context(), "gba/big.srm");
  ASSERT_TRUE(body);
  // Reading stops at the limit without using up the body; the next call goes on at byte 1000.
  auto head = readAtMost(**body, 1000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 1000));
  auto rest = readAtMost(**body, big.size());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*head + *rest, big);

  // Download returns as soon as the answer starts, long before its end has been sent.
  svc->injectFault(Fault{.method = "GET", .stallAfter = 1000, .stall = 30s});
  // The fault lets 1000 bytes through and then waits 30 seconds, three times the client's
  // time-out. The test asks for exactly these 1000, so neither call has to wait for the rest.
  body = client.Download(Context(), "gba/big.srm");
  ASSERT_TRUE(body);
  head = readAtMost(**body, 1000);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 1000));
}

// The size a body is said to have only makes room: what is read is the body, up to the
// cap, whether the size given was right, too small, too large or past the cap.
TEST(ReadAtMost, TheExpectedSizeChangesNothingRead) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  // The expected size is a hint: with a limit of 150000 and 1 << 30 expected, the result is still
  // the first 150000 of the 200000 bytes.
  struct Case {
    std::size_t limit, expected;
  };
  for (Case c : {Case{300000, 200000}, Case{300000, 1000}, Case{300000, 250000}, Case{150000, 200000},
                 Case{150000, 1 << 30}, Case{300000, 0}}) {
    testing::PiecesBody body(bytes, 7000);
    auto read = api::readAtMost(body, c.limit, c.expected);
    // Reaching the limit is success, not an error, so a caller that must notice an oversized body
    // needs a limit above the size it accepts.
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes.substr(0, c.limit)) << "limit " << c.limit << ", expected " << c.expected;
  }
}

TEST_F(ClientTest, BodyCutShortIsAReadError) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));
  // The connection ends after 5000 of 100000 bytes. Download has succeeded by then, so reading has
  // to report it; 5000 bytes returned as success would pass for the save.
  svc->injectFault(Fault{.method = "GET", .cutAfter = 5000});
  auto body = client.Download(Context(), "gba/a.srm");
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = readAtMost(**body, 1 << 20);
  EXPECT_FALSE(bytes);
}

TEST_F(ClientTest, CancellationReturnsPromptly) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));
  using Clock = std::chrono::steady_clock;

  {  // while waiting for the answer
    svc->injectFault(Fault{.method = "PROPFIND", .delay = 30s});
    std::stop_source stop;
    // Stops the source after 100 ms, while List below is blocked. Declared after stop, so it is
    // destroyed before it.
    StopLater later(stop, 100ms);
    auto start = Clock::now();
    auto listing = client.List(Context(stop.get_token()), "gba");
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().is(ErrCanceled)) << listing.error().message();
    EXPECT_LT(Clock::now() - start, 10s);
  }
  {  // while the caller reads the body; the reader waits for data rather than spinning
    svc->injectFault(Fault{.method = "GET", .stallAfter = 100, .stall = 30s});
    std::stop_source stop;
    auto body = client.Download(Context(stop.get_token()), "gba/a.srm");
    ASSERT_TRUE(body);
    // Started only once Download has returned, so the stop falls into the read and not into the
    // request.
    StopLater later(stop, 300ms);
    auto start = Clock::now();
    auto cpuBefore = threadCpu();
    auto bytes = readAtMost(**body, 1 << 20);
    auto cpuUsed = threadCpu() - cpuBefore;
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().is(ErrCanceled)) << bytes.error().message();
    EXPECT_LT(Clock::now() - start, 10s);
    // A reader that spins instead of waiting burns about the whole 300 ms stall.
    EXPECT_LT(cpuUsed, 150ms) << "the stalled read kept the processor busy";
  }
  {  // a context's deadline
    svc->injectFault(Fault{.method = "PUT", .delay = 30s});
    // The context's own limit gives ErrDeadlineExceeded, which callers can tell from ErrTimedOut,
    // the client's limit.
    auto st = client.Upload(Context().withTimeout(100ms), "gba/a.srm", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().message();
  }
  {  // already cancelled: nothing is sent
    std::stop_source stop;
    // Stopped before the call, so Upload has to look at the context before it sends; the request
    // count proves it.
    stop.request_stop();
    int before = svc->requestCount("PUT");
    auto st = client.Upload(Context(stop.get_token()), "gba/a.srm", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrCanceled));
    EXPECT_EQ(svc->requestCount("PUT"), before);
  }
  {  // the client's handles, given back by the transfers cut short above, serve whole ones
    auto listing = client.List(Context(), "gba");
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->files.size(), 1u);
    auto body = client.Download(Context(), "gba/a.srm");
    ASSERT_TRUE(body) << body.error().message();
    auto bytes = readAtMost(**body, 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The earlier content, so neither the upload cut off at its deadline nor the one cancelled in
    // advance has replaced it.
    EXPECT_EQ(*bytes, std::string(100000, 'a'));
  }
}

// Waiting on a slow service costs no wake-ups but the answer's: no timer wakes the
// waiting thread (each wake-up takes a handheld's processor out of its sleep).
TEST_F(ClientTest, AWaitOnASlowServiceSleeps) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  auto voluntarySwitches = [] {
    struct rusage ru {};
    // ru_nvcsw counts the times the thread gave up the processor to wait, which is once for each
    // sleep; a wait broken up by a timer would add one for every wake-up.
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw;
  };
  svc->injectFault(Fault{.method = "PROPFIND", .delay = 1500ms});
  std::stop_source stop;  // a context that can be cancelled, as the engine's is
  const long before = voluntarySwitches();
  // Cancellable and with a deadline at once, so the wait has two things to watch besides the
  // answer and must do it without waking up to look.
  auto listing = client.List(Context(stop.get_token()).withTimeout(30s), "gba");
  const long slept = voluntarySwitches() - before;
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.size(), 1u);
  // The answer wakes it once or twice; a timer would wake it several times a second.
  EXPECT_LE(slept, 3) << "the thread was woken " << slept << " times while the service was silent";
}

// The requests of one client take turns with the same curl handles: nothing a request
// set may carry over to the next, neither its credentials nor its method.
TEST(HttpClientTest, NothingOfOneRequestCarriesOverToTheNext) {
  LocalService svc;
  ASSERT_TRUE(New(svc->baseURL(), svc.key, 10s).Upload(Context(), "gba/a.srm", "abc"));
  // One client for the three requests below, which run one after another and so can take the same
  // handle.
  const HttpClient http(10s);
  const std::string url = svc->baseURL() + "/saves/gba/a.srm";
  const BasicAuth auth{"quorvane", svc.key};
  auto send = [&](HttpRequest req) -> std::pair<int, std::string> {
    auto r = http.send(Context(), std::move(req));
    // A transport failure becomes status 0, which no HTTP answer has, with the message in place of
    // the body.
    if (!r) return {0, r.error().message()};
    auto bytes = readAtMost(*r->body, 1 << 20);
    return {r->status, bytes ? *bytes : bytes.error().message()};
  };
  // The order matters: HEAD with credentials first, then a request without, then one with them
  // again, so that either setting left behind would change the next result.
  EXPECT_EQ(send({.method = "HEAD", .url = url, .auth = auth}), std::make_pair(200, std::string()));
  EXPECT_EQ(send({.url = url}).first, 401);  // no credentials of the request before
  EXPECT_EQ(send({.url = url, .auth = auth}), std::make_pair(200, std::string("abc")));  // a GET, not a HEAD
}

TEST_F(ClientTest, TimeOutCoversTheWholeExchange) {
  // The limit also holds for the upload of 100000 bytes right below, so it is stretched by
  // timeScale.
  Client quick = New(svc->baseURL(), svc.key, 300ms * testing::timeScale());
  ASSERT_TRUE(quick.Upload(Context(), "gba/a.srm", std::string(100000, 'a')));

  svc->injectFault(Fault{.method = "PROPFIND", .delay = 30s});
  auto listing = quick.List(Context(), "gba");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is(ErrTimedOut)) << listing.error().message();
  EXPECT_EQ(listing.error().as<TransportFailure>(), nullptr) << "the client's own time-out is ErrTimedOut alone";

  // The clock keeps running after Download has returned.
  svc->injectFault(Fault{.method = "GET", .stallAfter = 100, .stall = 30s});
  // Download succeeds because the answer has begun; the time-out then has to reach the caller
  // through the read.
  auto body = quick.Download(Context(), "gba/a.srm");
  ASSERT_TRUE(body) << body.error().message();
  auto bytes = readAtMost(**body, 1 << 20);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is(ErrTimedOut)) << bytes.error().message();
}

TEST_F(ClientTest, ConnectionFailuresComeBackAsErrors) {
  // A port that nothing listens on, so the connection is refused at once.
  uint16_t port = testing::freePort();
  auto listing = New(fmt::format("http://127.0.0.1:{}", port), "k", 5s).List(Context(), "gba");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().as<StatusError>(), nullptr);
  EXPECT_NE(listing.error().message().find("127.0.0.1"), std::string::npos) << listing.error().message();
  // What kind of failure it was travels with the error, for the screen to say.
  const auto* failure = listing.error().as<TransportFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, TransportFailure::Network);
  EXPECT_EQ(failure->curlCode, 7);  // CURLE_COULDNT_CONNECT
}

TEST_F(ClientTest, StoreRequestsFollowNoRedirect) {
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "kept"));
  // Adds up the three methods, because a followed redirect may change the method: a PUT repeated
  // as a GET would be missed by a count of PUTs alone.
  auto storeRequests = [&] { return svc->requestCount("PROPFIND") + svc->requestCount("GET") + svc->requestCount("PUT"); };
  // A move on the same service, and one to another host name for it (as a move to
  // "www." would be): followed, a PUT would store an empty file and the other host
  // would see no credentials.
  const std::string sameHost = svc->baseURL() + "/saves/gba/a.srm";
  // The same service under another host name, so a request that followed would still be counted.
  const std::string otherHost = fmt::format("http://localhost:{}/saves/gba/a.srm", svc->port());
  for (int status : {301, 302, 303, 307, 308}) {
    for (const std::string& location : {sameHost, otherHost}) {
      for (std::string method : {"PROPFIND", "GET", "PUT"}) {
        SCOPED_TRACE(fmt::format("{} answered {} to {}", method, status, location));
        svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = status, .body = "moved\n",
                               .headers = {{"Location", location}}});
        const int before = storeRequests();
        Status st;
        if (method == "PROPFIND") {
          auto r = client.List(Context(), "gba");
          st = r ? Status() : fail(r.error());
        } else if (method == "GET") {
          auto r = client.Download(Context(), "gba/a.srm");
          st = r ? Status() : fail(r.error());
        } else {
          st = client.Upload(Context(), "gba/a.srm", "new content");
        }
        ASSERT_FALSE(st) << "a redirect is never success";
        // A followed request without credentials would be answered 401 and surface as
        // ErrTurnedOff.
        EXPECT_FALSE(st.error().is(ErrTurnedOff)) << st.error().message();
        const StatusError* se = st.error().as<StatusError>();
        ASSERT_NE(se, nullptr) << st.error().message();
        EXPECT_EQ(se->Code, status);
        EXPECT_EQ(se->Location, location);
        // The target stands quoted in the message, and the line break after "moved" is trimmed.
        EXPECT_EQ(st.error().message(), fmt::format("Quorvane answered {} with Location {}: moved", status, quote(location)));
        EXPECT_EQ(storeRequests(), before + 1) << "the redirect was followed";
      }
    }
  }
  // Ten of the thirty redirected calls were uploads, and none left a version behind.
  EXPECT_EQ(svc->history("alice", "gba/a.srm").value(), std::vector<std::string>{"kept"});
}

TEST_F(ClientTest, EchoedCredentialsNeverReachAMessage) {
  // Checks the message and, for a StatusError, the body and location it carries, since those can
  // be shown or stored too. kKeyRemoved must be there as well: it shows that the echo was found
  // and replaced, not that the text was dropped.
  auto expectClean = [&](const Error& err) {
    EXPECT_TRUE(testing::noKeyIn(err.message(), svc.key)) << err.message();
    if (const StatusError* se = err.as<StatusError>()) {
      EXPECT_TRUE(testing::noKeyIn(se->Body, svc.key)) << se->Body;
      EXPECT_TRUE(testing::noKeyIn(se->Location, svc.key)) << se->Location;
    }
    EXPECT_NE(err.message().find(kKeyRemoved), std::string::npos) << err.message();
  };

  for (const auto& [form, body] : testing::echoedKeyForms(svc.key)) {
    SCOPED_TRACE(form);
    for (std::string method : {"PROPFIND", "GET", "PUT"}) {
      svc->injectFault(Fault{.method = method, .pathPrefix = "/saves/", .status = 500, .body = body});
      Status st;
      if (method == "PROPFIND") {
        auto r = client.List(Context(), "gba");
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

  // Here the key comes back in a header instead of the body.
  svc->injectFault(Fault{.method = "GET", .status = 302, .headers = {{"Location", "https://elsewhere/?k=" + svc.key}}});
  auto moved = client.Download(Context(), "gba/a.srm");
  ASSERT_FALSE(moved);
  expectClean(moved.error());

  // A key is no number, so the listing fails on the length, and the message about the bad text has
  // to leave the key out.
  auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getcontentlength>" + svc.key +
                                                                          "</d:getcontentlength>")));
  ASSERT_FALSE(listing);
  expectClean(listing.error());
}

TEST_F(ClientTest, ListingIsReadAsItArrives) {
  // Long enough to arrive in many reads and to make the reader pause the transfer, with
  // a stall half-way; every entry must come out whole, in order.
  constexpr int kEntries = 20000;
  std::string responses;
  for (int i = 0; i < kEntries; ++i) {
    // The number is padded to five digits, 42 giving 00042, and also serves as the length and as
    // the text hashed into the tag, so an entry mixed up with its neighbour would show.
    responses += fileEntry(fmt::format("/saves/gba/Save%20{:05}%20%28USA%29.srm", i),
                           fmt::format("<d:getcontentlength>{}</d:getcontentlength>"
                                       "<d:getetag>&quot;{}&quot;</d:getetag>"
                                       "<d:getlastmodified>Tue, 03 Jun 2025 18:04:11 GMT</d:getlastmodified>",
                                       i, sha256Hex(std::to_string(i))));
  }
  const std::string xml = multistatus(responses);
  ASSERT_GT(xml.size(), 4u << 20);
  svc->injectFault(Fault{.method = "PROPFIND", .pathPrefix = "/saves/gba/", .status = 207, .body = xml,
                         .contentType = "application/xml", .stallAfter = xml.size() / 2, .stall = 200ms});
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; i += 997) {
    const RemoteFile& f = listing->files[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.Path, fmt::format("gba/Save {:05} (USA).srm", i));
    EXPECT_EQ(f.Size, i);
    EXPECT_EQ(f.SHA256, sha256Hex(std::to_string(i)));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(f.modified()), 1748973851);
  }
}

// ---- pairing ------------------------------------------------------------------------

TEST_F(ClientTest, PairingWaitsThenClaims) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_FALSE(pairing->Code.empty());
  EXPECT_FALSE(pairing->PollToken.empty());
  EXPECT_EQ(pairing->VerificationURL, svc->baseURL() + "/link?code=" + pairing->Code);
  EXPECT_FALSE(pairing->ExpiresAt.empty());
  EXPECT_GT(pairing->IntervalSeconds, 0);

  auto waiting = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_FALSE(waiting->has_value());

  ASSERT_TRUE(svc->claimPairing(pairing->Code, "alice", "Living-room handheld"));
  auto claimed = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_TRUE(claimed) << claimed.error().message();
  // Two layers: the request succeeded, and it also holds a claim. Both are checked before the
  // claim is opened.
  ASSERT_TRUE(claimed->has_value());
  EXPECT_EQ((*claimed)->DeviceName, "Living-room handheld");

  // The new key opens alice's store.
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  // A client of its own with the token from the claim; it sees the file that the fixture's client
  // uploaded with alice's key, so both keys open one store.
  auto listing = New(svc->baseURL(), (*claimed)->Token, 10s).List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.size(), 1u);
}

TEST_F(ClientTest, PairingFollowsRedirects) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  const int before = svc->requestCount("POST");
  // Unlike the store's requests, pairing follows a redirect. The fault serves one request, so the
  // repeat at the same path reaches the service, and with 308 it stays a POST: two in the count.
  svc->injectFault(Fault{.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 308,
                         .headers = {{"Location", svc->baseURL() + "/v1/devices/pairings"}}});
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_FALSE(pairing->PollToken.empty());
  EXPECT_EQ(svc->requestCount("POST"), before + 2);
}

TEST_F(ClientTest, ExpiredPairingIsCodeExpired) {
  // The code lives 50 ms and the test sleeps at least 100, so it has run out whatever the
  // scheduling.
  svc->setPairingLifetime(50ms);
  Client anonymous = New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing);
  std::this_thread::sleep_for(100ms);
  auto poll = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().is(ErrCodeExpired));
  EXPECT_EQ(poll.error().message(), "the code expired");
  // Expiry holds on the side of the claim too, not just for the poll.
  EXPECT_FALSE(svc->claimPairing(pairing->Code, "alice", "late"));

  auto unknown = anonymous.PollPairing(Context(), "no-such-token");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrCodeExpired));
}

TEST_F(ClientTest, PairingAnswersAreCheckedStrictly) {
  Client anonymous = New(svc->baseURL(), "", 10s);
  const std::string start = "/v1/devices/pairings";
  const std::string poll = "/v1/devices/pairings/poll";
  // The path of poll begins with that of start, so an answer left over from one call could be
  // given to the other; each is queued just before its call.
  auto answer = [&](const std::string& path, int status, const std::string& body) {
    svc->injectFault(Fault{.method = "POST", .pathPrefix = path, .status = status, .body = body,
                           .contentType = "application/json"});
  };

  answer(start, 200,
         R"({"code":"AB12","pollToken":"t","verificationUrl":"https://x/link","expiresAt":"soon","intervalSeconds":3,"extra":[1,{}]})");
  auto ok = anonymous.StartPairing(Context());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Code, "AB12");
  EXPECT_EQ(ok->IntervalSeconds, 3);
  EXPECT_EQ(ok->ExpiresAt, "soon");

  // A value of the wrong type fails the whole answer, even when it is a single member; 2.5 is
  // refused too, not rounded to a whole interval.
  for (std::string body : {R"({"expiresAt":5})", R"({"intervalSeconds":"5"})", R"({"intervalSeconds":2.5})",
                           R"({"code":true})", R"([1,2])", R"("text")", "", "{"}) {
    answer(start, 200, body);
    auto bad = anonymous.StartPairing(Context());
    EXPECT_FALSE(bad) << body;
  }

  // A claim needs the exact word "claimed". "Claimed", another word or no status at all reads as
  // not yet claimed, and a missing device leaves the name empty.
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
  // The first four bodies have no content or a value of the wrong type; the last two carry a key
  // and are broken after it, one cut off and one followed by a surplus brace.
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
    // For the store 401, 402 and 507 have errors of their own; here the caller gets the bare
    // status.
    ASSERT_NE(r.error().as<StatusError>(), nullptr) << status;
    EXPECT_EQ(r.error().as<StatusError>()->Code, status);
    EXPECT_FALSE(r.error().is(ErrTurnedOff) || r.error().is(ErrNeedsPlan) || r.error().is(ErrStorageFull) ||
                 r.error().is(ErrCodeExpired));
  }
  answer(poll, 401, "no");
  auto r = anonymous.PollPairing(Context(), "t");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<StatusError>(), nullptr);
  EXPECT_EQ(r.error().as<StatusError>()->Code, 401);
}


// ---- TLS and proxies ------------------------------------------------------------------

// A CONNECT proxy on loopback, as some home networks have: it answers "200 Connection
// established" itself, then relays the bytes of the tunnel both ways.
class ConnectProxy {
 public:
  // Port 0 lets the system choose a free one, and getsockname writes the choice back into addr.
  // The acceptor starts last, when the socket, pipe and port are in place.
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order is fixed by ||: bind, listen, ask for the port, make the pipe; the first failure
    // stops the chain.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot start the proxy");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    (void)!::write(stop_[1], "x", 1);
    // The byte just written is not read by anyone, so the pipe stays readable and wakes the
    // acceptor and each tunnel alike. The acceptor is joined first because it alone adds to
    // tunnels_; after that the vector can be cleared without a race.
    acceptor_.join();
    tunnels_.clear();  // joins them; each sees the stop pipe
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int tunnelsOpened() const { return opened_; }

 private:
  bool stopping() const {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void acceptLoop() {
    for (;;) {
      // Waits without a time limit for a connection or the stop pipe, and the pipe is looked at
      // first, so no connection is accepted once it is seen to be readable.
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // The thread stays in tunnels_ after its tunnel has ended, until the destructor.
      if (client >= 0) tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buf[16384];
    // The request may arrive in several pieces, so it is collected until the blank line that ends
    // an HTTP head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    unsigned port = 0;
    if (!head.starts_with("CONNECT 127.0.0.1:") || std::sscanf(head.c_str() + 18, "%u", &port) != 1) {
      (void)!::write(client, "HTTP/1.1 403 Forbidden\r\n\r\n", 27);
      return (void)::close(client);
    }
    int server = testing::connectFrom(static_cast<uint16_t>(port));
    if (server < 0) return (void)::close(client);
    ++opened_;
    const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    (void)!::write(client, established.data(), established.size());
    // Client at 0 and server at 1, so 1 - i is the other side in the loop below.
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    bool open = true;
    while (open && ::poll(fds, 3, -1) > 0 && fds[2].revents == 0) {
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up sets revents as well; the read then returns 0 and ends the tunnel.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream, an error or a short write on either side closes both, so the tunnel is
        // not left half open.
        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(server);
    ::close(client);
  }

  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  // Counted on the tunnel threads and read from the test's, hence atomic.
  std::atomic<int> opened_{0};
  std::jthread acceptor_;
  std::vector<std::jthread> tunnels_;
};

// Only the proxy named here may be used, whatever the environment of the test run.
struct ProxyEnvironment {
  explicit ProxyEnvironment(const std::string& url)
      : https("https_proxy", url), httpsUpper("HTTPS_PROXY", std::nullopt), http("http_proxy", std::nullopt),
        all("all_proxy", std::nullopt), allUpper("ALL_PROXY", std::nullopt), none("no_proxy", std::nullopt),
        noneUpper("NO_PROXY", std::nullopt) {}
  testing::ScopedEnv https, httpsUpper, http, all, allUpper, none, noneUpper;
};

TEST(ProxyTest, AnswersComeFromTheServiceNotFromTheProxy) {
  // TLS is needed for the test: curl opens a CONNECT tunnel for https and would send plain http
  // without one.
  LocalService svc(testing::Tls::On);
  testing::ScopedEnv trust(kExtraTrustVariable, svc.caFile);
  // Declared before the client, so the client and its connections are gone before the proxy stops.
  ConnectProxy proxy;
  ProxyEnvironment env(proxy.url());
  Client client = New(svc->baseURL(), svc.key, 10s);

  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "through the tunnel"));
  EXPECT_EQ(svc->content("alice", "gba/a.srm").value(), "through the tunnel");

  // The proxy's own "200 Connection established" is no answer of the service's.
  auto missing = client.Download(Context(), "gba/none.srm");
  ASSERT_FALSE(missing) << "a 404 read as a save";
  ASSERT_NE(missing.error().as<StatusError>(), nullptr) << missing.error().message();
  EXPECT_EQ(missing.error().as<StatusError>()->Code, 404);

  svc->injectFault(Fault{.method = "PUT", .status = 500, .body = "disk full"});
  auto refused = client.Upload(Context(), "gba/a.srm", "never stored");
  ASSERT_FALSE(refused) << "an upload that failed reported as done";
  EXPECT_EQ(refused.error().message(), "Quorvane answered 500: disk full");

  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].SHA256, sha256Hex("through the tunnel"));
  // A single version: the refused upload left nothing behind.
  EXPECT_EQ(svc->history("alice", "gba/a.srm").value(), std::vector<std::string>{"through the tunnel"});
  // One tunnel, reused by every request after the first.
  EXPECT_EQ(proxy.tunnelsOpened(), 1);
}

TEST(TlsTest, ExtraTrustAddsACertificateAndVerificationStaysOn) {
  LocalService svc(testing::Tls::On);
  ASSERT_TRUE(svc->baseURL().starts_with("https://127.0.0.1:")) << svc->baseURL();
  // A client of its own each time: a connection, once verified, is reused by its client.
  auto listWith = [&](std::optional<std::string> trustFile) {
    // Set for the time of one listing and restored on return; without a value the variable is
    // unset, whatever the test run had.
    testing::ScopedEnv trust(kExtraTrustVariable, std::move(trustFile));
    return New(svc->baseURL(), svc.key, 10s).List(Context(), "gba");
  };

  auto trusted = listWith(svc.caFile);
  ASSERT_TRUE(trusted) << trusted.error().message();

  auto unknown = listWith(std::nullopt);
  ASSERT_FALSE(unknown) << "a certificate nobody vouches for was accepted";
  EXPECT_EQ(unknown.error().as<StatusError>(), nullptr);
  ASSERT_NE(unknown.error().as<TransportFailure>(), nullptr) << unknown.error().message();
  EXPECT_EQ(unknown.error().as<TransportFailure>()->kind, TransportFailure::Tls);

  testing::TempDir dir;
  // A proper certificate, but from an authority that has nothing to do with this service.
  testing::writeTestFile(dir / "other.pem", testing::makeTestCertificates().caPem);
  auto other = listWith(dir / "other.pem");
  ASSERT_FALSE(other) << "trusting one authority trusted another";

  for (const std::string& broken : {dir / "missing.pem", dir / "empty.pem"}) {
    // One path leads nowhere and the other to text without a certificate. In both cases the client
    // must not go on with the system's trust alone, and the second call must fail like the first.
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
    EXPECT_FALSE(New(svc->baseURL(), svc.key, 10s).List(Context(), "gba"));
  }

  // The host name is checked too: a certificate for 127.0.0.1 alone is refused when the
  // service is reached as localhost, trusted authority or not.
  testing::TestCertificates narrow = testing::makeTestCertificates({"127.0.0.1"});
  testing::writeTestFile(dir / "ca.pem", narrow.caPem);
  testing::writeTestFile(dir / "cert.pem", narrow.certPem);
  testing::writeTestFile(dir / "key.pem", narrow.keyPem);
  // A second service beside svc, with its own data folder and the narrow certificate.
  server::Options options;
  options.dataDir = dir / "data";
  options.tlsCertFile = dir / "cert.pem";
  options.tlsKeyFile = dir / "key.pem";
  auto narrowService = server::Service::Start(options);
  ASSERT_TRUE(narrowService) << narrowService.error().message();
  testing::ScopedEnv trust(kExtraTrustVariable, dir / "ca.pem");
  const uint16_t port = (*narrowService)->port();
  auto rightName = New(fmt::format("https://127.0.0.1:{}", port), "k", 10s).List(Context(), "gba");
  ASSERT_FALSE(rightName);
  // This failure is the one wanted: the service refused an unknown key, which it can do only after
  // a finished handshake.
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
  const std::string_view builtIn = "built-in certificates";
  // An entry counts when it is a file with something in it; a missing path, an empty file and a
  // folder are passed over. The contents are not looked at here: "a bundle" is no certificate and
  // still wins.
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
  // Every call builds a client with its own trust, so a connection verified under one source is
  // not reused under another.
  auto get = [&](TrustSource trust) {
    HttpClient http(10s, std::move(trust));
    return http.send(Context(), HttpRequest{.url = svc->baseURL() + "/saves/gba/"});
  };

  auto builtIn = get({noBundle, ca});
  ASSERT_TRUE(builtIn) << builtIn.error().message();
  // No credentials are sent, so 401 is the sign that the certificate was accepted.
  EXPECT_EQ(builtIn->status, 401);

  // The built-in authority given here did not sign the service's certificate, so the system file
  // must have been used, and used first.
  auto file = get({{svc.caFile}, other});
  ASSERT_TRUE(file) << "the system's bundle was not used: " << file.error().message();

  auto wrongBuiltIn = get({noBundle, other});
  ASSERT_FALSE(wrongBuiltIn) << "a certificate that the built-in bundle does not vouch for was accepted";

  auto nothing = get({noBundle, ""});
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message().find("no CA certificates"), std::string::npos) << nothing.error().message();

  // The extra trust adds to the built-in bundle as it does to the system's.
  testing::ScopedEnv trust(kExtraTrustVariable, svc.caFile);
  // With neither other source able to vouch, the extra file alone lets the request through.
  auto extra = get({noBundle, other});
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(extra->status, 401);
}

}  // namespace
}  // namespace quorvane::api
