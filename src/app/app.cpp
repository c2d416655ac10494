#include "app/app.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/sync_screen.h"
#include "base/files.h"
#include "base/log.h"
#include "device/config.h"
#include "device/startup.h"
#include "firmware/firmware.h"
#include "ui/png.h"
#include "ui/screens.h"
#include "update/executable.h"
#include "update/update.h"

namespace quorvane::app {
namespace {

// The service's own host, where the link page lives when the service names none that
// can be read.
std::string defaultHost() {
  std::string_view s = device::defaultServer;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  return std::string(s);
}

// One part of a parsed address; none when it has no such part.
std::optional<std::string> urlPart(CURLU* url, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr) return std::nullopt;
  std::string out(part);
  curl_free(part);
  return out;
}

// SIGTERM and SIGINT, seen by the frame loop as the back button.
std::atomic<int> terminationSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onTermination(int signal) { terminationSignal.store(signal); }

void catchTermination() {
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

class DisplayOutput : public Output {
 public:
  explicit DisplayOutput(ui::Display display) : display_(std::move(display)) {}
  int Width() const override { return display_.Width(); }
  int Height() const override { return display_.Height(); }
  ui::Input Poll() override {
    if (terminationSignal.load() != 0) return ui::InputBack;
    return display_.Poll();
  }
  void Show(const ui::Canvas& frame) override { display_.Show(frame); }
  void Close() override { display_.Close(); }

 private:
  ui::Display display_;
};

ui::Status unsupportedFirmware() {
  std::string supported = "Quorvane syncs saves on ";
  const auto titles = firmware::SupportedFirmwareTitles();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) supported += i + 1 == titles.size() ? " and " : ", ";
    supported += titles[i];
  }
  supported += ".";
  return ui::Status{
      .Device = "",
      .Headline = "This handheld's firmware isn't supported yet",
      .Tone = ui::Amber,
      .Lines = {std::move(supported)},
      .Background = "",
      .Hints = {{"B", "Exit"}},
  };
}

bool offersConfirm(const ui::Status& s) {
  return std::ranges::any_of(s.Hints, [](const ui::Hint& h) { return h.Button == "A"; });
}

// Stock-pad input exactly when the firmware is forced to the stock one: the detected
// firmware does not matter here.
bool stockPad() {
  const char* fw = std::getenv("QUORVANE_FIRMWARE");
  return fw != nullptr && std::string_view(fw) == "anbernic";
}

}  // namespace

std::string linkAddress(std::string_view verificationURL) {
  const std::string fallback = defaultHost() + "/link";
  if (verificationURL.find('\0') != std::string_view::npos) return fallback;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fallback;
  const std::string text(verificationURL);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fallback;
  auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fallback;
  std::string out = *host;
  if (auto port = urlPart(url.get(), CURLUPART_PORT)) out += ":" + *port;
  out += urlPart(url.get(), CURLUPART_PATH).value_or("");
  return out;
}

void saveFrame(const ui::Canvas& frame) {
  const char* path = std::getenv("QUORVANE_SCREENSHOT");
  if (path == nullptr || *path == '\0') return;
  auto png = ui::EncodePng(frame);
  if (!png) return;
  // A reader (a test, a person) never finds half a picture.
  const std::string target(path);
  const std::string tmp = target + ".tmp";
  if (!replaceFile(target, tmp, *png, 0600)) ::unlink(tmp.c_str());
}

// ---- SyncRequests ---------------------------------------------------------------------

bool SyncRequests::offer() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    ++accepted_;
  }
  cv_.notify_all();
  return true;
}

bool SyncRequests::take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
  pending_ = false;
  running_ = true;
  return true;
}

void SyncRequests::finished() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool SyncRequests::idle() const {
  std::lock_guard lock(mu_);
  return !pending_ && !running_;
}

bool SyncRequests::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !pending_ && !running_; });
}

int SyncRequests::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// ---- App ------------------------------------------------------------------------------

App::App(AppOptions options)
    : options_(std::move(options)), screen_(options_.observe), ctx_(stop_.get_token()) {
  if (options_.fw) {
    startTask_ = std::jthread([this] { linkThenSync(ctx_, options_.dir, options_.fw, screen_, options_.hooks); });
  } else {
    screen_.set([](ScreenState& s) { s.status = unsupportedFirmware(); });
  }
  if (options_.update) updateTask_ = std::jthread([this] { updateTask(); });
  worker_ = std::jthread([this] { syncWorker(stop_.get_token()); });
}

App::~App() {
  cancel();
  // The tasks (members declared last) are joined first, while what they use lives.
}

void App::updateTask() {
  // A failed check (no network yet, a clock that makes every certificate look bad) is
  // tried again a few minutes later, for as long as the app runs.
  while (!ctx_.done()) {
    auto updated = options_.update(ctx_);
    if (updated) {
      if (!*updated) return;
      logLine("updated; restarting");
      updateReady_.store(true);
      return;
    }
    if (ctx_.done()) return;
    logf("update: {}", updated.error().message());
    options_.hooks.wait(ctx_, options_.updateRetry);
  }
}

void App::syncWorker(std::stop_token stop) {
  while (requests_.take(stop)) {
    // The link may have changed since the press: read afresh. Without one (turned off
    // on the website, never saved) the press links the handheld again.
    device::Config cfg = device::loadConfig(options_.dir);
    if (options_.fw) {
      if (device::linked(cfg)) {
        syncNow(ctx_, options_.dir, cfg, options_.fw, screen_, options_.hooks.now);
      } else {
        linkThenSync(ctx_, options_.dir, options_.fw, screen_, options_.hooks);
      }
    }
    requests_.finished();
  }
}

Ending App::run(Output& out) {
  for (;;) {
    // A restart waits for the running pass and for one asked for: it only ever
    // replaces a process that is between passes.
    if (updateReady_.load() && !screen_.get().busy && requests_.idle()) {
      // The last pass's outcome is shown before the display goes.
      drawFrame(out);
      return Ending::Update;
    }
    switch (out.Poll()) {
      case ui::InputConfirm: {
        if (!options_.fw) break;
        ScreenState s = screen_.get();
        // Only a screen that offers A acts on it: not the pairing screen, not a pass
        // under way, not the offline screen while linking tries again by itself.
        if (!s.pairing && !s.busy && offersConfirm(s.status)) requests_.offer();
        break;
      }
      case ui::InputBack:
        return Ending::Back;
      case ui::InputNone:
      case ui::InputOther:
        break;
    }
    drawFrame(out);
    std::this_thread::sleep_for(options_.frameInterval);
  }
}

void App::drawFrame(Output& out) {
  std::optional<ui::Canvas> shown;
  screen_.redraw([&](const ScreenState& s) {
    ui::Canvas c = ui::NewCanvas(out.Width(), out.Height());
    if (s.pairing) {
      ui::Pairing(c, s.pairing->Code, s.pairing->VerificationURL, linkAddress(s.pairing->VerificationURL),
                  s.pairingNote);
    } else {
      ui::StatusScreen(c, s.status);
    }
    out.Show(c);
    shown = std::move(c);
  });
  // Written after the lock is let go: encoding and flushing a picture must not hold
  // up the tasks.
  if (shown) saveFrame(*shown);
}

Status runApp(const std::string& dir) {
  auto fw = firmware::Detect();
  auto display = ui::Display::Open(stockPad());
  if (!display) return fail(display.error());
  DisplayOutput out(std::move(*display));
  catchTermination();

  AppOptions options;
  options.dir = dir;
  options.fw = fw;
  // Each firmware runs the daemon at start in its own way; without a recognised one,
  // the stock firmware's.
  const std::string exe = update::executablePath().value_or("");
  options.hooks = hooksFor(backgroundFor(fw ? fw->Boot(exe, "/") : firmware::BootHook{}, exe));
  if (device::isRelease()) {
    options.update = [](const Context& ctx) { return update::Apply(ctx, device::server()); };
  }
  const Hooks hooks = options.hooks;
  auto app = std::make_unique<App>(std::move(options));
  Ending ending = app->run(out);

  if (ending == Ending::Back) {
    app->cancel();
    out.Close();
    // Tasks may still wait where a cancellation cannot reach them (a systemctl that
    // hangs) or has yet to be seen (a pass looking again for the pass lock): leave
    // without unwinding beneath them. Log lines are written as they come, so nothing is lost.
    ::_exit(0);
  }

  // An update is in place and no pass runs: the new program opens the display anew,
  // and the daemon runs the new program too.
  out.Close();
  if (hooks.supported()) hooks.restartService();
  Error err = update::Restart();
  app->cancel();
  app.reset();  // every task waits where the cancellation reaches it
  return fail(err);
}

}  // namespace quorvane::app
