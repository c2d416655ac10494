// The local service's account pages as a browser uses them (cookies, forms, redirects),
// the bad input they must refuse without changing anything, and a restored version
// reaching a device through the built executable.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "api/client.h"
#include "support/services.h"
#include "base/sha256.h"
#include "base/text.h"
#include "server/accounts.h"
#include "server/pairing.h"
#include "server/sessions.h"
#include "support/test_support.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalService;
using testing::readTestFile;

// One answer as curl delivered it. Browser::exchange fills it, and the tests read it through
// header() and csrf(). When no response came back, status stays 0, so a status check fails too.
struct Page {
  int status = 0;
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines

  // Finds the first line whose name matches, ignoring case, and trims the line end that curl
  // leaves on. For "Location: /signin\r\n" the colon is at index 8, the rest is " /signin\r\n",
  // and the result is "/signin". An absent header gives nullopt, which differs from one present
  // but empty.
  std::optional<std::string> header(std::string_view name) const {
    for (const std::string& h : headers) {
      // The size check has to come first, as it keeps h[name.size()] inside the string. The colon
      // check stops a name from matching a longer one that starts the same way, and it passes over
      // the status line and the blank line that onHeader also collects.
      if (h.size() > name.size() && h[name.size()] == ':' && equalFold(h.substr(0, name.size()), name)) {
        auto value = h.substr(name.size() + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        return value;
      }
    }
    return std::nullopt;
  }
  // The value of the first hidden csrf field.
  std::string csrf() const {
    // Matches only lower-case hex digits, with name directly before value. A page without such a
    // field gives "", so a test that needs a token should check for that before it posts.
    std::smatch m;
    return std::regex_search(body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")) ? m[1].str() : "";
  }
};

// A browser's share of HTTP: a cookie jar of its own, no redirects followed.
class Browser {
 public:
  // One handle serves every request of this browser, because the cookies live in it. A second
  // Browser therefore acts as a separate visitor with no session.
  explicit Browser(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // cookies on, kept in memory
    // Bounds the whole transfer in seconds, so a service that hangs fails the test instead of
    // blocking the run.
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
  }
  ~Browser() { curl_easy_cleanup(curl_); }
  // The destructor frees the handle, so a copy would free it a second time. Deleting the copies
  // leaves the class without moves as well.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Page get(const std::string& path) { return exchange(path, nullptr); }
  // A form as browsers send it (application/x-www-form-urlencoded), or as `type`.
  Page post(const std::string& path, const std::string& form, const std::string& type = "") {
    // The pointer is what selects the method: even an empty form is sent as a POST, while get()
    // passes null.
    return exchange(path, &form, type);
  }

  // Signs in through the form; the page the sign-in led to.
  Page signIn(const std::string& account, const std::string& password) {
    // The form is fetched first because its token must go back with the sign-in, and the jar keeps
    // any cookies that came with it. Nothing is encoded here, so callers pass url-encoded text:
    // "correct+horse" stands for the password "correct horse".
    Page form = get("/signin");
    Page done = post("/signin", fmt::format("csrf={}&account={}&password={}", form.csrf(), account, password));
    // A refusal is handed back unfollowed, so tests can check its status and text, such as 403 for
    // a wrong password or 429 for too many attempts.
    if (done.status != 303) return done;
    return get(done.header("Location").value_or("/"));
  }

 private:
  // curl may deliver a body in several pieces, none of them null-terminated, so each is appended
  // by length. Returning anything but the full byte count would make curl abort the transfer.
  static size_t onBody(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  // curl calls this once for each header line, with the status line and the closing blank line
  // among them. Lines are stored untrimmed; header() strips the line end.
  static size_t onHeader(char* p, size_t size, size_t n, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(p, size * n);
    return size * n;
  }
  // Sends one request and collects its answer. The handle keeps its options between calls, so
  // everything that varies, such as method, targets and headers, has to be set again each time. In
  // particular, the write targets point into this call's local page and are stale once it returns.
  Page exchange(const std::string& path, const std::string* form, const std::string& type = "") {
    Page page;
    curl_easy_setopt(curl_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &page.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &page.headers);
    if (form != nullptr) {
      // Setting the fields also switches the handle to POST. curl does not copy this buffer, so
      // form must outlive the transfer; it does, as the caller holds it until exchange returns.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    } else {
      // Needed on a reused handle: without it, a GET that follows a POST would be sent as another
      // POST.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    // With an empty type, curl adds its usual Content-Type for forms,
    // application/x-www-form-urlencoded. A line given here replaces that one.
    curl_slist* headers = type.empty() ? nullptr : curl_slist_append(nullptr, ("Content-Type: " + type).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl_);
    // The list is detached before it is freed; otherwise the handle would go on pointing at freed
    // memory.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The caller still gets a Page to look at.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << path;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    page.status = static_cast<int>(status);
    return page;
  }

  std::string base_;
  CURL* curl_;
};

// The first 12 hex digits of the digest, which is how the save page is searched for a version.
// Forms and download links take all 64.
std::string shortDigest(std::string_view content) { return sha256Hex(content).substr(0, 12); }

// Gives every test a service of its own, without TLS, in which alice has one save, gba/Zelda.srm,
// with three versions. The tests act on it as a device through client, as a person through
// browser, and directly through svc.
class AccountPagesTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so client can already upload here. The order
  // of the uploads fixes the history as first, second, third, with "third" current.
  explicit AccountPagesTest(Options options = {}) : svc(testing::Tls::Off, std::move(options)) {
    EXPECT_TRUE(svc->addAccount("alice", "correct horse"));
    for (const char* content : {"first", "second", "third"}) EXPECT_TRUE(client.Upload(Context(), "gba/Zelda.srm", content));
  }
  std::string journal() { return readTestFile(svc.dir / "data/store/alice/journal"); }
  std::string accountsFile() { return readTestFile(svc.dir / "data/accounts.json"); }

  // Must stay declared before client and browser, since members are built in this order and both
  // read its address. They keep that address, so after a restart, which picks a new port, a test
  // has to make new ones.
  LocalService svc;
  api::Client client = api::New(svc->baseURL(), svc.key, 10s);
  Browser browser{svc->baseURL()};
};

TEST_F(AccountPagesTest, SignedInTheSavesShowEveryVersionNewestFirstAndDownload) {
  Page history = browser.signIn("alice", "correct+horse");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_THAT(history.body, HasSubstr("<h2>gba</h2>"));
  EXPECT_THAT(history.body, HasSubstr("href=\"/history/save?path=gba/Zelda.srm\">Zelda.srm</a>"));

  Page save = browser.get("/history/save?path=gba/Zelda.srm");
  ASSERT_EQ(save.status, 200);
  auto third = save.body.find(shortDigest("third")), second = save.body.find(shortDigest("second")),
       first = save.body.find(shortDigest("first"));
  // Checking only the oldest is enough. npos is the largest value, so if "third" or "second" were
  // missing, one of the two comparisons below would fail.
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  EXPECT_THAT(save.body, HasSubstr("<td>Test handheld</td>")) << "the sending device";
  EXPECT_THAT(save.body, HasSubstr("has the current version"));

  // One version that is no longer current and one that is: the digest in the query, not the save's
  // present state, must decide which bytes come back.
  for (const char* content : {"first", "third"}) {
    Page file = browser.get("/history/download?path=gba/Zelda.srm&version=" + sha256Hex(content));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, content);
    EXPECT_THAT(file.header("Content-Disposition").value_or(""), HasSubstr("filename=\"Zelda.srm\""));
  }
  // Every page of the account: not cached, no script.
  EXPECT_EQ(save.header("Cache-Control"), "no-store");
  EXPECT_THAT(save.header("Content-Security-Policy").value_or(""), HasSubstr("default-src 'none'"));
}

TEST_F(AccountPagesTest, SessionCookieIsHttpOnlySameSiteAndEndsWithSignOut) {
  Page form = browser.get("/signin");
  // Posts by hand instead of calling signIn(), which follows the redirect and drops the answer
  // that carries the Set-Cookie header.
  Page signedIn = browser.post("/signin", "csrf=" + form.csrf() + "&account=alice&password=correct+horse");
  ASSERT_EQ(signedIn.status, 303);
  std::string cookie;
  for (const std::string& h : signedIn.headers) {
    if (h.starts_with("Set-Cookie: quorvane-session=")) cookie = h;
  }
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  std::smatch id;
  ASSERT_TRUE(std::regex_search(cookie, id, std::regex("session=([0-9a-f]{64});")));

  Page history = browser.get("/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_THAT(history.body, Not(HasSubstr(id[1].str()))) << "the session id is shown in a page";
  EXPECT_EQ(browser.post("/signout", "csrf=" + history.csrf()).status, 303);
  // The same browser, jar included, asks again; being sent to sign in shows that signing out ended
  // its session.
  Page after = browser.get("/history");
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.header("Location"), "/signin");
}

// Each case is sent by a signed-in browser (or a fresh one, for the sign-in cases);
// none may change the journal or accounts.json.
TEST_F(AccountPagesTest, BadInputGetsAClearErrorAndChangesNothing) {
  // Bob's save and device really exist, so the refusals below come from the boundary between
  // accounts and not from there being nothing to find.
  ASSERT_TRUE(svc->addAccount("bob", "battery staple"));
  auto bobKey = svc->issueKey("bob", "Bob's handheld");
  ASSERT_TRUE(bobKey);
  ASSERT_TRUE(api::New(svc->baseURL(), *bobKey, 10s).Upload(Context(), "snes/Bob.srm", "bob's"));
  ASSERT_EQ(browser.signIn("alice", "correct+horse").status, 200);
  const std::string csrf = browser.get("/history").csrf();
  ASSERT_FALSE(csrf.empty());
  const std::string bobsDevice = deviceIdOf(sha256Hex(*bobKey));
  const std::string zelda = "path=gba/Zelda.srm";

  // Taken after bob's set-up and alice's sign-in, so that any later difference can only come from
  // the requests under test.
  const std::string beforeJournal = journal(), beforeAccounts = accountsFile();
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> form;  // POST when set
    int want;
    std::string says;
    std::string type = "";  // of the form, when not a browser's usual one
  };
  // The digest of "bob's" is that of content the service does hold, so a restore to Zelda must be
  // refused by that save's own history. In the names that are not UTF-8, each bad byte is expected
  // back as U+FFFD: %FF%FE becomes two of them, written EF BF BD twice.
  const std::vector<Case> cases = {
      {"restore without the token", "/history/restore", zelda + "&version=" + sha256Hex("first"), 403,
       "did not come from this session"},
      {"restore with a forged token", "/history/restore",
       "csrf=" + std::string(64, 'a') + "&" + zelda + "&version=" + sha256Hex("first"), 403, "Nothing was changed"},
      {"restore of a digest that is not in the save's history", "/history/restore",
       "csrf=" + csrf + "&" + zelda + "&version=" + sha256Hex("bob's"), 404, "not in the history"},
      {"restore of another account's save", "/history/restore",
       "csrf=" + csrf + "&path=snes/Bob.srm&version=" + sha256Hex("bob's"), 404, "Nothing was changed"},
      {"restore of a path out of the store", "/history/restore",
       "csrf=" + csrf + "&path=../../accounts.json&version=" + sha256Hex("first"), 404, "Nothing was changed"},
      {"restore of a name that is not UTF-8", "/history/restore",
       "csrf=" + csrf + "&path=gba/Zelda%FF.srm&version=" + sha256Hex("first"), 404, "Zelda\xEF\xBF\xBD.srm"},
      {"restore with a huge form", "/history/restore", "csrf=" + csrf + "&pad=" + std::string(100 * 1024, 'x'), 413,
       "too large"},
      {"turning off another account's device", "/devices/turn-off", "csrf=" + csrf + "&device=" + bobsDevice, 404,
       "no device"},
      {"turning off without the token", "/devices/turn-off", "device=" + bobsDevice, 403, "Nothing was changed"},
      // Another site's form may send text/plain, whose body reads like a url-encoded one.
      {"restore sent as text/plain", "/history/restore", "csrf=" + csrf + "&" + zelda + "&version=" + sha256Hex("first"),
       403, "did not come from this session", "text/plain"},
      {"restore whose token is named twice, the forged one last", "/history/restore",
       "csrf=" + csrf + "&" + zelda + "&version=" + sha256Hex("first") + "&csrf=" + std::string(64, 'b'), 403,
       "Nothing was changed"},
      {"download of another account's save", "/history/download?path=snes/Bob.srm&version=" + sha256Hex("bob's"),
       std::nullopt, 404, "has no version"},
      {"download of a digest from another save", "/history/download?" + zelda + "&version=" + sha256Hex("bob's"),
       std::nullopt, 404, "has no version"},
      {"a save of a name that is not UTF-8", "/history/save?path=gba/%FF%FE.srm", std::nullopt, 404,
       "no save gba/\xEF\xBF\xBD\xEF\xBF\xBD.srm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page = c.form ? browser.post(c.path, *c.form, c.type) : browser.get(c.path);
    EXPECT_EQ(page.status, c.want);
    // Several causes share 403 or 404, so the text is checked as well, to show that a case was
    // refused for the expected reason.
    EXPECT_THAT(page.body, HasSubstr(c.says));
    EXPECT_TRUE(validUtf8(page.body));
  }

  // A browser that is not signed in, and forged or wrong sign-ins.
  Browser stranger(svc->baseURL());
  // Alice's token is genuine here, but this browser has no session: the token alone must not be
  // enough. The download after it is a GET, which is redirected instead of refused.
  EXPECT_EQ(stranger.post("/history/restore", "csrf=" + csrf + "&" + zelda + "&version=" + sha256Hex("first")).status,
            403);
  EXPECT_EQ(stranger.get("/history/download?" + zelda + "&version=" + sha256Hex("first")).status, 303);
  Page wrong = stranger.signIn("alice", "wrong");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_THAT(wrong.body, HasSubstr("The account or the password is wrong."));
  Page garbled = stranger.signIn("%FF%FE", "x");
  EXPECT_EQ(garbled.status, 403);
  EXPECT_TRUE(validUtf8(garbled.body));
  // The account and password are right, so only the made-up token can be the cause of the refusal.
  Page forged = stranger.post("/signin", "csrf=0123&account=alice&password=correct+horse");  // no sign-in cookie
  EXPECT_EQ(forged.status, 403);
  EXPECT_THAT(forged.body, HasSubstr("out of date or came from elsewhere"));
  EXPECT_EQ(stranger.get("/history").status, 303) << "a refused sign-in opened a session";

  // Compared once, after every request of both browsers. The files are compared byte for byte, so
  // even an added journal line that left the current content alone would show.
  EXPECT_EQ(journal(), beforeJournal);
  EXPECT_EQ(accountsFile(), beforeAccounts);
  EXPECT_EQ(svc->content("alice", "gba/Zelda.srm").value(), "third");
}

TEST_F(AccountPagesTest, RestoreAddsTheOldContentAsTheNewestVersion) {
  ASSERT_EQ(browser.signIn("alice", "correct+horse").status, 200);
  const std::string csrf = browser.get("/history").csrf();
  Page restored = browser.post("/history/restore", "csrf=" + csrf + "&path=gba/Zelda.srm&version=" + sha256Hex("first"));
  ASSERT_EQ(restored.status, 303) << restored.body;
  Page save = browser.get(restored.header("Location").value_or(""));
  EXPECT_THAT(save.body, HasSubstr("That version is now the current one"));
  EXPECT_THAT(save.body, HasSubstr("restored on this page"));
  // Restoring what is current already adds nothing.
  Page again = browser.post("/history/restore", "csrf=" + csrf + "&path=gba/Zelda.srm&version=" + sha256Hex("first"));
  // The second restore redirects as well, but with another notice. The history below confirms that
  // it added nothing: four entries, not five.
  EXPECT_THAT(browser.get(again.header("Location").value_or("")).body, HasSubstr("the current one already"));

  // The service is restarted before the history is read, so the restored version must have
  // survived on disk.
  svc.restart();
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(),
            (std::vector<std::string>{"first", "second", "third", "first"}));
  auto versions = svc->versions("alice", "gba/Zelda.srm");
  EXPECT_TRUE(versions.back().restored);
  // A restored version names no device, as it came from the page. Versions run from oldest to
  // newest, so back() is the restored one and front() the first upload.
  EXPECT_EQ(versions.back().device, "");
  EXPECT_EQ(versions.front().device, deviceIdOf(sha256Hex(svc.key)));
  auto listing = api::New(svc->baseURL(), svc.key, 10s).List(Context(), "gba");  // a restart picks a new port
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->files.at(0).SHA256, sha256Hex("first"));
}

TEST_F(AccountPagesTest, NamesAndDevicesAreEscapedInEveryPage) {
  const std::string hostile = "<img src=x onerror=alert(1)>&\"'";
  auto key = svc->issueKey("alice", hostile);
  ASSERT_TRUE(key);
  ASSERT_TRUE(api::New(svc->baseURL(), *key, 10s).Upload(Context(), "gba/" + hostile + ".srm", "x"));
  ASSERT_EQ(browser.signIn("alice", "correct+horse").status, 200);
  std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;";
  std::string query;
  // Encodes every byte, harmless ones too, so that the & and quotes in the name cannot end or
  // split the query value; "<" becomes %3C.
  for (unsigned char c : "gba/" + hostile + ".srm") query += fmt::format("%{:02X}", c);
  for (const std::string& path : {std::string("/history"), "/history/save?path=" + query, std::string("/devices")}) {
    Page page = browser.get(path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_THAT(page.body, HasSubstr(escaped)) << path;
    EXPECT_THAT(page.body, Not(HasSubstr("<img"))) << path;
  }
}

TEST_F(AccountPagesTest, OldJournalLinesWithoutADeviceStillLoad) {
  // The service is stopped before its files are changed underneath it, and start() then loads them
  // as it would after an upgrade of old data.
  svc.service.reset();
  const std::string line = fmt::format(R"({{"path":"gba/Old.srm","sha256":"{}","size":3,"modified":1700000000}})",
                                       sha256Hex("old"));
  // journal() is read before the file is rewritten, as arguments are evaluated before the call.
  // The old line goes in front of the three existing ones, which must still load after it.
  testing::writeTestFile(svc.dir / "data/store/alice/journal", line + "\n" + journal());
  // The content goes under its digest, matching the journal line's sha256 and its size of 3 bytes.
  testing::writeTestFile(svc.dir / ("data/blobs/" + sha256Hex("old")), "old");
  svc.start();
  Browser restarted(svc->baseURL());  // a restart picks a new port
  ASSERT_EQ(restarted.signIn("alice", "correct+horse").status, 200);
  Page save = restarted.get("/history/save?path=gba/Old.srm");
  ASSERT_EQ(save.status, 200);
  EXPECT_THAT(save.body, HasSubstr("<td>unknown</td>"));
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(AccountPagesTest, DeviceTurnedOffOnThePageIsRefusedAndTheOtherGoesOn) {
  auto otherKey = svc->issueKey("alice", "Second handheld");
  ASSERT_TRUE(otherKey);
  auto other = api::New(svc->baseURL(), *otherKey, 10s);
  // Shows that the key works before it is turned off, and gives the device the last contact that
  // the check for ">never<" below relies on.
  ASSERT_TRUE(other.List(Context(), "gba"));

  ASSERT_EQ(browser.signIn("alice", "correct+horse").status, 200);
  Page devices = browser.get("/devices");
  ASSERT_EQ(devices.status, 200);
  EXPECT_THAT(devices.body, HasSubstr("Test handheld"));
  EXPECT_THAT(devices.body, HasSubstr("Second handheld"));
  EXPECT_THAT(devices.body, Not(HasSubstr(">never<"))) << "a device that called has a last contact";

  const std::string id = deviceIdOf(sha256Hex(*otherKey));
  Page off = browser.post("/devices/turn-off", "csrf=" + devices.csrf() + "&device=" + id);
  ASSERT_EQ(off.status, 303) << off.body;
  EXPECT_THAT(browser.get("/devices").body, HasSubstr("turned off"));
  auto refused = other.List(Context(), "gba");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(api::ErrTurnedOff)) << refused.error().message();
  EXPECT_TRUE(client.List(Context(), "gba")) << "the account's other device was turned off too";
}

class SignInThrottle : public AccountPagesTest {
 protected:
  // Static because it is called to make the base class's argument, before any part of this object
  // exists.
  static Options slow() {
    Options o;
    o.linkRetryWait = 10min;  // nothing here waits it out
    return o;
  }
  SignInThrottle() : AccountPagesTest(slow()) {}
};

TEST_F(SignInThrottle, RepeatedFailuresMakeEvenTheRightPasswordWait) {
  // The <= makes one failure more than kFreeFailures, and each of them is still answered with 403.
  // Only the attempt after them is slowed, and it is refused although its password is right.
  for (int i = 0; i <= Throttle::kFreeFailures; ++i) {
    EXPECT_EQ(browser.signIn("alice", "guess" + std::to_string(i)).status, 403) << i;
  }
  Page slowed = browser.signIn("alice", "correct+horse");
  EXPECT_EQ(slowed.status, 429);
  EXPECT_THAT(slowed.body, HasSubstr("Too many failed attempts"));
  EXPECT_EQ(browser.get("/history").status, 303);
}

TEST(Sessions, EndAfterIdleTimeAndLongestLife) {
  Sessions sessions(std::chrono::hours(1), std::chrono::hours(3));
  // The test passes every time in itself, so hours go by without any waiting.
  const auto t0 = Sessions::Clock::time_point{} + std::chrono::hours(1000);
  const std::string id = sessions.begin("alice", t0);
  // Used every 50 minutes, it lives until its longest life is over.
  for (auto t = t0; t < t0 + std::chrono::hours(3); t += std::chrono::minutes(50)) {
    // Runs at 0, 50, 100 and 150 minutes. Each find counts as a use, so the gaps of 50 minutes
    // stay under the idle limit of 60.
    ASSERT_TRUE(sessions.find(id, t)) << (t - t0).count();
  }
  // At 190 minutes the last use was only 40 minutes ago, so it is the longest life of 180 minutes
  // that ends the session, not idleness.
  EXPECT_FALSE(sessions.find(id, t0 + std::chrono::hours(3) + std::chrono::minutes(10)));
  const std::string idle = sessions.begin("alice", t0);
  EXPECT_FALSE(sessions.find(idle, t0 + std::chrono::minutes(61)));
  EXPECT_FALSE(sessions.find("", t0));
  EXPECT_NE(sessions.begin("alice", t0), sessions.begin("alice", t0));
}

// ---- a restore reaches a device --------------------------------------------------------------

TEST(RestoreThroughSync, RestoredVersionReachesTheDeviceAtItsNextPass) {
  // Runs the whole round: the executable uploads two versions, the page restores the older one,
  // and the next pass must bring it to the card.
  LocalService svc;
  ASSERT_TRUE(svc->addAccount("alice", "correct horse"));
  testing::TempDir card;
  testing::writeTestFile(card / "Roms/GBA/Zelda.gba", "");
  const std::string save = card / "saves_RA/Roms/GBA/Zelda.srm";
  testing::writeTestFile(card / "data/config.json",
                         fmt::format(R"({{"server":"{}","token":"{}","deviceName":"Pocket"}})", svc->baseURL(), svc.key));
  auto sync = [&] {
    return testing::runProcess({QUORVANE_EXE, "sync"}, {{"QUORVANE_DATA", card / "data"},
                                                        {"QUORVANE_SERVER", svc->baseURL()},
                                                        {"QUORVANE_FIRMWARE", "anbernic"},
                                                        {"QUORVANE_CARDS", card.path()}});
  };
  // Written an hour or two ago: a save written within the card's time tick is left for
  // a later pass, which is not what this test is about.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  int hoursAgo = 2;
  for (const char* content : {"before the boss", "after a bad fight"}) {
    testing::writeTestFile(save, content);
    // The first content is dated two hours back and the second one hour, so the second pass sees a
    // newer time on the file and uploads it.
    testing::setModTime(save, std::chrono::duration_cast<std::chrono::nanoseconds>(now - std::chrono::hours(hoursAgo--)).count());
    auto r = sync();
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(r.out, "1 saves, 1 uploaded, 0 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  }

  Browser browser(svc->baseURL());
  ASSERT_EQ(browser.signIn("alice", "correct+horse").status, 200);
  Page page = browser.get("/history/save?path=gba/Zelda.srm");
  Page restored = browser.post("/history/restore",
                               "csrf=" + page.csrf() + "&path=gba/Zelda.srm&version=" + sha256Hex("before the boss"));
  ASSERT_EQ(restored.status, 303) << restored.body;
  // The device has not synced since the restore, so it still holds what is now an older version.
  EXPECT_THAT(browser.get("/history/save?path=gba/Zelda.srm").body, HasSubstr("has an older version"));

  auto r = sync();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The file is unchanged since its last upload, so the restored version is simply downloaded,
  // with no conflict. The history below stays at three entries, as fetching a version adds none.
  EXPECT_EQ(r.out, "1 saves, 0 uploaded, 1 downloaded, 0 conflicts, 0 waiting, 0 errors\n");
  EXPECT_EQ(readTestFile(save), "before the boss");
  EXPECT_EQ(svc->history("alice", "gba/Zelda.srm").value(),
            (std::vector<std::string>{"before the boss", "after a bad fight", "before the boss"}));
  // The service saw the device fetch it.
  Page after = browser.get("/history/save?path=gba/Zelda.srm");
  EXPECT_THAT(after.body, HasSubstr("has the current version"));
  EXPECT_THAT(after.body, Not(HasSubstr("has an older version")));
}

}  // namespace
}  // namespace quorvane::server
