// Linking from the app: waiting for the claim, an expired code, answers it cannot use,
// failed polls, Back, and the first pass right after the link.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/flow_fixture.h"
#include "app/linking.h"

namespace quorvane::app {
namespace {

using ::testing::Contains;
using ::testing::Each;
using testing::fileExists;
using testing::writeTestFile;
using namespace std::chrono_literals;

// The folder's changes, in the order the kernel reports them.
class FolderEvents {
 public:
  // Only deletions and renames into the folder are watched, so a file written in place leaves no
  // event, while one put there by a rename does. IN_NONBLOCK lets read() come back once the queue
  // is empty instead of hanging the test.
  explicit FolderEvents(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE | IN_MOVED_TO);
  }
  // Drains what the kernel has queued since the last call. Events are consumed by reading, so a
  // second call returns only newer ones.
  std::vector<std::string> read() {
    std::vector<std::string> out;
    // The buffer is read through inotify_event pointers, hence the alignment. Its size leaves room
    // for many events, and for at least one with the longest file name, which the kernel demands
    // before it hands out anything.
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    // One read may not empty the queue, so it repeats until the kernel has nothing more, which a
    // non-blocking descriptor reports as -1.
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // The name is padded with zero bytes up to e->len, so it is taken as a C string and not by
        // that length. A len of 0 means that no name follows the header.
        out.push_back(std::string((e->mask & IN_DELETE) ? "deleted " : "moved in ") + (e->len ? e->name : ""));
        // Records vary in size: a 16-byte header plus the padded name. For "state.json" the name
        // and its terminator take 11 bytes, padded to 16, so the next event starts 32 bytes on.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

TEST_F(AppFlow, PairingWaitsForTheClaimThenForgetsTheOldStateBeforeSavingTheLink) {
  writeTestFile(data + "/state.json", R"({"synced":{"gba/Old.srm":"ab"},"hashes":{}})");
  // Watching starts after the old state is written and before the link begins, so the events hold
  // only what link() does to the folder.
  FolderEvents events(data);
  std::stop_source stop;
  // Starting as an error means that a task that never stored a result cannot pass for a link. It
  // is declared before the thread that writes to it, so it outlives that thread.
  ErrorOr<Linked> linked = fail(Error("not run"));
  std::jthread task([&] { linked = link(Context(stop.get_token()), data, screen, hooks()); });

  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  // A copy, because the code and token are still needed once the screen has dropped the pairing.
  const api::Pairing shown = *screen.get().pairing;
  EXPECT_EQ(shown.VerificationURL, svc->baseURL() + "/link?code=" + shown.Code);
  // Two polls answered "waiting": the same code stays.
  ASSERT_TRUE(testing::eventually([&] { return waits.waits().size() >= 3; }));
  // Each pairing has its own poll token, so an unchanged token shows that waiting answers did not
  // make the app ask for a new code.
  EXPECT_EQ(screen.get().pairing->PollToken, shown.PollToken);
  EXPECT_FALSE(fileExists(data + "/config.json"));

  // The quotes in the name have to survive the service's JSON answer and reach both the config and
  // the screen unchanged.
  ASSERT_TRUE(svc->claimPairing(shown.Code, "alice", "Pocket \"One\"").has_value());
  // The thread writes linked, so it may be read only after the join.
  task.join();
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  // A failed save is reported beside the link and not as an error of link(), so has_value() alone
  // would not show that config.json was written.
  EXPECT_FALSE(linked->saveFailed.has_value());
  // The address used for pairing is not copied into the config: Server stays empty even though the
  // link came from svc.
  EXPECT_EQ(linked->config.Server, "");
  EXPECT_EQ(linked->config.DeviceName, "Pocket \"One\"");
  ASSERT_FALSE(linked->config.Token.empty());
  // The key works, and it is what config.json holds now (mode 0600).
  EXPECT_TRUE(api::New(svc->baseURL(), linked->config.Token, 5s).List(Context(), "gba").has_value());
  EXPECT_EQ(device::loadConfig(data).Token, linked->config.Token);
  EXPECT_EQ(testing::fileMode(data + "/config.json"), 0600);
  EXPECT_FALSE(fileExists(data + "/state.json"));
  std::vector<std::string> changes = events.read();
  auto deleted = std::find(changes.begin(), changes.end(), "deleted state.json");
  // "moved in" also proves that config.json arrived by a rename and was not written in place.
  auto saved = std::find(changes.begin(), changes.end(), "moved in config.json");
  ASSERT_NE(deleted, changes.end());
  ASSERT_NE(saved, changes.end());
  // Both iterators point into the same vector, so the smaller one is the earlier event. The two
  // checks against end() must come first: a missing save would leave saved at end(), and any
  // deletion would then compare as earlier.
  EXPECT_LT(deleted, saved) << "the old state must be gone before the new link is written";

  // The screen has moved on to the first pass: busy, so that neither a confirm press
  // nor an update's restart comes between the claim and that pass.
  ScreenState after = screen.get();
  EXPECT_FALSE(after.pairing.has_value());
  EXPECT_TRUE(after.busy);
  EXPECT_EQ(after.status.Headline, "Syncing…");
  EXPECT_EQ(after.status.Device, "Pocket \"One\"");
  // Each also accepts an empty list, but at least three waits were seen above, so this does check
  // real ones.
  EXPECT_THAT(waits.waits(), Each(std::chrono::milliseconds(5s))) << "the service asks for 5 seconds";
  EXPECT_EQ(restarts.load(), 0) << "no background service to restart where none is supported";
}

TEST_F(AppFlow, AnExpiredCodeIsReplacedAtOnce) {
  // With a life of one millisecond a code has run out by the time it is polled, so the app has to
  // keep fetching new ones.
  svc->setPairingLifetime(1ms);
  std::stop_source stop;
  ErrorOr<Linked> linked = fail(Error("not run"));
  std::jthread task([&] { linked = link(Context(stop.get_token()), data, screen, hooks()); });
  auto tokensShown = [&] {
    // One pairing can appear in several recorded states. The set counts its token once, so the
    // size is the number of different codes shown.
    std::set<std::string> tokens;
    // The recorded history is searched, and not the current screen, because a code this
    // short-lived could come and go between two looks.
    for (const ScreenState& s : history()) {
      if (s.pairing) tokens.insert(s.pairing->PollToken);
    }
    return tokens.size();
  };
  ASSERT_TRUE(testing::eventually([&] { return tokensShown() >= 3; }));

  svc->setPairingLifetime(10min);
  // Claim the first code that lives long enough.
  ASSERT_TRUE(testing::eventually([&] {
    // The screen is read once per try, so the code that is claimed is the one that was checked.
    // Claiming an expired code fails, and the next try takes whatever code is shown by then.
    auto s = screen.get();
    return s.pairing && svc->claimPairing(s.pairing->Code, "alice", "Pocket").has_value();
  }));
  task.join();
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_FALSE(linked->config.Token.empty());
  // Only poll intervals were waited: a new code came without the retry wait.
  EXPECT_THAT(waits.waits(), Each(std::chrono::milliseconds(5s)));
}

TEST_F(AppFlow, PairingAnswersThatCannotBeUsedShowTheOfflineScreenAndATryFollows) {
  const std::string answer =
      R"({"code":"%s","pollToken":"%s","verificationUrl":"http://x/link","expiresAt":"soon","intervalSeconds":5})";
  // Each replace uses up the first "%s" left, so the code goes in before the token.
  // pairingAnswer("AB12", "") gives a code of AB12 and an empty pollToken.
  auto pairingAnswer = [&](std::string code, std::string token) {
    std::string a = answer;
    a.replace(a.find("%s"), 2, code);
    a.replace(a.find("%s"), 2, token);
    return a;
  };
  const std::string serviceFails = "Quorvane isn't working right now";
  const std::vector<std::string> unusable{"It sent an answer this handheld can't use.", "Trying again…"};
  struct Case {
    std::string name;
    server::Fault fault;
    std::string headline;
    std::vector<std::string> lines;  // what happened, what follows
  } cases[] = {
      {"service down", {.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 503, .body = "down for maintenance"},
       serviceFails, {"It answered with error 503.", "Trying again…"}},
      {"not JSON", {.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 200, .body = "<html>hello</html>"},
       serviceFails, unusable},
      {"a number beyond 64 bits",
       {.method = "POST",
        .pathPrefix = "/v1/devices/pairings",
        .status = 200,
        .body = R"({"code":"AB","pollToken":"t","verificationUrl":"x","expiresAt":"e","intervalSeconds":99999999999999999999})",
        .contentType = "application/json"},
       serviceFails, unusable},
      {"no code", {.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 200, .body = pairingAnswer("", "t"),
                   .contentType = "application/json"},
       serviceFails, unusable},
      {"no poll token", {.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 200,
                         .body = pairingAnswer("AB12", ""), .contentType = "application/json"},
       serviceFails, unusable},
      {"no answer", {.method = "POST", .pathPrefix = "/v1/devices/pairings", .delay = 5s}, "Can't reach Quorvane",
       {"The service didn't answer in time.", "Check that Wi-Fi is on. Trying again…"}},
  };
  // Each case gets its own screen, wait log and hooks, so a headline or a wait from one case
  // cannot satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clearFaults();
    // The fault is spent on the first pairing request. Nothing clears it before the retry, which
    // still reaches the real service below.
    svc->injectFault(c.fault);
    Screen s;
    testing::WaitLog caseWaits;
    Hooks h = hooks();
    h.wait = [&](const Context& ctx, std::chrono::milliseconds d) { caseWaits(ctx, d); };
    // Shorter than the 5-second delay of the "no answer" case, so that request times out before
    // its answer comes.
    h.requestTimeout = 1s;
    std::stop_source stop;
    ErrorOr<Linked> linked = fail(Error("not run"));
    std::jthread task([&] { linked = link(Context(stop.get_token()), data, s, h); });
    ASSERT_TRUE(s.waitUntil([](const ScreenState& st) { return !st.status.Headline.empty(); }, 20s));
    ScreenState off = s.get();
    EXPECT_FALSE(off.pairing.has_value());
    EXPECT_EQ(off.status.Headline, c.headline);
    EXPECT_EQ(off.status.Tone, ui::Amber);
    EXPECT_EQ(off.status.Lines, c.lines);
    EXPECT_EQ(off.status.Hints, (std::vector<ui::Hint>{{"B", "Exit"}}));
    // 5 seconds later a new attempt reaches the real service.
    ASSERT_TRUE(s.waitUntil(hasPairing, 20s));
    EXPECT_THAT(caseWaits.waits(), Contains(std::chrono::milliseconds(5s)));
    stop.request_stop();
    task.join();
    // Stopping ends link() with ErrCanceled and not with the earlier service failure, so a caller
    // can tell leaving from failing.
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(linked.error().is(ErrCanceled));
    EXPECT_FALSE(fileExists(data + "/config.json"));
  }
}

// 9223372036854775807 is the largest signed 64-bit number, so unlike the 20-digit interval in the
// test above it parses and the pairing is accepted. Only the cap keeps it from becoming an endless
// wait, or from overflowing when turned into milliseconds.
TEST_F(AppFlow, AHugePollIntervalIsHeldToSixtySeconds) {
  svc->injectFault({.method = "POST",
                    .pathPrefix = "/v1/devices/pairings",
                    .status = 200,
                    .body = R"({"code":"AB12","pollToken":"t","verificationUrl":"x","expiresAt":"e","intervalSeconds":9223372036854775807})",
                    .contentType = "application/json"});
  std::stop_source stop;
  std::jthread task([&] { (void)link(Context(stop.get_token()), data, screen, hooks()); });
  // The made-up pairing is polled once (the service does not know it: a new code),
  // then the real one is shown.
  ASSERT_TRUE(screen.waitUntil([](const ScreenState& s) { return s.pairing && s.pairing->PollToken != "t"; }, 20s));
  stop.request_stop();
  task.join();
  auto w = waits.waits();
  ASSERT_FALSE(w.empty());
  // Only the first wait belongs to the made-up pairing. Later ones follow the real service's own
  // interval, so they are not checked here.
  EXPECT_EQ(w.front(), std::chrono::milliseconds(60s));
}

TEST_F(AppFlow, AClaimWithoutAKeyIsAFailedPollAndNotALink) {
  std::stop_source stop;
  ErrorOr<Linked> linked = fail(Error("not run"));
  std::jthread task([&] { linked = link(Context(stop.get_token()), data, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  const api::Pairing shown = *screen.get().pairing;
  svc->injectFault({.method = "POST",
                    .pathPrefix = "/v1/devices/pairings/poll",
                    .status = 200,
                    .body = R"({"status":"claimed","device":{"name":"Keyless"}})",
                    .contentType = "application/json"});
  // Two more posts are needed because the first may be the doctored poll itself; the second shows
  // that the app had dealt with that answer and gone on polling.
  int postsBefore = svc->requestCount("POST");
  // The doctored answer and one more poll have come and gone.
  ASSERT_TRUE(testing::eventually([&] { return svc->requestCount("POST") >= postsBefore + 2; }));
  EXPECT_FALSE(fileExists(data + "/config.json"));
  EXPECT_EQ(screen.get().pairing->PollToken, shown.PollToken);
  ASSERT_TRUE(svc->claimPairing(shown.Code, "alice", "Pocket").has_value());
  task.join();
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(linked->config.Token.empty());
  // The name is the one from the real claim, so nothing of the "Keyless" answer was kept.
  EXPECT_EQ(linked->config.DeviceName, "Pocket");
}

// While polls fail the code stays on the screen, and a note under it says that the
// service cannot be reached and that the app keeps trying; the next good answer takes
// the note away.
TEST_F(AppFlow, WhilePollsFailTheCodeStaysWithANoteThatItKeepsTrying) {
  struct Case {
    std::string name;
    server::Fault fault;
    std::string note;
  } cases[] = {
      {"the service fails",
       {.method = "POST", .pathPrefix = "/v1/devices/pairings/poll", .status = 503, .body = "down"},
       "Quorvane isn't working right now. Trying again…"},
      {"no answer", {.method = "POST", .pathPrefix = "/v1/devices/pairings/poll", .delay = 5s},
       "Can't reach Quorvane. Trying again…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clearFaults();
    // The case has its own screen but reports to the fixture's shared history, which is therefore
    // emptied before the task starts.
    Screen s{recorder()};
    {
      std::lock_guard lock(historyMu);
      recorded.clear();
    }
    Hooks h = hooks();
    h.requestTimeout = 1s;
    std::stop_source stop;
    std::jthread task([&] { (void)link(Context(stop.get_token()), data, s, h); });
    ASSERT_TRUE(s.waitUntil(hasPairing, 10s));
    const std::string token = s.get().pairing->PollToken;
    // Injected only once a code is showing, so the pairing request succeeds and the fault meets a
    // poll.
    svc->injectFault(c.fault);
    ASSERT_TRUE(s.waitUntil([&](const ScreenState& st) { return st.pairingNote == c.note; }, 20s));
    EXPECT_EQ(s.get().pairing->PollToken, token) << "the code stays";
    // The next poll is answered: the note goes, the same code still shows.
    ASSERT_TRUE(s.waitUntil([](const ScreenState& st) { return st.pairing && st.pairingNote.empty(); }, 20s));
    EXPECT_EQ(s.get().pairing->PollToken, token);
    // The thread's destructor joins at the end of the scope, and link() would go on polling
    // without this stop. The task is declared last, so it ends before the screen and hooks it
    // refers to are destroyed.
    stop.request_stop();
  }
}

TEST_F(AppFlow, BackWhilePairingSavesNothingAndSyncsNothing) {
  // The old state may be deleted only after a claim, so leaving before one must keep this file.
  writeTestFile(data + "/state.json", "{}");
  std::stop_source stop;
  std::jthread task([&] { linkThenSync(Context(stop.get_token()), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  stop.request_stop();
  task.join();
  EXPECT_FALSE(fileExists(data + "/config.json"));
  EXPECT_TRUE(fileExists(data + "/state.json"));
  // A pass lists with PROPFIND and uploads with PUT, so zero of both means that none was started.
  EXPECT_EQ(svc->requestCount("PROPFIND"), 0);
  EXPECT_EQ(svc->requestCount("PUT"), 0);
  for (const ScreenState& s : history()) EXPECT_FALSE(s.busy);
}

TEST_F(AppFlow, LinkedAtLastTheFirstPassFollowsWithoutAGapWhereConfirmWouldCount) {
  std::stop_source stop;
  std::jthread task([&] { linkThenSync(Context(stop.get_token()), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();

  auto states = history();
  auto pairingShown = std::find_if(states.begin(), states.end(), hasPairing);
  // The search starts at the first pairing, because states recorded before it have no pairing
  // either and would match too early.
  auto firstWithoutPairing =
      std::find_if(pairingShown, states.end(), [](const ScreenState& s) { return !s.pairing; });
  ASSERT_NE(firstWithoutPairing, states.end());
  // From the claim to the pass's outcome, a confirm press finds the record busy.
  for (auto it = firstWithoutPairing; it + 1 != states.end(); ++it) {
    // The loop stops one short of the end, since the last state is the pass's outcome and must not
    // be busy.
    EXPECT_TRUE(it->busy) << it->status.Headline;
    EXPECT_FALSE(it->pairing.has_value());
  }
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteUnsupported)));
  EXPECT_FALSE(states.back().busy);
  EXPECT_EQ(svc->content("alice", "gba/Zelda.srm").value_or(""), "zelda save");
}

TEST_F(AppFlow, AlreadyLinkedGoesStraightToThePass) {
  linkWith("Pocket");
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, hooks()); });
  task.join();
  auto states = history();
  ASSERT_FALSE(states.empty());
  // The very first recorded state is checked, so even a brief idle screen before the pass would
  // fail here.
  EXPECT_TRUE(states.front().busy) << "busy before the background service is set up";
  EXPECT_EQ(states.front().status.Headline, "Syncing…");
  for (const ScreenState& s : states) EXPECT_FALSE(s.pairing.has_value());
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteUnsupported)));
}

TEST_F(AppFlow, ASignInThatCannotBeSavedIsSaidOnTheScreenAndThisRunStillSyncs) {
  // A folder in the way of config.json: no rename can put the file there.
  writeTestFile(data + "/config.json/in-the-way", "");
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();
  ScreenState s = screen.get();
  // The unsaved sign-in takes the place of the usual background note, while the pass itself
  // reports the same result as after a saved link.
  EXPECT_EQ(s.status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteSignInNotSaved)));
  // The save reached alice's account, so the pass used the key held in memory, as config.json
  // could not supply it.
  EXPECT_EQ(svc->content("alice", "gba/Metroid.srm").value_or(""), "metroid save");
}

}  // namespace
}  // namespace quorvane::app
