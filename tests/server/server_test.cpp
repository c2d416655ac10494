// The server on its own: persistence, history, path safety, releases, faults, the /link
// page, dates and markup, and the program with its subcommands (by both its names).
#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "support/services.h"
#include "base/sha256.h"
#include "server/html.h"
#include "server/pairing.h"
#include "server/web.h"
#include "boot/systemd_unit.h"
#include "support/systemd_dump.h"
#include "support/tls.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using testing::LocalService;

// Takes the address and key that svc has at the moment of the call, so a test that restarts the
// service calls this again before its next request.
api::Client clientFor(LocalService& svc) { return api::New(svc->baseURL(), svc.key, 10s); }

// Sends the given headers and nothing to identify an account, so what it fetches is reachable
// without a key. The client is built on the first call and shared by the later ones.
ErrorOr<api::HttpResponse> get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  static const api::HttpClient http(10s);
  api::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  return http.send(Context(), std::move(req));
}

// Reads at most 1 MiB (1 << 20 bytes). A failed read comes back as an empty string, which then
// fails the caller's comparison instead of stopping the test here.
std::string readAll(api::HttpResponse& r) {
  auto bytes = api::readAtMost(*r.body, 1 << 20);
  return bytes ? *bytes : "";
}

TEST(ServerTest, StoreAndHistorySurviveARestart) {
  LocalService svc;
  auto client = clientFor(svc);
  ASSERT_TRUE(client.Upload(Context(), "gba/Zelda.srm", "v1"));
  ASSERT_TRUE(client.Upload(Context(), "gba/Zelda.srm", "v2"));
  ASSERT_TRUE(client.Upload(Context(), "snes/deep/Mario.srm", "m"));
  // Taken before the restart to compare with afterwards: the number of versions and the newest
  // one's time must come back from disk unchanged, not be stamped anew.
  auto before = svc->versions("alice", "gba/Zelda.srm");

  svc.restart();
  client = clientFor(svc);
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  // Two uploads to one path make one listed file, which carries the hash of the newer content;
  // both versions stay in the history.
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].SHA256, sha256Hex("v2"));
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(), (std::vector<std::string>{"v1", "v2"}));
  auto after = svc->versions("alice", "gba/Zelda.srm");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.back().modified, before.back().modified);
  auto snes = client.List(Context(), "snes");
  ASSERT_TRUE(snes);
  // A folder is listed by its path from the root, "snes/deep" and not "deep".
  EXPECT_EQ(snes->folders, std::vector<std::string>{"snes/deep"});
}

TEST(ServerTest, StoredTimesFollowTheGivenClock) {
  // A simulation's clock, far from the machine's: the version and its listing carry
  // it, to the second.
  using namespace std::chrono;
  // The 700 ms are there to be lost: 1'900'000'000.7 must be stored as 1'900'000'000.
  auto at = system_clock::time_point(seconds(1'900'000'000)) + milliseconds(700);
  server::Options options;
  // Captured by reference, so changing `at` later moves the service's clock too. `at` is declared
  // before svc and so outlives the service that reads it.
  options.clock = [&at] { return at; };
  LocalService svc(testing::Tls::Off, options);
  auto client = clientFor(svc);
  ASSERT_TRUE(client.Upload(Context(), "gba/Zelda.srm", "v1"));
  // The clock now stands at 1'900'000'090.7, so the second version is expected at 1'900'000'090.
  at += seconds(90);
  ASSERT_TRUE(client.Upload(Context(), "gba/Zelda.srm", "v2"));
  auto versions = svc->versions("alice", "gba/Zelda.srm");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].modified, system_clock::time_point(seconds(1'900'000'000)));
  EXPECT_EQ(versions[1].modified, system_clock::time_point(seconds(1'900'000'090)));
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  // The listing shows the newer version's time, the same value that versions() reports.
  EXPECT_EQ(listing->files[0].modified(), versions[1].modified);
}

TEST(ServerTest, RestartRecoversFromAnInterruptedWrite) {
  LocalService svc;
  ASSERT_TRUE(clientFor(svc).Upload(Context(), "gba/Zelda.srm", "v1"));
  // The service is stopped first, so the files are changed behind its back and the next start has
  // to cope with what it finds.
  svc.service.reset();
  // What a full disk or a crash in the middle of a write leaves: the start of a journal
  // line without its end, and the temporary file of an upload.
  const std::string journal = svc.dir / "data/store/alice/journal";
  // The fragment ends without a newline. If the next record were simply appended, both would form
  // one unreadable line and v2 would be lost at the following start; that is why the test uploads
  // once more and then restarts a second time.
  testing::writeTestFile(journal, testing::readTestFile(journal) + R"({"path":"gba/Zelda.srm","sha2)");
  testing::writeTestFile(svc.dir / "data/blobs/tmp-0123456789abcdef", "half an upload");

  svc.start();
  // Starting up clears away the leftover of the unfinished upload.
  EXPECT_FALSE(testing::fileExists(svc.dir / "data/blobs/tmp-0123456789abcdef"));
  ASSERT_TRUE(clientFor(svc).Upload(Context(), "gba/Zelda.srm", "v2"));
  svc.restart();
  // The version acknowledged after the fragment is still there after a restart.
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(), (std::vector<std::string>{"v1", "v2"}));
  // Each line has to parse by itself, so the fragment may neither remain as a line of its own nor
  // be joined to the record written after it.
  for (const std::string& line : testing::splitLines(testing::readTestFile(journal))) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(ServerTest, ListingsNeverReadTheStoredFiles) {
  LocalService svc;
  auto client = clientFor(svc);
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "content"));
  // Remove every stored content: a listing still answers from what was recorded when
  // the file was written, while a download now fails.
  for (const auto& e : std::filesystem::directory_iterator(svc.dir / "data/blobs")) std::filesystem::remove(e.path());
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].SHA256, sha256Hex("content"));
  // 7 is the length of "content".
  EXPECT_EQ(listing->files[0].Size, 7);
  // The control for this test: the failing download shows that the contents really are gone, so
  // the hash and size above cannot have been worked out from them.
  EXPECT_FALSE(client.Download(Context(), "gba/a.srm"));
}

TEST(ServerTest, StorePathsCannotLeaveTheStore) {
  LocalService svc;
  auto client = clientFor(svc);
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  // HTTP Basic credentials with the key in the password's place. The line brings its own CRLF so
  // that it can be put straight into the header block below.
  std::string auth = "Authorization: Basic " + testing::base64("quorvane:" + svc.key) + "\r\n";
  // Under /saves a bad path is answered with 400, under /downloads with 404. An encoded slash is
  // refused even where the result would stay inside the folder, as in a%2Fb.srm, and so are an
  // empty segment, a NUL byte and a broken percent escape.
  struct Case {
    std::string method, path;
    int want;
  } cases[] = {
      {"PUT", "/saves/../accounts.json", 400},
      {"PUT", "/saves/gba/../../accounts.json", 400},
      {"PUT", "/saves/gba/..%2F..%2Faccounts.json", 400},
      {"PUT", "/saves/gba/%2e%2e/x.srm", 400},
      {"PUT", "/saves/gba/a%00b.srm", 400},
      {"PUT", "/saves/gba/a%2Fb.srm", 400},
      {"PUT", "/saves/gba//a.srm", 400},
      {"PUT", "/saves/gba/bad%zz.srm", 400},
      {"GET", "/saves/gba/a.srm%00.txt", 400},
      {"GET", "/saves/../accounts.json", 400},
      {"PROPFIND", "/saves/gba/..", 400},
      {"GET", "/downloads/quorvane-handheld/../accounts.json", 404},
      {"GET", "/downloads/quorvane-handheld/%2e%2e/accounts.json", 404},
      {"GET", "/downloads/quorvane-handheld/..%2Faccounts.json", 404},
      {"GET", "/saves/gba/a.srm", 200},  // the control: the same request shape works
  };
  for (const auto& c : cases) {
    // Written by hand so that the path stands in the request line exactly as in the table, dots
    // and escapes included. Each case sends the same one-byte body, GET and PROPFIND too, so the
    // cases differ in method and path alone.
    std::string raw = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                      "Content-Length: 1\r\nConnection: close\r\n\r\nx";
    EXPECT_EQ(testing::rawRequest(svc->port(), raw), c.want) << c.method << " " << c.path;
  }
  // Nothing was written beside the data folder, and accounts.json is still intact.
  std::vector<std::string> top;
  // Looks at the top level of the test's folder, where a path that climbed out of the data folder
  // would leave its file.
  for (const auto& e : std::filesystem::directory_iterator(svc.dir.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"data"});
  EXPECT_TRUE(client.List(Context(), "gba"));
}

// Declared ahead of its definition because the next test already uses it. The default for `from`
// belongs here: C++ does not allow the definition to repeat it.
int postLink(LocalService& svc, const std::string& form, const char* from = "127.0.0.1");

// Names that are not UTF-8 cannot be written into the journal (a JSON text) and so
// can never be stored; the service says so and goes on serving. Bytes come both
// percent-encoded and raw, as a careless client would send them.
TEST(ServerTest, NamesThatAreNotUtf8AreRefusedAndTheServiceGoesOn) {
  LocalService svc;
  auto client = clientFor(svc);
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "x"));
  const std::string auth = "Authorization: Basic " + testing::base64("quorvane:" + svc.key) + "\r\n";
  // Writing such a name is an error, 400. Reading or listing one is 404, the same as for any name
  // that is not there, since it can never have been stored.
  struct Case {
    std::string method, path;
    int want;
  } cases[] = {
      {"PUT", "/saves/gba/%FF.srm", 400},
      {"PUT", "/saves/gba/\xff\xfe.srm", 400},
      {"PUT", "/saves/%C0%AF/a.srm", 400},          // an overlong "/"
      {"PUT", "/saves/gba/%ED%A0%80.srm", 400},     // a surrogate
      {"PUT", "/saves/gba/Pok%C3%A9mon%C3.srm", 400},  // cut short
      {"GET", "/saves/gba/%FF.srm", 404},
      {"GET", "/saves/gba/\xff.srm", 404},
      {"PROPFIND", "/saves/%FF/", 404},
      {"PROPFIND", "/saves/\xc3/", 404},
  };
  for (const auto& c : cases) {
    std::string raw = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                      "Content-Length: 1\r\nConnection: close\r\n\r\nx";
    // The path is printed in base64 because some of these hold raw bytes that would garble the
    // test's output.
    EXPECT_EQ(testing::rawRequest(svc->port(), raw), c.want) << c.method << " " << testing::base64(c.path);
  }
  const std::string journal = svc.dir / "data/store/alice/journal";
  // One line is the upload of a.srm at the start; a second would mean that one of the refused PUTs
  // had left a record.
  EXPECT_EQ(testing::splitLines(testing::readTestFile(journal)).size(), 1u) << "something was stored";
  // C3 A9 is a complete two-byte sequence, so it is the broken encoding that gets a name refused,
  // not the bytes above 0x7F.
  ASSERT_TRUE(client.Upload(Context(), "gba/Pok\xc3\xa9mon.srm", "valid UTF-8 is stored"));

  // A device name goes into accounts.json and the pairing's JSON answer alike.
  ASSERT_TRUE(svc->addAccount("bob", "correct horse"));
  auto anonymous = api::New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing);
  // The code, account and password are all right here, so the 400 comes from the name alone.
  EXPECT_EQ(postLink(svc, "code=" + pairing->Code + "&name=Pocket%FF&account=bob&password=correct+horse"), 400);
  // %0A is valid UTF-8 but a line break, and a device name may not hold one either.
  EXPECT_EQ(postLink(svc, "code=" + pairing->Code + "&name=Pocket%0A&account=bob&password=correct+horse"), 400);
  // The poll itself succeeds and holds no key yet: the two refusals left the pairing open.
  EXPECT_FALSE(anonymous.PollPairing(Context(), pairing->PollToken).value().has_value()) << "the pairing was claimed";
  // The same rule holds when a key is issued directly, without the form.
  EXPECT_FALSE(svc->issueKey("bob", "\xff"));
  // The restart reads the journal back, which shows that the accented name survives being written
  // and parsed again.
  svc.restart();
  EXPECT_EQ(svc->content("alice", "gba/Pok\xc3\xa9mon.srm").value(), "valid UTF-8 is stored");
}

TEST(ServerTest, ReleasesAreServedFromTheirFolderOnly) {
  LocalService svc;
  ASSERT_TRUE(svc->writeReleaseFile("latest.json", R"({"arm64":{"sha256":"x","size":3,"path":"v1/quorvane"}})"));
  ASSERT_TRUE(svc->writeReleaseFile("v1/quorvane", "exe"));
  // The requests to this address carry no key: a device can fetch a release without an account.
  std::string base = svc->baseURL() + "/downloads/quorvane-handheld/";

  auto manifest = get(base + "latest.json", {{"Cache-Control", "no-cache"}});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(readAll(*manifest), R"({"arm64":{"sha256":"x","size":3,"path":"v1/quorvane"}})");
  auto exe = get(base + "v1/quorvane");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->status, 200);
  EXPECT_EQ(readAll(*exe), "exe");
  auto missing = get(base + "v2/quorvane");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A link inside the folder that points out of it is not followed.
  std::filesystem::create_symlink(svc.dir / "data/accounts.json", svc.dir / "data/releases/escape");
  auto escape = get(base + "escape");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 404);

  // The plan page is open to everyone as well; its heading is enough to tell it from an error
  // answer.
  auto plan = get(svc->baseURL() + "/plan");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, 200);
  EXPECT_NE(readAll(*plan).find("<h1>"), std::string::npos);
}

// HTTP dates and the pages' times are UTC whatever the machine's zone (fmt would format
// a time point in the local one); parts of a second are dropped.
TEST(ServerWeb, DatesAreUtcWhateverTheLocalZone) {
  // The same instant in both forms: `http` for headers, `iso` for the pages. The cases include the
  // epoch, a leap day in a century year and the last second of 2099.
  struct Case {
    int64_t seconds;
    const char* http;
    const char* iso;
  };
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
      {1748973851, "Tue, 03 Jun 2025 18:04:11 GMT", "2025-06-03T18:04:11Z"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00Z"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "2099-12-31T23:59:59Z"},
  };
  {
    // The zone holds inside these braces only. TZ is put back at their end, and the tzset after
    // them makes the C library read it again, so later tests do not run in this zone.
    testing::ScopedEnv zone("TZ", "JST-9");  // nine hours ahead of UTC, no tzdata needed
    ::tzset();
    for (const Case& c : cases) {
      // Almost a full second is added and must be dropped, not rounded: 4102444799.999 still has
      // to read 2099-12-31T23:59:59Z and not roll over into 2100.
      const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds)) + 999ms;
      // Formatted in the local zone, the first case would read 09:00:00 instead of 00:00:00.
      EXPECT_EQ(httpDate(t), c.http) << c.seconds;
      EXPECT_EQ(isoTime(t), c.iso) << c.seconds;
    }
  }
  ::tzset();
}

// What goes into a page is escaped unless it is markup made here; numbers go in as they
// are, and bytes that are not UTF-8 become U+FFFD.
TEST(ServerWeb, PagesEscapeEveryValueUnlessItIsMarkup) {
  // Holds the five characters that have to be escaped: < > & " and '. The rest, such as = and the
  // parentheses, goes through unchanged.
  const std::string hostile = "<img src=x onerror=alert(1)>&\"'";
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;";
  // Built in three steps to cover both ways of appending: Html::text escapes its argument, while a
  // string literal given to += is taken as markup.
  Html appended = Html::literal("<i>");
  appended += Html::text("a<b");
  appended += "</i>";
  struct Case {
    const char* what;
    Html got;
    std::string want;
  };
  // The first case puts one value into an attribute and into the text, so the escaping has to hold
  // in both places. A C string passed as an argument is escaped like any other text, and a value
  // that is already Html is not escaped a second time. Each broken byte becomes one U+FFFD,
  // written EF BF BD.
  const std::vector<Case> cases = {
      {"a string", htmlf("<p title=\"{0}\">{0}</p>", hostile), "<p title=\"" + escaped + "\">" + escaped + "</p>"},
      {"a string view", htmlf("<p>{}</p>", std::string_view(hostile)), "<p>" + escaped + "</p>"},
      {"a C string", htmlf("<p>{}</p>", "Tom & Jerry's"), "<p>Tom &amp; Jerry&#39;s</p>"},
      {"markup written here", htmlf("<p>{}</p>", Html::literal("<b>bold</b>")), "<p><b>bold</b></p>"},
      {"text made markup once", htmlf("<p>{}</p>", Html::text(hostile)), "<p>" + escaped + "</p>"},
      {"numbers", htmlf("{} of {}", 3, std::size_t{12}), "3 of 12"},
      {"bytes that are not UTF-8", Html::text("Zelda\xFF.srm \xC3"), "Zelda\xEF\xBF\xBD.srm \xEF\xBF\xBD"},
      {"pieces appended", appended, "<i>a&lt;b</i>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.str(), c.want) << c.what;
  // The title is passed as plain text, so htmlPage has to escape it; the body is left empty.
  const std::string page = htmlPage(hostile, Html()).str();
  EXPECT_THAT(page, ::testing::HasSubstr("<title>" + escaped + "</title>"));
  EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("<img")));
  // Checked when the test is compiled: a constructor from std::string, even an explicit one, would
  // break the build. Text has to go through Html::text, where it is escaped.
  static_assert(!std::is_constructible_v<Html, std::string>, "text must not turn into markup by a conversion");
}

TEST(ServerTest, FaultHitsOnlyTheChosenMatchingRequest) {
  LocalService svc;
  auto client = clientFor(svc);
  // `after = 2` lets two matching requests pass and answers the third with 500. After that the
  // fault is used up.
  svc->injectFault(Fault{.method = "PUT", .pathPrefix = "/saves/gba/", .after = 2, .status = 500});
  // If this upload were counted, the failure below would fall on gba/1.srm instead of gba/2.srm.
  ASSERT_TRUE(client.Upload(Context(), "snes/x.srm", "not counted: another folder"));
  std::vector<bool> ok;
  for (int i = 0; i < 5; ++i) ok.push_back(client.Upload(Context(), fmt::format("gba/{}.srm", i), "x").has_value());
  EXPECT_EQ(ok, (std::vector<bool>{true, true, false, true, true}));
  // The request that got the 500 stored nothing, unlike the dropped answer in the next test.
  EXPECT_TRUE(svc->versions("alice", "gba/2.srm").empty());
}

TEST(ServerTest, DroppedAnswerStillStoresTheUpload) {
  LocalService svc;
  auto client = clientFor(svc);
  // No path prefix and no count are set, so the very next PUT is the one hit.
  server::Fault lost;
  lost.method = "PUT";
  lost.dropAnswer = true;
  svc->injectFault(lost);
  // To the client this looks like a failed upload although the content is stored, so a failure
  // alone does not tell a caller that nothing was written.
  EXPECT_FALSE(client.Upload(Context(), "gba/Zelda.srm", "v1").has_value());
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(), std::vector<std::string>{"v1"});
  ASSERT_TRUE(client.Upload(Context(), "gba/Zelda.srm", "v2"));  // the fault is gone
  EXPECT_EQ(svc->content("alice", "gba/Zelda.srm").value(), "v2");
}

TEST(ServerTest, UploadsBeyondTheCapAreRefused) {
  LocalService svc;
  auto client = clientFor(svc);
  // One byte more than 80 MiB, 83,886,081 bytes in all.
  auto st = client.Upload(Context(), "gba/huge.srm", std::string(80 * 1024 * 1024 + 1, 'h'));
  ASSERT_FALSE(st);
  // Checked before the next line dereferences it. The client must receive a real HTTP answer; a
  // connection cut off in the middle of the upload would give an error without a status.
  ASSERT_NE(st.error().as<api::StatusError>(), nullptr) << st.error().message();
  EXPECT_EQ(st.error().as<api::StatusError>()->Code, 413);
  // Nothing of the refused upload may show up as a version.
  EXPECT_TRUE(svc->versions("alice", "gba/huge.srm").empty());
}

TEST(ServerTest, LinkPageClaimsWithTheAccountPassword) {
  LocalService svc;
  ASSERT_TRUE(svc->addAccount("bob", "correct horse"));
  // An empty key stands for a device that is not linked yet: starting and polling a pairing must
  // work without one.
  auto anonymous = api::New(svc->baseURL(), "", 10s);
  auto pairing = anonymous.StartPairing(Context());
  ASSERT_TRUE(pairing);

  // The verification address carries the code: a phone that scans it gets the form
  // filled in.
  ASSERT_EQ(pairing->VerificationURL, svc->baseURL() + "/link?code=" + pairing->Code);
  auto page = get(pairing->VerificationURL);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::string html = readAll(*page);
  EXPECT_NE(html.find("<form method=\"post\" action=\"/link\">"), std::string::npos);
  EXPECT_NE(html.find("value=\"" + pairing->Code + "\""), std::string::npos);

  // Returns 0 when there was no answer at all, which matches none of the statuses expected below.
  auto post = [&](const std::string& form) {
    static const api::HttpClient http(10s);
    api::HttpRequest req;
    req.method = "POST";
    req.url = svc->baseURL() + "/link";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = form;
    auto r = http.send(Context(), std::move(req));
    return r ? r->status : 0;
  };
  std::string code = pairing->Code;
  std::string lower;
  // The cast matters: std::tolower is undefined for a negative value, which a plain char can be.
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The + in a form value stands for a space, so correct+horse is the password "correct horse". A
  // wrong password and an unknown account get the same 403, so the answer does not reveal which
  // accounts exist; an unknown code is 404.
  EXPECT_EQ(post("code=" + code + "&name=Pocket&account=bob&password=wrong"), 403);
  EXPECT_EQ(post("code=" + code + "&name=Pocket&account=nobody&password=correct+horse"), 403);
  EXPECT_EQ(post("code=ZZZZ-ZZZZ&name=Pocket&account=bob&password=correct+horse"), 404);
  // None of the three failed attempts used up the code or claimed the pairing.
  EXPECT_FALSE(anonymous.PollPairing(Context(), pairing->PollToken).value().has_value());
  // Typed code is forgiving about case; the name arrives as typed.
  EXPECT_EQ(post("code=" + lower + "&name=Pocket+%3Cone%3E&account=bob&password=correct+horse"), 200);

  auto claimed = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_TRUE(claimed) << claimed.error().message();
  // There are two layers to look through: the outer result says whether the poll worked, the inner
  // one whether somebody has claimed the pairing yet.
  ASSERT_TRUE(claimed->has_value());
  // Pocket+%3Cone%3E decodes to this, and the name is kept unescaped; escaping is left to the
  // pages that show it.
  EXPECT_EQ((*claimed)->DeviceName, "Pocket <one>");
  // The token from the pairing is an ordinary key for bob, so the file must land in his store and
  // not in that of alice, whose key the other tests use.
  auto bobs = api::New(svc->baseURL(), (*claimed)->Token, 10s);
  ASSERT_TRUE(bobs.Upload(Context(), "gba/b.srm", "bob's"));
  EXPECT_EQ(svc->content("bob", "gba/b.srm").value(), "bob's");
  EXPECT_TRUE(svc->versions("alice", "gba/b.srm").empty());
  // The key is handed out once.
  auto again = anonymous.PollPairing(Context(), pairing->PollToken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(api::ErrCodeExpired));
}

// POSTs the /link form from the loopback address `from`; the answer's status.
int postLink(LocalService& svc, const std::string& form, const char* from) {
  // The length is counted in bytes from the form as given, so forms with odd bytes are framed
  // correctly as well.
  std::string raw = fmt::format(
      "POST /link HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      form.size(), form);
  return testing::rawRequest(svc->port(), raw, from);
}

// Starts a pairing and returns its code. It reports trouble with ADD_FAILURE because the ASSERT
// macros return without a value and cannot be used in a function that returns one; the test then
// goes on with an empty code, which the service answers with 404.
std::string openPairing(LocalService& svc) {
  auto pairing = api::New(svc->baseURL(), "", 10s).StartPairing(Context());
  if (!pairing) ADD_FAILURE() << pairing.error().message();
  return pairing ? pairing->Code : "";
}

TEST(ServerTest, LinkChecksTheCodeBeforeThePassword) {
  LocalService svc;
  ASSERT_TRUE(svc->addAccount("bob", "correct horse"));
  // The code is thrown away on purpose. With a pairing open, the 404s below mean that the given
  // code does not fit, not that there is nothing to link.
  openPairing(svc);
  // Without an open pairing's code, a password is never tried: right or wrong, the
  // answer is the same.
  EXPECT_EQ(postLink(svc, "code=ZZZZ-ZZZZ&name=Pocket&account=bob&password=wrong"), 404);
  EXPECT_EQ(postLink(svc, "code=ZZZZ-ZZZZ&name=Pocket&account=bob&password=correct+horse"), 404);
  EXPECT_EQ(postLink(svc, "code=&name=Pocket&account=bob&password=correct+horse"), 404);
}

TEST(ServerTest, LinkSlowsDownRepeatedFailuresPerAddressAndPerAccount) {
  server::Options options;
  options.linkRetryWait = 10min;  // nothing here waits it out
  LocalService svc(testing::Tls::Off, options);
  ASSERT_TRUE(svc->addAccount("bob", "correct horse"));
  ASSERT_TRUE(svc->addAccount("carol", "battery staple"));
  const std::string code = openPairing(svc);
  auto form = [&](const std::string& account, const std::string& password) {
    return "code=" + code + "&name=Pocket&account=" + account + "&password=" + password;
  };
  // The loops below run from 0 up to and including this number, so one failure more than the free
  // ones is still answered normally, and the attempt after it is refused. With 3 free failures,
  // four attempts would get 403 and the fifth 429.
  const int free = server::Throttle::kFreeFailures;

  // One account, guessed at from ever new addresses: the account slows down.
  for (int i = 0; i <= free; ++i) {
    std::string from = fmt::format("127.0.1.{}", i + 1);
    EXPECT_EQ(postLink(svc, form("bob", "guess" + std::to_string(i)), from.c_str()), 403) << i;
  }
  // The password is right and the address is new, yet the answer is 429: the wait is checked
  // before the password, so a guess made meanwhile does not learn whether it was correct.
  EXPECT_EQ(postLink(svc, form("bob", "correct+horse"), "127.0.1.100"), 429) << "bob's next attempt counted at once";
  // This also counts one failure against carol, few enough that her link at the end still works.
  EXPECT_EQ(postLink(svc, form("carol", "wrong"), "127.0.1.101"), 403) << "another account was slowed down too";

  // One address, guessing at ever new accounts: the address slows down.
  for (int i = 0; i <= free; ++i) {
    // A different account name each time, so that the failures add up for the address alone.
    EXPECT_EQ(postLink(svc, form("nobody" + std::to_string(i), "x"), "127.0.2.1"), 403) << i;
  }
  EXPECT_EQ(postLink(svc, form("carol", "battery+staple"), "127.0.2.1"), 429);
  // Has to stay last: success claims the pairing, and its code is good for nothing afterwards. The
  // refusals before it left the code open.
  EXPECT_EQ(postLink(svc, form("carol", "battery+staple"), "127.0.2.2"), 200) << "another address was slowed down too";
}

TEST(ServerTest, LinkWorksAgainOnceTheWaitIsOver) {
  server::Options options;
  options.linkRetryWait = 200ms;
  LocalService svc(testing::Tls::Off, options);
  ASSERT_TRUE(svc->addAccount("bob", "correct horse"));
  const std::string code = openPairing(svc);
  // One failure more than the free ones, which starts the wait.
  for (int i = 0; i <= server::Throttle::kFreeFailures; ++i) {
    EXPECT_EQ(postLink(svc, "code=" + code + "&name=P&account=bob&password=wrong"), 403);
  }
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Asks again until the answer is something other than 429, rather than sleeping for a fixed
  // time, so a slow machine does not fail the test. The limit of 20 s keeps it from running
  // forever if the wait never ends.
  while ((status = postLink(svc, "code=" + code + "&name=P&account=bob&password=correct+horse")) == 429 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerTest, IdleConnectionsCannotTakeEverySlot) {
  LocalService svc;
  // A hundred connections that never send a byte, as a careless or hostile client on
  // the LAN would hold them.
  std::vector<UniqueFd> idle;
  // All of them come from one address, while the client below uses the ordinary loopback address.
  for (int i = 0; i < 100; ++i) {
    int fd = testing::connectFrom(svc->port(), "127.0.3.1");
    // A connection that could not be made is left out; the check below asks for at least one. The
    // vector owns the descriptors and keeps them open until the test ends, so they are still held
    // while the client works.
    if (fd >= 0) idle.emplace_back(fd);
  }
  ASSERT_FALSE(idle.empty());
  // A shorter limit than elsewhere: the upload has to get through while the idle connections are
  // there.
  auto client = api::New(svc->baseURL(), svc.key, 5s);
  ASSERT_TRUE(client.Upload(Context(), "gba/a.srm", "still served"));
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.size(), 1u);
}

TEST(ServerTest, IdleConnectionIsClosed) {
  server::Options options;
  options.idleTimeout = 1s;
  LocalService svc(testing::Tls::Off, options);
  UniqueFd fd(testing::connectFrom(svc->port()));
  ASSERT_TRUE(fd);
  // A connection closed by the other side counts as readable, so poll wakes up for it. 30 seconds
  // is far beyond the idle timeout of 1 s and matters only when the service fails to close.
  pollfd p{fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the service kept an idle connection open";
  char c;
  // 0 means an orderly close; 1 would mean that the service had sent something, and -1 an error.
  EXPECT_EQ(::read(fd.get(), &c, 1), 0);
}

TEST(ServerTest, ProgramServesAndPicksUpKeysAndSwitches) {
  testing::TempDir dir;
  std::string exe = std::string(QUORVANE_SERVER_EXE);
  std::string data = dir / "data";
  // Port 0 lets the system choose a free one. The program prints the address it really got as its
  // first line, and the test has to read it from there.
  testing::Child child({exe, "--listen", "127.0.0.1:0", "--data", data});
  std::string base = child.firstLine();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  // A second process works on the data folder of the running server, which must accept the new key
  // without a restart. The account did not exist before; issuing the key is enough to have it.
  auto issued = testing::runProcess({exe, "issue-key", "--data", data, "--account", "carol", "--device", "Demo"});
  ASSERT_EQ(issued.exitStatus, 0) << issued.err;
  // The key is the first line of the output, without its newline.
  std::string key = issued.out.substr(0, issued.out.find('\n'));
  auto client = api::New(base, key, 10s);
  ASSERT_TRUE(client.Upload(Context(), "gba/c.srm", "c"));

  // The switch is changed from outside too and has to show in the very next request.
  auto set = testing::runProcess({exe, "set", "--data", data, "--account", "carol", "--needs-plan", "on"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  auto listing = client.List(Context(), "gba");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is(api::ErrNeedsPlan));

  set = testing::runProcess({exe, "set", "--data", data, "--account", "carol", "--needs-plan", "off"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  // The file uploaded before the switch is still there: needing a plan blocked access and deleted
  // nothing.
  EXPECT_EQ(listing->files.size(), 1u);

  // An account name becomes the name of a folder in the store, so one that climbs out of it is
  // refused.
  EXPECT_NE(testing::runProcess({exe, "issue-key", "--data", data, "--account", "../x"}).exitStatus, 0);
  EXPECT_NE(testing::runProcess({exe, "--listen", "nowhere", "--data", data}).exitStatus, 0);
}

TEST(ServerTest, ProgramSpeaksHttpsWithACertificate) {
  testing::TempDir dir;
  const std::string exe = std::string(QUORVANE_SERVER_EXE);
  const std::string data = dir / "data";
  testing::TestCertificates certs = testing::makeTestCertificates();
  testing::writeTestFile(dir / "ca.pem", certs.caPem);
  testing::writeTestFile(dir / "cert.pem", certs.certPem);
  testing::writeTestFile(dir / "key.pem", certs.keyPem);

  // A server that started anyway would not exit by itself, so the status 2 also shows that it
  // stopped before serving.
  EXPECT_EQ(testing::runProcess({exe, "--listen", "127.0.0.1:0", "--data", data, "--tls-cert", dir / "cert.pem"}).exitStatus,
            2)
      << "a certificate without its key";

  testing::Child child({exe, "--listen", "127.0.0.1:0", "--data", data, "--tls-cert", dir / "cert.pem", "--tls-key",
                        dir / "key.pem"});
  std::string base = child.firstLine();
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  auto issued = testing::runProcess({exe, "issue-key", "--data", data, "--account", "dave"});
  ASSERT_EQ(issued.exitStatus, 0) << issued.err;
  auto client = api::New(base, issued.out.substr(0, issued.out.find('\n')), 10s);
  {
    // Set for this block only. The client was made before it, so the variable has to take effect
    // when the client connects, not when api::New runs.
    testing::ScopedEnv trust(api::kExtraTrustVariable, dir / "ca.pem");
    ASSERT_TRUE(client.Upload(Context(), "gba/d.srm", "over TLS"));
  }
  // A new client (its own connections) without the extra trust refuses the service.
  EXPECT_FALSE(api::New(base, "k", 10s).List(Context(), "gba")) << "an unknown certificate was trusted";
  auto plain = api::New("http" + base.substr(5), "k", 10s).List(Context(), "gba");
  ASSERT_FALSE(plain) << "the service answered plain HTTP";
}

// The name the server had before answers for one release: it runs quorvane-server
// itself (serving, the subcommands), says that the name is going, and a unit it
// installs names quorvane-server, which stays.
TEST(ServerTest, OldNameRunsTheServerAndSaysItIsGoing) {
  testing::TempDir dir, units;
  const std::string old = std::string(QUORVANE_SERVER_OLD_EXE);
  const std::string data = dir / "data";

  auto issued = testing::runProcess({old, "issue-key", "--data", data, "--account", "frank"});
  ASSERT_EQ(issued.exitStatus, 0) << issued.err;
  // The notice goes to standard error, so scripts that read the key from standard output keep
  // working, as does reading the address from the first line below.
  EXPECT_THAT(issued.err, ::testing::HasSubstr("now quorvane-server"));
  testing::Child child({old, "--listen", "127.0.0.1:0", "--data", data});
  const std::string base = child.firstLine();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  ASSERT_TRUE(api::New(base, issued.out.substr(0, issued.out.find('\n')), 10s).Upload(Context(), "gba/f.srm", "f"));

  // "maybe" is neither on nor off; the status 2 must come through the old name unchanged.
  EXPECT_EQ(testing::runProcess({old, "set", "--data", data, "--account", "frank", "--needs-plan", "maybe"}).exitStatus,
            2)
      << "quorvane-server's exit status";
  auto installed = testing::runProcess(
      {old, "install-unit", "--data", data, "--listen", "127.0.0.1:8080", "--unit-dir", units.path()});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  const std::string unit = testing::readTestFile(units / "quorvane-server.service");
  // Compared with the canonical path because the unit names the program with links resolved.
  EXPECT_THAT(unit, ::testing::HasSubstr(std::filesystem::canonical(QUORVANE_SERVER_EXE).string()));
  EXPECT_THAT(unit, ::testing::Not(::testing::HasSubstr("quorvane-devservice")));
}

// On a network address without a certificate of the user's, the service speaks HTTPS
// with one it makes in its data folder on the first start and keeps from then on.
TEST(ServerTest, ProgramOnANetworkAddressMakesItsCertificateOnceAndKeepsIt) {
  testing::TempDir dir;
  const std::string exe = std::string(QUORVANE_SERVER_EXE);
  const std::string data = dir / "data";
  // Chosen beforehand instead of listening on port 0, because the public URL has to contain it and
  // both starts use the same one.
  const std::string port = std::to_string(testing::freePort());
  auto start = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{exe, "--listen", "0.0.0.0:" + port, "--data", data};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<testing::Child>(argv);
  };
  // To be called after the address line has been read: it skips the second line of the output and
  // returns the third.
  auto fingerprintLine = [](testing::Child& c) {
    c.firstLine();  // which certificate, and whether it was made now
    return c.firstLine();
  };
  std::string made, key;
  {
    // Kept in a block of its own so that the first program is gone before the second start needs
    // the same port.
    auto child = start({"--public-url", "https://saves.home.arpa:" + port});
    ASSERT_EQ(child->firstLine(), "https://saves.home.arpa:" + port);
    made = fingerprintLine(*child);
    ASSERT_TRUE(made.starts_with("SHA-256 fingerprint ")) << made;
  }
  // The private key may be read and written by its owner and by nobody else.
  EXPECT_EQ(testing::fileMode(dir / "data/tls/key.pem") & 0777, 0600u);
  const std::string cert = testing::readTestFile(dir / "data/tls/cert.pem");
  key = testing::readTestFile(dir / "data/tls/key.pem");
  // The printed fingerprint is the certificate's, and its names are the public host,
  // loopback and (listening on every address) the machine's own.
  {
    // The BIO reads straight from cert's memory without copying it, so cert has to stay alive
    // until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    std::string hex;
    // Upper-case hex with a colon before each byte but the first, as in 0A:FF:13. SHA-256 gives 32
    // bytes, so the whole is 95 characters long.
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
    EXPECT_EQ(made, "SHA-256 fingerprint " + hex);
    EXPECT_EQ(X509_check_host(x, "saves.home.arpa", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
    // These functions return 1 for a match, 0 for none and a negative number for an error, so a
    // mismatch is tested as "not 1".
    EXPECT_NE(X509_check_host(x, "elsewhere.example", 0, 0, nullptr), 1);
    X509_free(x);
    BIO_free(bio);
  }

  // Started without the public URL this time: the first line falls back to the listening address,
  // and even so the certificate made for the other host is kept.
  auto child = start();
  ASSERT_EQ(child->firstLine(), "https://0.0.0.0:" + port);
  EXPECT_EQ(fingerprintLine(*child), made) << "a new certificate at the second start";
  EXPECT_EQ(testing::readTestFile(dir / "data/tls/key.pem"), key);
  auto issued = testing::runProcess({exe, "issue-key", "--data", data, "--account", "erin"});
  ASSERT_EQ(issued.exitStatus, 0) << issued.err;
  const std::string base = "https://127.0.0.1:" + port;
  auto client = api::New(base, issued.out.substr(0, issued.out.find('\n')), 10s);
  {
    // The service's own certificate serves as the extra trust, with no authority above it.
    testing::ScopedEnv trust(api::kExtraTrustVariable, dir / "data/tls/cert.pem");
    ASSERT_TRUE(client.Upload(Context(), "gba/e.srm", "over the LAN"));
  }
  EXPECT_FALSE(api::New(base, "k", 10s).List(Context(), "gba")) << "an unknown certificate was trusted";
  EXPECT_FALSE(api::New("http://127.0.0.1:" + port, "k", 10s).List(Context(), "gba")) << "plain HTTP was answered";

  // Port 0 keeps this start out of the way of the server still running, so the failure comes from
  // the URL and not from a port in use. The message has to name the reason.
  auto plain = testing::runProcess({exe, "--listen", "0.0.0.0:0", "--data", data, "--public-url", "http://saves:1"});
  EXPECT_NE(plain.exitStatus, 0);
  EXPECT_THAT(plain.err, ::testing::HasSubstr("starts with http://"));
}

// The unit that runs the service at boot, read back by systemd's own programs: every
// argument arrives exactly as given, whatever the data folder's name holds.
TEST(ServerTest, InstalledUnitIsReadBackBySystemdExactly) {
  auto analyze = boot::lookPath("systemd-analyze");
  auto systemd = testing::systemdProgram();
  if (!analyze || !systemd) GTEST_SKIP() << "systemd is not installed (scripts/setup.sh installs it)";
  // systemd's test mode does not run as root, so in that case it is started as the unprivileged
  // user 65534 through setpriv.
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing to run systemd --test";

  // The units folder is opened to everyone right after it is made, because that other user has to
  // read the unit in it.
  testing::TempDir dir, units;
  ::chmod(units.path().c_str(), 0755);
  const std::string exe = std::filesystem::canonical(QUORVANE_SERVER_EXE);
  // Each of these characters means something in a unit file: spaces split arguments, % starts a
  // specifier, $ a variable, and quotes and backslashes are interpreted. Written without escaping,
  // the folder's name would arrive changed.
  const std::string data = dir / "My Saves/100% done $HOME `id` \"quoted\" it's";
  // %20 and ${X} are the same trap inside a URL: neither may be expanded.
  const std::string url = "https://saves.home.arpa:8443/?a=%20&b=${X}";
  auto installed = testing::runProcess({exe, "install-unit", "--data", data, "--listen", "0.0.0.0:8443",
                                        "--public-url", url, "--unit-dir", units.path()});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  const std::string unit = units / "quorvane-server.service";
  EXPECT_THAT(installed.out, ::testing::HasSubstr(unit));

  auto verified = testing::runProcess({*analyze, "verify", unit});
  EXPECT_EQ(verified.exitStatus, 0);
  // Warnings can appear even when the exit status is 0, so the output has to be empty as well.
  EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze complained";

  std::vector<std::string> test = {*systemd, "--test", "--system", "--unit=quorvane-server.service", "--no-pager",
                                   "--log-target=null"};
  // Put in front of the command, so that setpriv changes the user and group and then runs systemd
  // with the remaining arguments.
  if (root) test.insert(test.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  // The colon at the end of the path makes systemd search its usual folders after this one, so the
  // standard units that ours refers to are still found.
  auto dumped = testing::runProcess(test, {{"SYSTEMD_UNIT_PATH", units.path() + ":"}});
  ASSERT_EQ(dumped.exitStatus, 0) << dumped.err;
  testing::ParsedUnit parsed = testing::parseDump(dumped.out, "quorvane-server.service");
  // Compared as a list of whole arguments, so one that was split, joined or expanded would show
  // up.
  EXPECT_EQ(parsed.start,
            (std::vector<std::string>{exe, "--listen", "0.0.0.0:8443", "--data", data, "--public-url", url}));

  // A relative data folder is written as the absolute one it names now.
  auto relative = testing::runProcess({exe, "install-unit", "--data", "rel/data", "--listen", "127.0.0.1:8080",
                                       "--unit-dir", units.path()}, {}, dir.path());
  ASSERT_EQ(relative.exitStatus, 0) << relative.err;
  // The command ran with dir as its working directory, so rel/data has to come out as dir's path
  // followed by /rel/data. The same unit file is read as before: installing again replaces it.
  EXPECT_THAT(testing::readTestFile(unit), ::testing::HasSubstr("\"" + dir / "rel/data" + "\""));
}

}  // namespace
}  // namespace quorvane::server
