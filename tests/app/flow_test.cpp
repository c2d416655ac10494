// The app's flows against the in-process local service: linking (waiting, claimed,
// expired, answers it cannot use, Back), the background notes with a stand-in
// systemctl, the sync screen and its outcomes, and the frame loop with its tasks.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_support.h"
#include "app/app.h"
#include "app/linking.h"
#include "app/screen.h"
#include "app/sync_screen.h"
#include "app/app_support.h"
#include "base/files.h"
#include "device/config.h"
#include "firmware/anbernic.h"
#include "firmware/muos.h"
#include "boot/systemd_unit.h"
#include "ui/png.h"
#include "update/executable.h"

namespace quorvane::app {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::fileExists;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;
using namespace std::chrono_literals;

// Waits until `ready` holds, looking every few milliseconds, for at most `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  // The deadline is on the steady clock, so a change of the system's date can neither shorten nor
  // stretch the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final 5 ms sleep still
  // counts, and a limit of zero still checks once.
  return ready();
}

// The full record expected after a pass that ends well. Tests compare it with ==, so a wrong tone,
// hint or background note fails them just as a wrong headline does. The callers vary the device
// name, the lines and the note.
const ui::Status upToDate(std::string device, std::vector<std::string> lines, std::string background) {
  return ui::Status{.Device = std::move(device),
                    .Headline = "Up to date",
                    .Tone = ui::Green,
                    .Lines = std::move(lines),
                    .Background = std::move(background),
                    .Hints = {{"A", "Sync again"}, {"B", "Exit"}}};
}

class AppFlow : public ::testing::Test {
 protected:
  AppFlow() {
    // Two games and two saves, and each save repeats its game's path below saves_RA. Many
    // expectations rest on this number: the first pass over an empty account says "2 saves: 2
    // sent", and a later one without changes says "2 saves". Another save added here would change
    // them all.
    writeTestFile(card / "Roms/GBA/Zelda.gba", "game");
    writeTestFile(card / "Roms/GBA/Metroid.gba", "game");
    writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "zelda save");
    writeTestFile(card / "saves_RA/Roms/GBA/Metroid.srm", "metroid save");
    EXPECT_TRUE(makeDirs(data, 0755).has_value());
  }

  // The defaults describe a device without a background service: supported and installed say no,
  // and reaching install fails the test. Background replaces these and the restart with the real
  // calls, but keeps the logged wait and the request timeout.
  Hooks hooks() {
    Hooks h;
    h.supported = [] { return false; };
    h.installed = [](const boot::UnitSpec&) { return false; };
    h.install = [](const boot::UnitSpec&) -> Status {
      ADD_FAILURE() << "nothing is installed where the service is not supported";
      return {};
    };
    // Counted and not carried out, so that a test can check that no restart was asked for. The
    // count is atomic because link runs on a task's thread while the test reads it.
    h.restartService = [this] { restarts.fetch_add(1); };
    // Every wait asked for through this hook lands in the log with its length. The tests read the
    // poll interval, the retry wait and the 60-second ceiling from there.
    h.wait = [this](const Context& ctx, std::chrono::milliseconds d) { waits(ctx, d); };
    h.requestTimeout = 5s;
    return h;
  }
  // The server field stays empty, so the address comes from QUORVANE_SERVER, which serverEnv
  // points at the local service. With a key saved in config.json, the app's next start skips
  // pairing and goes straight to a pass.
  void linkWith(const std::string& deviceName) {
    ASSERT_TRUE(device::saveConfig(data, device::Config{"", svc.key, deviceName}).has_value());
  }
  // Every state the record went through, in order.
  std::vector<ScreenState> history() {
    // Returns a copy made under the lock: a task may still be changing the screen, and an append
    // could move the vector's elements while a test walks through them.
    std::lock_guard lock(historyMu);
    return recorded;
  }
  // The callback captures this, so a Screen that holds it must be gone before the fixture is.
  // Recording each change lets a test judge states that a look at the current screen would miss.
  std::function<void(const ScreenState&)> recorder() {
    return [this](const ScreenState& s) {
      std::lock_guard lock(historyMu);
      recorded.push_back(s);
    };
  }
  static bool hasPairing(const ScreenState& s) { return s.pairing.has_value(); }

  // The order of the members matters, since they are built from top to bottom: serverEnv asks svc
  // for its address, data needs home, and fw needs card.
  testing::LocalService svc;
  TempDir card, home;
  const std::string data = home / "data";
  ScopedEnv serverEnv{"QUORVANE_SERVER", svc->baseURL()};
  std::shared_ptr<firmware::Firmware> fw = firmware::NewAnbernic({card.path()});
  testing::WaitLog waits;
  std::atomic<int> restarts{0};
  std::mutex historyMu;
  std::vector<ScreenState> recorded;
  // Declared last, so it is built after the lock and the vector its recorder uses, and destroyed
  // before them.
  Screen screen{recorder()};
};

// ---- linking ------------------------------------------------------------------------

// The folder's changes, in the order the kernel reports them.
class FolderEvents {
 public:
  // The watch reports deletions and files renamed into the folder. A file put in place by a rename
  // shows up as "moved in" under its final name. Construct this before the code under test starts,
  // because earlier changes are not reported.
  explicit FolderEvents(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_DELETE | IN_MOVED_TO);
  }
  // Takes what the kernel has queued and never blocks, so call it once the task has been joined;
  // events that come later need another call.
  std::vector<std::string> read() {
    std::vector<std::string> out;
    // The kernel writes inotify_event records straight into the buffer, and the cast below needs
    // their alignment, which a plain char array does not promise.
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    // The descriptor is non-blocking: once the queue is empty, read returns -1 instead of waiting,
    // and that ends the loop.
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // The two kinds of change asked for are told apart by the deletion bit alone. The name is
        // padded with zero bytes, so it is read as a C string and not by its length.
        out.push_back(std::string((e->mask & IN_DELETE) ? "deleted " : "moved in ") + (e->len ? e->name : ""));
        // Records vary in size, since len counts the name together with its padding. For
        // state.json the 10 letters and the closing zero are padded to 16 bytes, so the step is 16
        // + 16 = 32.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  UniqueFd fd_;
};

// Follows one link from the first code to the saved key. The old state.json lists what had been
// synced before, so the order on disk matters: if the app stopped between the two steps, a new key
// beside the old list would be worse than no key and no list.
TEST_F(AppFlow, PairingWaitsForTheClaimThenForgetsTheOldStateBeforeSavingTheLink) {
  writeTestFile(data + "/state.json", R"({"synced":{"gba/Old.srm":"ab"},"hashes":{}})");
  FolderEvents events(data);
  std::stop_source stop;
  // Starts as a failure, so a task that ended without storing a result could not pass for a link.
  // The task writes it and the test reads it after join, so it needs no lock.
  ErrorOr<Linked> linked = fail(Error("not run"));
  std::jthread task([&] { linked = link(Context(stop.get_token()), data, screen, hooks()); });

  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  // A copy, because the later checks compare it with what the screen shows by then.
  const api::Pairing shown = *screen.get().pairing;
  EXPECT_EQ(shown.VerificationURL, svc->baseURL() + "/link?code=" + shown.Code);
  // Two polls answered "waiting": the same code stays.
  ASSERT_TRUE(eventually([&] { return waits.waits().size() >= 3; }));
  // The third logged wait begins after the second poll has been answered, so an unchanged token
  // here means that neither answer replaced the pairing.
  EXPECT_EQ(screen.get().pairing->PollToken, shown.PollToken);
  EXPECT_FALSE(fileExists(data + "/config.json"));

  // The quotes in the name check that it survives both the service's JSON and the config file with
  // its escapes intact.
  ASSERT_TRUE(svc->claimPairing(shown.Code, "alice", "Pocket \"One\"").has_value());
  task.join();
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_FALSE(linked->saveFailed.has_value());
  // The address came from the environment, and linking must not write it into the config.
  // Otherwise the handheld would stay tied to it after the variable is gone.
  EXPECT_EQ(linked->config.Server, "");
  EXPECT_EQ(linked->config.DeviceName, "Pocket \"One\"");
  ASSERT_FALSE(linked->config.Token.empty());
  // The key works, and it is what config.json holds now (mode 0600).
  EXPECT_TRUE(api::New(svc->baseURL(), linked->config.Token, 5s).List(Context(), "gba").has_value());
  EXPECT_EQ(device::loadConfig(data).Token, linked->config.Token);
  EXPECT_EQ(testing::fileMode(data + "/config.json"), 0600);
  EXPECT_FALSE(fileExists(data + "/state.json"));
  // Read after join, when both the deletion and the rename have happened and are waiting in the
  // queue.
  std::vector<std::string> changes = events.read();
  auto deleted = std::find(changes.begin(), changes.end(), "deleted state.json");
  auto saved = std::find(changes.begin(), changes.end(), "moved in config.json");
  ASSERT_NE(deleted, changes.end());
  ASSERT_NE(saved, changes.end());
  // Both iterators point into the same list, which is in kernel order, so the smaller one happened
  // first.
  EXPECT_LT(deleted, saved) << "the old state must be gone before the new link is written";

  // The screen has moved on to the first pass: busy, so that neither a confirm press
  // nor an update's restart comes between the claim and that pass.
  ScreenState after = screen.get();
  EXPECT_FALSE(after.pairing.has_value());
  EXPECT_TRUE(after.busy);
  EXPECT_EQ(after.status.Headline, "Syncing…");
  EXPECT_EQ(after.status.Device, "Pocket \"One\"");
  // Each also holds for an empty list, but the test has already seen at least three waits.
  EXPECT_THAT(waits.waits(), Each(std::chrono::milliseconds(5s))) << "the service asks for 5 seconds";
  EXPECT_EQ(restarts.load(), 0) << "no background service to restart where none is supported";
}

// With a lifetime of 1 ms a code has run out by the time it is polled. Each replacement has a poll
// token of its own, so counting distinct tokens counts the codes shown.
TEST_F(AppFlow, AnExpiredCodeIsReplacedAtOnce) {
  svc->setPairingLifetime(1ms);
  std::stop_source stop;
  ErrorOr<Linked> linked = fail(Error("not run"));
  std::jthread task([&] { linked = link(Context(stop.get_token()), data, screen, hooks()); });
  auto tokensShown = [&] {
    std::set<std::string> tokens;
    // The history is searched and not the current screen, which holds just the latest code. The
    // set counts a token once, however many recorded states carry it.
    for (const ScreenState& s : history()) {
      if (s.pairing) tokens.insert(s.pairing->PollToken);
    }
    return tokens.size();
  };
  // Three different tokens mean that two codes were replaced.
  ASSERT_TRUE(eventually([&] { return tokensShown() >= 3; }));

  svc->setPairingLifetime(10min);
  // Claim the first code that lives long enough.
  ASSERT_TRUE(eventually([&] {
    // The snapshot may hold a code made before the lifetime was raised. Claiming that one fails,
    // the condition stays false, and the next look tries the code shown by then.
    auto s = screen.get();
    return s.pairing && svc->claimPairing(s.pairing->Code, "alice", "Pocket").has_value();
  }));
  task.join();
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_FALSE(linked->config.Token.empty());
  // Only poll intervals were waited: a new code came without the retry wait.
  EXPECT_THAT(waits.waits(), Each(std::chrono::milliseconds(5s)));
}

// Each unusable answer has to give a readable screen, and the same call to link has to recover
// without a key press. The fault is not cleared before the retry, so the test relies on it being
// spent on the first request.
TEST_F(AppFlow, PairingAnswersThatCannotBeUsedShowTheOfflineScreenAndATryFollows) {
  const std::string answer =
      R"({"code":"%s","pollToken":"%s","verificationUrl":"http://x/link","expiresAt":"soon","intervalSeconds":5})";
  // Fills the two %s in turn: once the code has replaced the first, the next search finds the one
  // for the token. pairingAnswer("AB12", "") gives a code of AB12 and an empty poll token. A code
  // that itself held %s would upset the second search.
  auto pairingAnswer = [&](std::string code, std::string token) {
    std::string a = answer;
    a.replace(a.find("%s"), 2, code);
    a.replace(a.find("%s"), 2, token);
    return a;
  };
  const std::string serviceFails = "Quorvane isn't working right now";
  const std::vector<std::string> unusable{"It sent an answer this handheld can't use.", "Trying again…"};
  // Status 200 alone is not enough. HTML, an empty code, an empty token and a number too large to
  // read all count as service failures. 99999999999999999999 has 20 digits, while a signed 64-bit
  // number ends at 9223372036854775807, which has 19.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clearFaults();
    svc->injectFault(c.fault);
    // A new screen for each case: its headline starts empty, so the wait for a headline below
    // cannot be met by what an earlier case left. The new wait log likewise holds this case's
    // waits alone.
    Screen s;
    testing::WaitLog caseWaits;
    Hooks h = hooks();
    h.wait = [&](const Context& ctx, std::chrono::milliseconds d) { caseWaits(ctx, d); };
    // Shorter than the 5 s delay of the "no answer" case, so that request times out after one
    // second instead of getting a late but good answer.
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
    // Back is the one key offered. The app retries by itself, so there is nothing to confirm.
    EXPECT_EQ(off.status.Hints, (std::vector<ui::Hint>{{"B", "Exit"}}));
    // 5 seconds later a new attempt reaches the real service.
    ASSERT_TRUE(s.waitUntil(hasPairing, 20s));
    EXPECT_THAT(caseWaits.waits(), Contains(std::chrono::milliseconds(5s)));
    // The link is not claimed, so link would go on polling; the stop is what lets join return.
    stop.request_stop();
    task.join();
    ASSERT_FALSE(linked.has_value());
    // The error is the cancellation and not the "not run" it started with, so link did run and
    // returned because of the stop.
    EXPECT_TRUE(linked.error().is(ErrCanceled));
    EXPECT_FALSE(fileExists(data + "/config.json"));
  }
}

// The interval sent is the largest signed 64-bit number. Turned into milliseconds it would
// overflow, so it has to be limited before it is multiplied. The wait then asked for is 60 s, or
// 60000 ms.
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
  // The first wait belongs to the made-up pairing. Later ones may follow the real service's
  // interval of 5 s, so they are not compared.
  EXPECT_EQ(w.front(), std::chrono::milliseconds(60s));
}

// An answer that says "claimed" but carries no key must not end the pairing. If it did, an empty
// key would be saved and the code that still works would be lost.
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
  // With 2 requests counted here, the wait below ends at 4: one for the doctored answer and one
  // for the poll after it. The second shows that link kept polling and that its handling of the
  // first is over.
  int postsBefore = svc->requestCount("POST");
  // The doctored answer and one more poll have come and gone.
  ASSERT_TRUE(eventually([&] { return svc->requestCount("POST") >= postsBefore + 2; }));
  EXPECT_FALSE(fileExists(data + "/config.json"));
  // The same token means the bad answer did not start a new pairing, so the code the user may be
  // typing in still works, as the claim below confirms.
  EXPECT_EQ(screen.get().pairing->PollToken, shown.PollToken);
  ASSERT_TRUE(svc->claimPairing(shown.Code, "alice", "Pocket").has_value());
  task.join();
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(linked->config.Token.empty());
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
    Screen s{recorder()};
    {
      std::lock_guard lock(historyMu);
      recorded.clear();
    }
    Hooks h = hooks();
    // Turns the 5 s delay of the second case into a timeout after one second.
    h.requestTimeout = 1s;
    std::stop_source stop;
    std::jthread task([&] { (void)link(Context(stop.get_token()), data, s, h); });
    ASSERT_TRUE(s.waitUntil(hasPairing, 10s));
    // Kept from before the fault, to show that neither the failed poll nor the good one after it
    // changes the pairing.
    const std::string token = s.get().pairing->PollToken;
    // Injected once the code shows, and on the poll path, so the request that creates the pairing
    // has already succeeded.
    svc->injectFault(c.fault);
    ASSERT_TRUE(s.waitUntil([&](const ScreenState& st) { return st.pairingNote == c.note; }, 20s));
    EXPECT_EQ(s.get().pairing->PollToken, token) << "the code stays";
    // The next poll is answered: the note goes, the same code still shows.
    ASSERT_TRUE(s.waitUntil([](const ScreenState& st) { return st.pairing && st.pairingNote.empty(); }, 20s));
    EXPECT_EQ(s.get().pairing->PollToken, token);
    // Needed before the scope ends. The jthread's destructor joins the task, but its own stop
    // request does not reach the context, which listens to this stop source. The task is declared
    // after the screen and the hooks, so it is joined before they are destroyed.
    stop.request_stop();
  }
}

// Leaving before the claim must change nothing on disk: state.json is deleted only when a claim
// arrives. No PROPFIND and no PUT means that no pass listed or sent anything, and no busy state
// means that none was even announced.
TEST_F(AppFlow, BackWhilePairingSavesNothingAndSyncsNothing) {
  writeTestFile(data + "/state.json", "{}");
  std::stop_source stop;
  std::jthread task([&] { linkThenSync(Context(stop.get_token()), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  stop.request_stop();
  task.join();
  EXPECT_FALSE(fileExists(data + "/config.json"));
  EXPECT_TRUE(fileExists(data + "/state.json"));
  EXPECT_EQ(svc->requestCount("PROPFIND"), 0);
  EXPECT_EQ(svc->requestCount("PUT"), 0);
  for (const ScreenState& s : history()) EXPECT_FALSE(s.busy);
}

// ---- the start task ---------------------------------------------------------------------

TEST_F(AppFlow, LinkedAtLastTheFirstPassFollowsWithoutAGapWhereConfirmWouldCount) {
  std::stop_source stop;
  std::jthread task([&] { linkThenSync(Context(stop.get_token()), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();

  auto states = history();
  // States from before the code appeared have no pairing either, so the search for the first state
  // without one starts at the first state that has one.
  auto pairingShown = std::find_if(states.begin(), states.end(), hasPairing);
  auto firstWithoutPairing =
      std::find_if(pairingShown, states.end(), [](const ScreenState& s) { return !s.pairing; });
  ASSERT_NE(firstWithoutPairing, states.end());
  // From the claim to the pass's outcome, a confirm press finds the record busy.
  for (auto it = firstWithoutPairing; it + 1 != states.end(); ++it) {
    // The loop stops one short of the end, because the last state is the outcome and must not be
    // busy. For pairing, busy, busy, outcome it checks the two in the middle. A single idle state
    // there would be a moment in which a confirm press could start a second pass.
    EXPECT_TRUE(it->busy) << it->status.Headline;
    EXPECT_FALSE(it->pairing.has_value());
  }
  // Both saves are sent because the account starts empty. The note says that the background is
  // unsupported because the default hooks say so.
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteUnsupported)));
  EXPECT_FALSE(states.back().busy);
  EXPECT_EQ(svc->content("alice", "gba/Zelda.srm").value_or(""), "zelda save");
}

// With a key in config.json no code may ever show. The first recorded state has to be the busy
// one, since the setup of the background service comes before the pass and a confirm press could
// otherwise slip in there.
TEST_F(AppFlow, AlreadyLinkedGoesStraightToThePass) {
  linkWith("Pocket");
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, hooks()); });
  task.join();
  auto states = history();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.front().busy) << "busy before the background service is set up";
  EXPECT_EQ(states.front().status.Headline, "Syncing…");
  for (const ScreenState& s : states) EXPECT_FALSE(s.pairing.has_value());
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteUnsupported)));
}

// A failed save is not a failed link: the new key is still in memory, and the pass uses it. The
// user has to be told, because the next start will find no key and ask for a link again.
TEST_F(AppFlow, ASignInThatCannotBeSavedIsSaidOnTheScreenAndThisRunStillSyncs) {
  // A folder in the way of config.json: no rename can put the file there.
  writeTestFile(data + "/config.json/in-the-way", "");
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, hooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();
  ScreenState s = screen.get();
  // The note about the sign-in stands where the background note would be, and the rest of the
  // screen is that of a normal pass.
  EXPECT_EQ(s.status, upToDate("Pocket", {"2 saves: 2 sent"}, std::string(noteSignInNotSaved)));
  EXPECT_EQ(svc->content("alice", "gba/Metroid.srm").value_or(""), "metroid save");
}

// ---- the background service ----------------------------------------------------------------

class Background : public AppFlow {
 protected:
  // A skip in SetUp also keeps the test's body from running. The folder made here is the one that
  // systemd creates under /run at boot, placed below a temporary root so the result does not
  // depend on the machine running the test.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a background service needs root";
    // systemd as the service manager, as far as the app can tell.
    std::filesystem::create_directories(systemRoot / "run/systemd/system");
  }
  Hooks realHooks() {
    Hooks h = hooks();
    h.supported = [this] { return boot::supportedUnder(systemRoot.path()); };
    h.installed = [this](const boot::UnitSpec& u) { return boot::installedIn(systemctl.units.path(), u); };
    h.install = [this](const boot::UnitSpec& u) { return boot::installIn(systemctl.units.path(), u); };
    h.restartService = boot::Restart;
    return h;
  }
  std::string unit() const { return systemctl.units / "quorvane.service"; }
  // The unit the app would write for the running program, so a test can put the same file there
  // beforehand.
  boot::UnitSpec thisUnit() const { return backgroundUnit(update::executablePath().value()); }

  // Declared before path, which builds the search path from its bin folder.
  testing::StandInSystemctl systemctl;
  TempDir systemRoot;
  // The stand-in first; the rest for the tools its script uses.
  ScopedEnv path{"PATH", systemctl.bin.path() + ":/usr/bin:/bin"};
  ScopedEnv dataEnv{"QUORVANE_DATA", data};
  // Set but empty, to check that an empty variable is left out of the unit.
  ScopedEnv cardsEnv{"QUORVANE_CARDS", ""};
};

TEST_F(Background, TheThreeNotesAndTheRetryAtTheNextStart) {
  {
    // The systemd folder exists here but no systemctl can be found, and both are needed for
    // support. PATH is restored at the end of this block, before the installs below.
    TempDir empty;
    ScopedEnv noSystemctl("PATH", empty.path());
    EXPECT_EQ(prepareBackground(realHooks()), noteUnsupported);
    EXPECT_FALSE(fileExists(unit()));
  }
  // Installed for this executable, with the variables the app runs with.
  ScopedEnv ca("QUORVANE_EXTRA_CA", home / "lan-ca.pem");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  // calls() returns the whole log since the start of the test, so each later comparison repeats
  // these two lines. No is-enabled comes first, because without a unit file there is nothing to
  // ask about.
  EXPECT_EQ(systemctl.calls(), "daemon-reload\nenable --now quorvane.service\n");
  std::string text = readTestFile(unit());
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_SERVER=" + svc->baseURL() + "\""));
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_DATA=" + data + "\""));
  EXPECT_THAT(text, HasSubstr("Environment=\"QUORVANE_EXTRA_CA=" + home / "lan-ca.pem" + "\""))
      << "the daemon must trust what the app trusts";
  EXPECT_THAT(text, Not(HasSubstr("QUORVANE_CARDS"))) << "an empty variable is not handed on";
  // Already there and enabled: left alone.
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_EQ(systemctl.calls(), "daemon-reload\nenable --now quorvane.service\nis-enabled quorvane.service\n");

  // A failed install says so, and the next start tries again.
  ::unlink(unit().c_str());
  // Enabling comes after the unit has been written, so this failure also checks the cleanup: the
  // file must be gone again, or the next start would find a unit that was never enabled.
  systemctl.failOn("enable");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstallFailed);
  EXPECT_FALSE(fileExists(unit()));
  systemctl.succeedOn("enable");
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_TRUE(fileExists(unit()));
}

// The app left (Escape) after writing the unit and before systemd enabled it: the file
// alone does not make the service run, so the next start installs it.
TEST_F(Background, AUnitWrittenButNeverEnabledIsInstalledAtTheNextStart) {
  // The text is exactly what the app would write, so comparing files finds no difference. Only the
  // answer to is-enabled, the first call in the log, shows that the installation is incomplete.
  writeTestFile(unit(), boot::unitText(thisUnit()));
  EXPECT_EQ(prepareBackground(realHooks()), noteInstalled);
  EXPECT_EQ(systemctl.calls(), "is-enabled quorvane.service\ndaemon-reload\nenable --now quorvane.service\n");
  EXPECT_TRUE(fileExists(systemctl.bin / "enabled"));
}

// systemctl on the search path is not systemd running: where the firmware boots with
// another init, nothing would ever start the unit.
TEST_F(Background, WithoutSystemdRunningTheAppSaysItCannotSyncInTheBackground) {
  std::filesystem::remove_all(systemRoot / "run");
  EXPECT_EQ(prepareBackground(realHooks()), noteUnsupported);
  EXPECT_EQ(systemctl.calls(), "");
  EXPECT_FALSE(fileExists(unit()));
}

// The restart has to come before the installation: a daemon that already runs is told of the new
// link first. After that the missing unit file leads straight to daemon-reload and enable, without
// is-enabled.
TEST_F(Background, ANewLinkRestartsTheServiceThenInstallsIt) {
  std::jthread task([&] { linkThenSync(Context(), data, fw, screen, realHooks()); });
  ASSERT_TRUE(screen.waitUntil(hasPairing, 10s));
  ASSERT_TRUE(svc->claimPairing(screen.get().pairing->Code, "alice", "Pocket").has_value());
  task.join();
  EXPECT_EQ(systemctl.calls(), "restart quorvane.service\ndaemon-reload\nenable --now quorvane.service\n");
  EXPECT_EQ(screen.get().status.Background, noteInstalled);
}

// The same three notes where the firmware runs the daemon by a boot script, and the
// fourth where it does so only once the user turns a setting on.
TEST_F(Background, EachFirmwaresWayOfStartingTheDaemonGivesTheNoteThatIsTrue) {
  TempDir appCard;
  const std::string exe = appCard / "MUOS/application/Quorvane/quorvane";
  // The hooks start the daemon: of a program that is not there, never of this test.
  auto forExe = [&](Hooks h) {
    // The old function is copied into the capture before h.installed is overwritten, so the new
    // one calls the old one and not itself. The unit is taken by value because its program path is
    // changed before it is passed on.
    h.installed = [exe, installed = h.installed](boot::UnitSpec u) { u.exe = exe; return installed(u); };
    h.install = [exe, install = h.install](boot::UnitSpec u) { u.exe = exe; return install(u); };
    return h;
  };
  // Built anew for each call, because the answer depends on the folders on the card, and the test
  // creates them between two calls.
  auto muos = [&] { return forExe(hooksFor(backgroundFor(firmware::MuOS({}).Boot(exe, "/"), exe))); };
  EXPECT_EQ(prepareBackground(muos()), noteUnsupported) << "no MUOS folder on the app's appCard";
  // Creates MUOS/application/Quorvane on the card, but not the program itself. Finding the MUOS
  // folder above it is what changes the answer from unsupported to installed.
  std::filesystem::create_directories(dirName(exe));
  // Installed, but this boot ran no init script: the user is told which setting to
  // turn on.
  EXPECT_EQ(prepareBackground(muos()), noteNeedsUserInit);
  EXPECT_TRUE(fileExists(appCard / "MUOS/init/quorvane.sh"));

  TempDir system;
  const std::string custom = system / "custom.sh";
  // Here the daemon is started from a block of text in the user's own custom.sh. The second call
  // finds that block already in place and gives the same note.
  auto knulli = [&] { return forExe(hooksFor(boot::bootScriptBlock(custom, exe))); };
  EXPECT_EQ(prepareBackground(knulli()), noteInstalled);
  EXPECT_THAT(readTestFile(custom), HasSubstr("quorvane"));
  EXPECT_EQ(prepareBackground(knulli()), noteInstalled);
  // A folder where the script belongs: it cannot be written.
  std::filesystem::remove(custom);
  // A plain lack of write permission would not stop root, which these tests run as, but even root
  // cannot write a file where a folder stands.
  std::filesystem::create_directory(custom);
  EXPECT_EQ(prepareBackground(knulli()), noteInstallFailed);

  // Firmware that offers no way to start a program at boot ends at the same note as a missing
  // systemd.
  EXPECT_EQ(prepareBackground(forExe(hooksFor(backgroundFor(firmware::BootHook{.runner = firmware::BootRunner::none}, exe)))), noteUnsupported);
}

// ---- the sync screen ----------------------------------------------------------------------

TEST_F(AppFlow, TheSyncScreenCountsTheSavesThenSaysWhatHappened) {
  // A third save beside the fixture's two, with its game, so the counter has four steps to show:
  // 0, 1, 2 and 3 of 3.
  writeTestFile(card / "saves_RA/Roms/GBA/Fire.srm", "fire save");
  writeTestFile(card / "Roms/GBA/Fire.gba", "game");
  // Set beforehand to show that a pass leaves the background note alone. This change is recorded
  // too, which is why the first state is removed from the history below.
  screen.set([](ScreenState& s) { s.status.Background = "note"; });
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
  auto states = history();
  states.erase(states.begin());  // the note
  ASSERT_GE(states.size(), 2u);
  ScreenState first = states.front();
  EXPECT_TRUE(first.busy);
  EXPECT_EQ(first.status, (ui::Status{.Device = "Pocket",
                                      .Headline = "Syncing…",
                                      .Tone = ui::Bright,
                                      .Lines = {},
                                      .Background = "note",
                                      .Hints = {{"B", "Exit"}}}));
  std::vector<std::vector<std::string>> progress;
  for (const ScreenState& s : states) {
    // The outcome is not busy, so it stays out and the list holds the progress alone.
    if (s.busy) progress.push_back(s.status.Lines);
  }
  // Exactly five busy states: one before the saves are counted, then 0 to 3. A skipped, repeated
  // or swapped step fails the match.
  EXPECT_THAT(progress, ElementsAre(std::vector<std::string>{}, ElementsAre("0 of 3 saves"),
                                    ElementsAre("1 of 3 saves"), ElementsAre("2 of 3 saves"),
                                    ElementsAre("3 of 3 saves")));
  EXPECT_FALSE(states.back().busy);
  EXPECT_EQ(states.back().status, upToDate("Pocket", {"3 saves: 3 sent"}, "note"));
}

// A firmware that loads save states by itself (as muOS and Spruce do), on the stock
// card's layout.
class StatesLoadingFirmware : public firmware::Firmware {
 public:
  // Wraps another firmware and passes its layout and save folders through, so a pass works on the
  // same files and differs only in the caution.
  explicit StatesLoadingFirmware(std::shared_ptr<firmware::Firmware> inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "states loading"; }
  std::unique_ptr<firmware::Layout> Look() const override { return inner_->Look(); }
  std::vector<std::string> SaveRoots() const override { return inner_->SaveRoots(); }
  std::string Caution() const override { return firmware::kAutoLoadedStates; }

 private:
  std::shared_ptr<firmware::Firmware> inner_;
};

// The order of the three passes is the test. The failed one must not use up the caution, the first
// good one shows it after the count, and the next good one leaves it out.
TEST_F(AppFlow, TheFirmwaresCautionIsSaidAfterTheFirstPassThatEndsWellOnly) {
  auto cautious = std::make_shared<StatesLoadingFirmware>(fw);
  {
    // A pass that fails says what failed, and nothing else.
    ScopedEnv unreachable("QUORVANE_SERVER", "http://127.0.0.1:1");
    // Both the variable and the config name a port where nothing is expected to listen, so the
    // pass fails whichever of the two it reads.
    syncNow(Context(), data, device::Config{"http://127.0.0.1:1", svc.key, "Pocket"}, cautious, screen);
    EXPECT_THAT(screen.get().status.Lines, Not(Contains(firmware::kAutoLoadedStates)));
  }
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, cautious, screen);
  // Both saves are sent only now, so the failed pass had not recorded them as synced.
  EXPECT_THAT(screen.get().status.Lines, ElementsAre("2 saves: 2 sent", firmware::kAutoLoadedStates));
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, cautious, screen);
  EXPECT_THAT(screen.get().status.Lines, ElementsAre("2 saves"));
}

TEST_F(AppFlow, EachOutcomeOfAPass) {
  // One row for each way a pass can end. arrange sets up the cause just before the pass,
  // checkLines judges the text, and tokenKept says whether config.json still holds the key
  // afterwards.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string headline;
    ui::Color tone;
    std::function<void(const std::vector<std::string>&)> checkLines;
    std::vector<ui::Hint> hints;
    bool tokenKept;
  };
  const std::vector<ui::Hint> both{{"A", "Sync again"}, {"B", "Exit"}};
  // Holds the changed address beyond the end of arrange, as the pass runs after it. The loop
  // resets it after each pass, so the cases that follow reach the service again.
  std::optional<ScopedEnv> unreachable;
  Case cases[] = {
      {"nothing to do",
       [] {},
       "Up to date",
       ui::Green,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("2 saves")); },
       both,
       true},
      {"a save that could not be synced",
       [&] { writeTestFile(card / "saves_RA/Roms/GBA/old/Zelda.srm", "a stale copy"); },
       "1 saves didn't sync",
       ui::Red,
       [](auto& lines) {
         ASSERT_EQ(lines.size(), 2u);
         EXPECT_EQ(lines[0], "2 saves");
         EXPECT_THAT(lines[1], StartsWith("gba/Zelda.srm: "));
         EXPECT_THAT(lines[1], ::testing::EndsWith("…"));
         // The line is cut to 90 bytes and ends with an ellipsis. size() counts bytes and the
         // ellipsis takes 3 in UTF-8, so the limit here is 93.
         EXPECT_LE(lines[1].size(), 90u + std::string("…").size());
       },
       both,
       true},
      {"needs a plan",
       [&] { ASSERT_TRUE(svc->setSwitches("alice", {.needsPlan = true}).has_value()); },
       "Quorvane needs a plan",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("Choose one at quorvane.com/plan, then sync again.")); },
       both,
       true},
      {"out of reach",
       [&] { unreachable.emplace("QUORVANE_SERVER", "http://127.0.0.1:" + std::to_string(testing::freePort())); },
       "Can't reach Quorvane",
       ui::Amber,
       [](auto& lines) {
         // In words, with what to do; nothing retries here, so no promise of it.
         EXPECT_THAT(lines, ElementsAre("The service didn't take the connection.",
                                        "Check that Wi-Fi is on, then sync again."));
       },
       both,
       true},
      {"the service fails",
       [&] {
         svc->injectFault({.method = "PROPFIND", .pathPrefix = "/saves/", .status = 500, .body = "<h1>oops</h1>"});
       },
       "Quorvane isn't working right now",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("It answered with error 500.", "Try again in a few minutes.")); },
       both,
       true},
      {"the storage is full",
       [&] {
         ASSERT_TRUE(svc->setSwitches("alice", {.storageFull = true}).has_value());
         // Full storage shows only when there is something to send, so one save is changed: 2
         // saves are counted, and 1 of them could not be stored.
         writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "a newer zelda save");
       },
       "Your Quorvane storage is full",
       ui::Amber,
       [](auto& lines) {
         EXPECT_THAT(lines, ElementsAre("2 saves", "1 save didn't sync.",
                                        "Delete old versions at quorvane.com, or choose a bigger plan at "
                                        "quorvane.com/plan, then sync again."));
       },
       both,
       true},
      {"turned off on the website",
       [&] { ASSERT_TRUE(svc->setSwitches("alice", {.turnedOff = true}).has_value()); },
       "This handheld was turned off on the website",
       ui::Amber,
       [](auto& lines) { EXPECT_THAT(lines, ElementsAre("Link it again to keep syncing.")); },
       {{"A", "Link again"}, {"B", "Exit"}},
       false},
  };
  // The first pass sends both saves; each case then runs one more.
  syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the key again for each case, so tokenKept is judged against a config known to hold
    // it, whatever the case before left behind.
    linkWith("Pocket");
    c.arrange();
    screen.set([](ScreenState& s) { s.status.Background = "note"; });
    syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
    // From here to the unlink, everything a case may have arranged is undone, whichever case it
    // was. Otherwise a fault, a switch or the stale copy would decide the next outcome. A new kind
    // of setup needs its reversal here as well.
    unreachable.reset();
    svc->clearFaults();
    ASSERT_TRUE(svc->setSwitches("alice", {}).has_value());
    ::unlink((card / "saves_RA/Roms/GBA/old/Zelda.srm").c_str());
    ScreenState s = screen.get();
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.status.Headline, c.headline);
    EXPECT_EQ(s.status.Tone, c.tone);
    c.checkLines(s.status.Lines);
    EXPECT_EQ(s.status.Hints, c.hints);
    EXPECT_EQ(s.status.Device, "Pocket");
    EXPECT_EQ(s.status.Background, "note");
    device::Config after = device::loadConfig(data);
    // Being turned off clears the key, so the next start links again, while the device name stays.
    // All the other outcomes must keep the key, since the same link works once the cause is gone.
    EXPECT_EQ(after.Token, c.tokenKept ? svc.key : "");
    EXPECT_EQ(after.DeviceName, "Pocket");
  }
}

// A certificate that cannot be checked reads as the network being down unless the
// screen says better: with a clock before this program's build, that the clock is
// wrong; with a right one, that the certificate could not be checked.
TEST_F(AppFlow, ARefusedCertificateWithAClockIn1970SaysTheClockIsWrong) {
  // A service whose authority this handheld does not trust: libcurl refuses it, as it
  // refuses any certificate "not yet valid" on a clock that stands in 1970.
  testing::LocalService tls(testing::Tls::On);
  ScopedEnv server("QUORVANE_SERVER", tls->baseURL());
  struct Case {
    // The time the pass is told, not the machine's. A default time point stands at the start of
    // 1970, before any build of this program.
    device::WallTime now;
    std::string headline;
    std::vector<std::string> lines;
  } cases[] = {
      {device::WallTime{}, "The clock is wrong",
       {"This handheld thinks it's " + device::dayText(device::WallTime{}) + ", so it can't check the service's certificate.",
        "Set the date and time, then sync again."}},
      {std::chrono::system_clock::now(), "Can't reach Quorvane safely",
       {"The service's certificate couldn't be checked.",
        "Wi-Fi that wants you to sign in first can do this. Sign in, then sync again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    // The last argument stands in for the clock. Both cases meet the same refused certificate, so
    // the time alone decides which headline and which advice appear.
    syncNow(Context(), data, device::Config{"", tls.key, "Pocket"}, fw, screen, [&] { return c.now; });
    ScreenState s = screen.get();
    EXPECT_EQ(s.status.Headline, c.headline);
    EXPECT_EQ(s.status.Lines, c.lines);
  }
}

// While the daemon's pass holds the lock, the screen says what the pass waits for, and
// leaving the app ends the wait at once.
TEST_F(AppFlow, APassWaitingForTheBackgroundSyncSaysSoAndBackEndsTheWait) {
  {
    // Holds the same lock a daemon's pass would take in this data folder, so the pass below has to
    // wait for it.
    testing::HeldPassLock daemon(data);
    ASSERT_TRUE(daemon.locked());
    std::jthread pass([&] { syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen); });
    ASSERT_TRUE(screen.waitUntil(
        [](const ScreenState& s) { return s.busy && s.status.Lines == std::vector<std::string>{std::string(waitingForOtherPass)}; },
        10s));
    EXPECT_EQ(screen.get().status.Headline, "Syncing…");
    // Released before join, because the pass cannot end while the lock is held and join would wait
    // for it forever.
    daemon.release();
    pass.join();
  }
  EXPECT_EQ(screen.get().status, upToDate("Pocket", {"2 saves: 2 sent"}, ""));
  // The first pass has already listed the saves, so the cancelled one is measured against this
  // number and not against zero.
  const int listings = svc->requestCount("PROPFIND");

  testing::HeldPassLock daemon(data);
  std::stop_source leave;
  std::jthread pass([&] { syncNow(Context(leave.get_token()), data, device::Config{"", svc.key, "Pocket"}, fw, screen); });
  ASSERT_TRUE(screen.waitUntil(
      [](const ScreenState& s) { return s.status.Lines == std::vector<std::string>{std::string(waitingForOtherPass)}; }, 10s));
  leave.request_stop();
  // The lock is still held: only the cancellation can end the wait.
  ASSERT_TRUE(screen.waitUntil([](const ScreenState& s) { return !s.busy; }, 10s));
  pass.join();
  EXPECT_EQ(svc->requestCount("PROPFIND"), listings) << "the cancelled pass listed nothing";
}

// A service that echoes the device key in every text it can send (failure bodies, a
// listing it breaks, a redirect's Location) and in every form (escaped, in another case,
// without its prefix, across the cut of a long body). The screen (and so every
// screenshot, drawn from nothing else) never shows the key in any of its forms.
TEST_F(AppFlow, AnEchoedKeyIsNeverOnTheScreen) {
  // HTTP Basic sends the user name and the key joined by a colon, in base64. A service could echo
  // that form as easily as the key itself, so both the joined text and its encoding are searched
  // for.
  const std::string basic = "quorvane:" + svc.key;
  const std::vector<std::string> forms{svc.key, testing::base64(svc.key), basic, testing::base64(basic)};
  std::string echo = "key " + svc.key;
  std::string longBody;
  for (const auto& [form, body] : testing::echoedKeyForms(svc.key)) {
    // The short forms are joined into one text, so a single answer carries them all. The long body
    // is sent alone: it tests where a long answer gets cut, and putting other text before it would
    // move that place.
    if (body.size() < 1000) {
      echo += " | " + body;
    } else {
      longBody = body;
    }
  }
  auto fault = [](std::string method, int status, std::string body) {
    server::Fault f;
    f.method = std::move(method);
    f.pathPrefix = "/saves/";
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  server::Fault redirect = fault("PUT", 301, echo);
  // The key also stands in the redirect's address, since an error message might quote the Location
  // as well as the body.
  redirect.headers = {{"Location", "http://127.0.0.1:1/" + echo}};
  const std::vector<server::Fault> faults{fault("PUT", 500, echo), fault("PROPFIND", 503, echo),
                                              fault("PROPFIND", 207, "<multistatus><response>" + echo + "</x>"),
                                              redirect, fault("PUT", 500, longBody)};
  for (const server::Fault& f : faults) {
    SCOPED_TRACE(f.method + " " + std::to_string(f.status));
    svc->clearFaults();
    svc->injectFault(f);
    // A changed save gives the pass something to send; without it the PUT faults would never be
    // met. The statuses run 500, 503, 207, 301, 500, so the text differs from the one before each
    // time, even though 500 comes twice.
    writeTestFile(card / "saves_RA/Roms/GBA/Zelda.srm", "changed for " + std::to_string(f.status));
    syncNow(Context(), data, device::Config{"", svc.key, "Pocket"}, fw, screen);
    // Had the pass ended well, the echoed text would not have been met and the search below would
    // prove nothing.
    EXPECT_NE(screen.get().status.Headline, "Up to date") << "the service's text never reached the screen";
  }
  // The search covers all recorded states, because a key shown for a moment would already have
  // been readable.
  std::vector<ScreenState> states = history();
  ASSERT_FALSE(states.empty());
  for (const ScreenState& s : states) {
    std::vector<std::string> texts{s.status.Device, s.status.Headline, s.status.Background};
    texts.insert(texts.end(), s.status.Lines.begin(), s.status.Lines.end());
    for (const ui::Hint& h : s.status.Hints) texts.insert(texts.end(), {h.Button, h.Label});
    for (const std::string& text : texts) {
      // These are the exact forms. The check after it looks for the altered ones, such as another
      // letter case or a missing prefix.
      for (const std::string& form : forms) EXPECT_THAT(text, Not(HasSubstr(form)));
      EXPECT_TRUE(testing::noKeyIn(text, svc.key)) << text;
    }
  }
}

// ---- the frame loop ----------------------------------------------------------------------

class FrameLoop : public AppFlow {
 protected:
  // A frame every 2 ms lets the loop take its turns quickly, so waiting for several polls costs
  // little time. Tests change single fields before they hand the options to App.
  AppOptions options() {
    AppOptions o;
    o.dir = data;
    o.fw = fw;
    o.hooks = hooks();
    o.frameInterval = 2ms;
    return o;
  }
  // Runs the frame loop on a thread of its own, as the main thread would.
  void start(App& app) {
    runner = std::jthread([&] {
      // Stored before returned is set. A test that has seen waitReturned succeed can therefore
      // read ending without a lock.
      ending = app.run(out);
      returned.store(true);
    });
  }
  bool waitReturned(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return returned.load(); }, limit);
  }

  testing::ScriptedOutput out;
  std::atomic<bool> returned{false};
  Ending ending = Ending::Back;
  // Declared last, so its destructor joins the thread while the output and the result it uses
  // still exist. The App lives in the test's own body, so a test has to see the loop return before
  // it ends.
  std::jthread runner;
};

TEST_F(FrameLoop, ConfirmAsksForAPassOnlyWhenNoPairingShowsAndNoPassRuns) {
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 10s));
  out.push(ui::InputConfirm);
  // Without this wait a count of zero could just mean that the loop had not read the press yet.
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0) << "confirm on the pairing screen";

  // Another process's pass holds the lock: the first pass waits, busy.
  testing::HeldPassLock other(data);
  ASSERT_TRUE(other.locked());
  ASSERT_TRUE(svc->claimPairing(app.screen().get().pairing->Code, "alice", "Pocket").has_value());
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy && !s.pairing; }, 10s));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0) << "confirm during a pass";
  other.release();
  auto finished = [](const ScreenState& s) { return !s.busy && s.status.Headline == "Up to date"; };
  ASSERT_TRUE(app.screen().waitUntil(finished, 20s));

  // On the finished screen: one pass, and at most one more for presses that came
  // before it marked the record busy; the rest are dropped.
  testing::HeldPassLock again(data);
  out.push(ui::InputConfirm);
  out.push(ui::InputConfirm);
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  int asked = app.requests().accepted();
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 2);
  again.release();
  // A second accepted pass may still be waiting when the first shows its outcome, so the requests
  // have to run dry before the final lines are read.
  ASSERT_TRUE(app.requests().waitIdle(20s));
  ASSERT_TRUE(app.screen().waitUntil(finished, 20s));
  // Nothing changed since the first pass, so the line has the number of saves but no "sent".
  EXPECT_EQ(app.screen().get().status.Lines, std::vector<std::string>{"2 saves"});

  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Back);
}

// Turned off on the website, A links the handheld again, there and then.
TEST_F(FrameLoop, OnTheTurnedOffScreenALinksAgain) {
  linkWith("Pocket");
  ASSERT_TRUE(svc->setSwitches("alice", {.turnedOff = true}).has_value());
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(
      [](const ScreenState& s) { return s.status.Headline == "This handheld was turned off on the website"; }, 20s));
  // Waited for separately, because the headline may appear before the key has been cleared from
  // config.json.
  ASSERT_TRUE(eventually([&] { return device::loadConfig(data).Token.empty(); }));
  // The account has to work again before the press, or the new link's first pass could end on the
  // same screen.
  ASSERT_TRUE(svc->setSwitches("alice", {}).has_value());
  out.push(ui::InputConfirm);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 20s)) << "A did not start linking";
  ASSERT_TRUE(svc->claimPairing(app.screen().get().pairing->Code, "alice", "Pocket Again").has_value());
  ASSERT_TRUE(app.screen().waitUntil(
      [](const ScreenState& s) { return !s.busy && !s.pairing && s.status.Headline == "Up to date"; }, 20s));
  device::Config cfg = device::loadConfig(data);
  EXPECT_FALSE(cfg.Token.empty());
  EXPECT_EQ(cfg.DeviceName, "Pocket Again");
  EXPECT_EQ(app.screen().get().status.Device, "Pocket Again");
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

// The offline screen while linking tries again by itself offers no A: a press starts no
// second linking beside the first.
TEST_F(FrameLoop, ConfirmOnTheOfflineScreenWhileLinkingDoesNothing) {
  svc->injectFault({.method = "POST", .pathPrefix = "/v1/devices/pairings", .status = 503});
  App app(options());
  start(app);
  // While a code shows the headline is empty, so the first one to appear belongs to the offline
  // screen.
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return !s.status.Headline.empty(); }, 20s));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0);
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

// Keeps two things apart: the loop must return at once, though the pass is still stuck at the
// lock, and the pass itself ends later on its own thread. The lock is taken before the app starts,
// so the first pass is sure to meet it.
TEST_F(FrameLoop, BackDuringAPassEndsTheLoopAtOnceAndThePassIsCancelled) {
  linkWith("Pocket");
  testing::HeldPassLock other(data);
  App app(options());
  start(app);
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy; }, 10s));
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned()) << "the pass still waits for the lock; the loop must not";
  EXPECT_EQ(ending, Ending::Back);
  // Cancelled before the lock is released. The other way round, the pass could take the lock and
  // send both saves first.
  app.cancel();
  other.release();
  // The pass ends without sending anything once it has the lock.
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return !s.busy; }, 20s));
  EXPECT_EQ(svc->requestCount("PUT"), 0);
}

TEST_F(FrameLoop, AnUpdateWhileThePairingCodeShowsRestartsAtOnce) {
  std::atomic<bool> pairingShown{false};
  AppOptions o = options();
  // The check holds its answer back until the code shows, so the restart is decided on the pairing
  // screen. It also watches the context, or it would spin on after the app is cancelled.
  o.update = [&](const Context& ctx) -> ErrorOr<bool> {
    while (!pairingShown.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(app.screen().waitUntil(hasPairing, 10s));
  pairingShown.store(true);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  // The code was still showing when the loop ended, so the update did not wait for a claim. No key
  // had been saved at that point, so nothing is lost by restarting.
  EXPECT_TRUE(app.screen().get().pairing.has_value());
  EXPECT_FALSE(fileExists(data + "/config.json"));
}

// A failed check (no network yet, a clock still wrong) is tried again minutes later,
// not at the next start.
TEST_F(FrameLoop, AFailedUpdateCheckIsTriedAgainAfterAFewMinutes) {
  // The first check fails and the second reports an update, so the loop can end with Update only
  // if the check was tried again within the same run.
  std::atomic<int> checks{0};
  AppOptions o = options();
  // Without a firmware there is no pairing and no pass, so the wait log holds the update's retry
  // wait and nothing else.
  o.fw = nullptr;
  o.updateRetry = 300ms;
  o.update = [&](const Context&) -> ErrorOr<bool> {
    if (checks.fetch_add(1) == 0) return fail(Error("GET \"https://quorvane.com/downloads\": not yet valid"));
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  EXPECT_EQ(checks.load(), 2);
  EXPECT_THAT(waits.waits(), ElementsAre(300ms));
}

TEST_F(FrameLoop, AnUpdateDuringAPassWaitsUntilItsOutcomeIsShown) {
  linkWith("Pocket");
  // Keeps the pass busy for as long as the test needs, so the update is sure to be ready in the
  // middle of it.
  testing::HeldPassLock other(data);
  std::atomic<bool> passRunning{false};
  AppOptions o = options();
  o.update = [&](const Context& ctx) -> ErrorOr<bool> {
    while (!passRunning.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    return true;
  };
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(app.screen().waitUntil([](const ScreenState& s) { return s.busy; }, 10s));
  passRunning.store(true);
  // The update is known to be ready before the polls are counted. Otherwise the loop might have
  // kept running just because it had not heard of the update.
  ASSERT_TRUE(eventually([&] { return app.updateReady(); }));
  // Several turns of the loop see the update and the pass: it keeps going.
  ASSERT_TRUE(out.waitPolls(5));
  EXPECT_FALSE(returned.load());
  other.release();
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(ending, Ending::Update);
  ScreenState s = app.screen().get();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.status.Headline, "Up to date");
  auto frames = out.frames();
  ASSERT_FALSE(frames.empty());
  // Checks the last frame drawn and not just the record: a restart right after the pass could
  // otherwise come before the outcome was painted.
  EXPECT_TRUE(testing::samePixels(frames.back(), testing::statusFrame(s.status))) << "the outcome was on the screen";
}

// With no firmware there are no folders to sync, so linking would lead nowhere. The zero POSTs at
// the end show that no code was requested, and the refused press that no pass can be started
// either.
TEST_F(FrameLoop, WithoutASupportedFirmwareOnlyTheNoticeAndExit) {
  AppOptions o = options();
  o.fw = nullptr;
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(out.waitPolls(2));
  out.push(ui::InputConfirm);
  ASSERT_TRUE(out.waitConsumed());
  EXPECT_EQ(app.requests().accepted(), 0);
  ui::Status notice{.Device = "",
                    .Headline = "This handheld's firmware isn't supported yet",
                    .Tone = ui::Amber,
                    .Lines = {"Quorvane syncs saves on Knulli, Batocera, ROCKNIX, muOS, MinUI, Spruce, the stock "
                              "firmware, EmuDeck and RetroArch on a PC."},
                    .Background = "",
                    .Hints = {{"B", "Exit"}}};
  EXPECT_EQ(app.screen().get().status, notice);
  auto frames = out.frames();
  // Several turns of the loop gave one frame, so the loop draws when the record changes and not at
  // each turn.
  ASSERT_EQ(frames.size(), 1u) << "nothing changed after the first frame";
  EXPECT_TRUE(testing::samePixels(frames.front(), testing::statusFrame(notice)));
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
  EXPECT_EQ(svc->requestCount("POST"), 0);
}

TEST_F(FrameLoop, TheScreenshotHoldsTheLatestFrameAndIsNotRewrittenWhileNothingChanges) {
  const std::string shot = home / "frame.png";
  ScopedEnv env("QUORVANE_SCREENSHOT", shot);
  AppOptions o = options();
  o.fw = nullptr;
  App app(std::move(o));
  start(app);
  ASSERT_TRUE(eventually([&] { return fileExists(shot); }));
  // Further turns of the loop, so the file is compared after the first frame has been dealt with
  // and not while it is being written.
  ASSERT_TRUE(out.waitPolls(3));
  struct stat first {};
  ASSERT_EQ(::stat(shot.c_str(), &first), 0);
  // The mask removes the file type and keeps the permission bits, so the comparison is with the
  // permissions alone: readable and writable for the owner.
  EXPECT_EQ((first.st_mode & 07777), 0600u);
  EXPECT_EQ(readTestFile(shot), ui::EncodePng(out.frames().back()).value());
  ASSERT_TRUE(out.waitPolls(10));
  struct stat still {};
  ASSERT_EQ(::stat(shot.c_str(), &still), 0);
  // Replacing the file with a new one would give it another inode. The same number after ten more
  // polls, together with a single frame, shows that the file was left alone.
  EXPECT_EQ(still.st_ino, first.st_ino);
  EXPECT_EQ(out.frames().size(), 1u);

  app.screen().set([](ScreenState& s) { s.status.Headline = "Changed"; });
  ASSERT_TRUE(eventually([&] { return out.frames().size() == 2; }));
  // The frame is counted as soon as it reaches the output. Two more turns leave time for the
  // screenshot of that frame to be written before it is read.
  ASSERT_TRUE(out.waitPolls(2));
  EXPECT_EQ(readTestFile(shot), ui::EncodePng(out.frames().back()).value());
  out.push(ui::InputBack);
  ASSERT_TRUE(waitReturned());
}

}  // namespace
}  // namespace quorvane::app
