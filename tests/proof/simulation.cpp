// The randomized proof's steps and passes: each step picks what happens next (an
// emulator's write, a pass, a fault, a card change), each pass runs the real engine
// with the faults armed, and the run ends with quiet passes that must converge.
#include "proof/simulation_world.h"

#include <unistd.h>

#include "api/client.h"
#include "device/config.h"
#include "engine/client_remote.h"
#include "proof/fsync_fault.h"

namespace quorvane::proof {

SimFigures& SimFigures::operator+=(const SimFigures& o) {
  steps += o.steps;
  passes += o.passes;
  failedPasses += o.failedPasses;
  edits += o.edits;
  seamEdits += o.seamEdits;
  faults += o.faults;
  versionsChecked += o.versionsChecked;
  versionsStored += o.versionsStored;
  quietResends += o.quietResends;
  hiddenWrites += o.hiddenWrites;
  links += o.links;
  failedFlushes += o.failedFlushes;
  return *this;
}

namespace sim {

void Simulation::fail(const std::string& what) {
  if (failed()) return;
  std::string steps;
  std::size_t from = trace_.size() > 80 ? trace_.size() - 80 : 0;
  for (std::size_t i = from; i < trace_.size(); ++i) steps += "  " + trace_[i] + "\n";
  failure_ = fmt::format("seed {}: {}\nlast steps:\n{}replay: QUORVANE_SEED={} (QUORVANE_STEPS={})", seed_, what,
                         steps, seed_, steps_);
}

void Simulation::pass(Device& d, bool quiet) {
  faults_ = quiet ? PassFaults{} : armFaults();
  quiet_ = quiet;
  device::Config cfg = device::loadConfig(d.data);
  if (cfg.Token != d.key) return fail(d.name() + ": config.json no longer holds the device key");
  using namespace std::chrono_literals;
  auto remote = std::make_shared<engine::ClientRemote>(
      api::New((*service_)->baseURL(), cfg.Token, faults_.hurried ? std::chrono::milliseconds(250) : 60s));

  // Every save the pass starts with is owed, and the saves of running games must stay
  // as they are (the emulator's own writes excepted).
  runningMarks_.clear();
  for (const std::string& f : saveFiles(d)) {
    auto mark = markOf(f);
    if (!mark) continue;
    d.owed[f].insert(mark->content);
    if (runningSave(d, f)) runningMarks_[f] = *mark;
  }

  engine::Engine e;
  e.Remote = remote;
  e.Firmware = d.fw;
  e.DataDir = d.data;
  e.Running = [this, &d] { return commandLines(d); };
  e.Now = [this, &d] { return asTime(deviceNow(d)); };
  e.Progress = [this](int, int) { onCallback(); };
  e.Seam = [this, &d](engine::SeamPoint point, const std::string& path) { onSeam(d, point, path); };
  std::stop_source stop;
  stop_ = &stop;
  const Nanos startedAt = deviceNow(d);
  callbacks_ = 0;
  if (faults_.failFsyncAfter >= 0) failFsyncAfter(faults_.failFsyncAfter);
  auto result = e.Sync(Context(stop.get_token()));
  if (faults_.failFsyncAfter >= 0) figures_.failedFlushes += fsyncFailures();
  stopFailingFsync();
  stop_ = nullptr;
  (*service_)->clearFaults();
  ++figures_.passes;

  std::string line = fmt::format("{} pass at {}{}{}: ", d.name(), seconds(startedAt), quiet ? " (quiet)" : "",
                                 faults_.describe.empty() ? "" : " [" + faults_.describe + "]");
  if (!result) {
    ++figures_.failedPasses;
    line += "failed: " + result.error().message();
    if (quiet) fail(d.name() + ": a pass without faults failed: " + result.error().message());
  } else {
    line += fmt::format("up [{}] down [{}] conflicts [{}] waiting [{}] errors [{}]", fmt::join(result->Uploaded, " "),
                        fmt::join(result->Downloaded, " "), fmt::join(result->Conflicts, " "),
                        fmt::join(result->Waiting, " "), fmt::join(result->Errors, "; "));
  }
  trace_.push_back(line);
  lastResult_ = result ? std::optional<engine::Result>(*result) : std::nullopt;

  for (const auto& [path, mark] : runningMarks_) {
    if (markOf(path) != std::optional<FileMark>(mark)) fail(d.name() + ": the pass wrote " + path + " while its game ran");
  }
  for (const std::string& f : saveFiles(d)) {
    if (runningSave(d, f) && !runningMarks_.contains(f)) fail(d.name() + ": the pass created " + f + " while its game ran");
  }
  checkLinks(d);
}

void Simulation::step() {
  ++figures_.steps;
  if (rng_.chance(70)) advance(rng_.below(1500) * kMilli);
  Device& d = devices_[static_cast<std::size_t>(rng_.below(static_cast<int64_t>(devices_.size())))];
  const int kind = static_cast<int>(rng_.below(100));
  if (kind < 36) {
    if (const SaveDef* s = pickSave(d)) edit(d, rng_.chance(88) ? ownPlace(d, *s) : stalePlace(d, *s), false);
  } else if (kind < 74) {
    pass(d, false);
  } else if (kind < 84) {
    toggleGame(d);
  } else if (kind < 94) {
    changeClock(d);
  } else if (kind < 97) {
    addGame(d);
  } else if (kind < 98) {
    placeLink(d);
  } else {
    ::unlink((d.data + "/state.json").c_str());
    trace_.push_back(d.name() + " loses state.json");
  }
}

SimOutcome Simulation::run() {
  setUp();
  for (int i = 0; i < steps_ && !failed(); ++i) {
    step();
    if (failed()) break;
    checkAllOwed();
    for (const Device& d : devices_) checkFilesParse(d);
  }
  // The faults stop, the games end, and every device runs passes, minutes apart, until
  // a whole round sends, writes and learns nothing (at least two rounds, at most
  // kQuietRounds).
  // A write that kept size and times, found by the check before a download, takes a
  // device two passes (one finds it and leaves it, the next reads and sends it), and
  // the others a round more to follow.
  constexpr int kQuietRounds = 8;
  for (Device& d : devices_) d.running.clear();
  if (!failed()) trace_.push_back("quiet from here");
  bool moved = true;
  for (int round = 0; (moved || round < 2) && round < kQuietRounds && !failed(); ++round) {
    moved = false;
    for (Device& d : devices_) {
      advance(200 * kSecond);
      const auto stateBefore = readIfThere(d.data + "/state.json");
      pass(d, true);
      if (failed()) break;
      // A pass that leaves a save it found changed, and forgets its hash, sends it next.
      moved = moved || (lastResult_ && (!lastResult_->Uploaded.empty() || !lastResult_->Downloaded.empty())) ||
              readIfThere(d.data + "/state.json") != stateBefore;
      checkAllOwed();
      checkFilesParse(d);
    }
  }
  if (!failed() && moved) fail(fmt::format("the devices still sent or wrote saves after {} quiet rounds", kQuietRounds));
  if (!failed()) checkConverged();
  // One more round finds nothing to send or to write. Versions it stores all the same
  // are counted: a conflict whose game is not on the device is sent again by every
  // pass (both copies), and nothing else should be.
  int64_t storedBefore = 0;
  for (const SaveDef& s : saves_) storedBefore += static_cast<int64_t>((*service_)->versions("alice", s.remote).size());
  for (Device& d : devices_) {
    if (failed()) break;
    advance(200 * kSecond);
    pass(d, true);
    if (lastResult_ && (!lastResult_->Uploaded.empty() || !lastResult_->Downloaded.empty())) {
      fail(d.name() + ": a pass after the devices converged still uploaded or downloaded");
    }
  }
  int64_t storedAfter = 0;
  for (const SaveDef& s : saves_) storedAfter += static_cast<int64_t>((*service_)->versions("alice", s.remote).size());
  figures_.quietResends = storedAfter - storedBefore;
  figures_.versionsStored = storedAfter;
  SimOutcome out;
  out.ok = !failed();
  out.failure = failure_;
  out.figures = figures_;
  return out;
}

}  // namespace sim

SimOutcome simulate(uint64_t seed, int steps) { return sim::Simulation(seed, steps).run(); }

}  // namespace quorvane::proof
