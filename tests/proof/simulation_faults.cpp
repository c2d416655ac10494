// What a pass and a card are made to suffer: cancellations, failed flushes, stalled
// answers, links, clocks set wrong, games started and stopped, games added.
#include "proof/simulation_world.h"

#include <unistd.h>

#include "base/sha256.h"
#include "proof/fsync_fault.h"

namespace quorvane::proof::sim {

PassFaults Simulation::armFaults() {
  PassFaults f;
  server::Service& svc = *service_->service;
  const int kind = static_cast<int>(rng_.below(100));
  const std::vector<std::string> methods{"PROPFIND", "GET", "PUT", ""};
  if (kind < 12) {
    server::Fault fault;
    fault.method = rng_.pick(methods);
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(4));
    const std::vector<int> statuses{500, 503, 507, 404, 402, 401};
    fault.status = statuses[static_cast<std::size_t>(rng_.below(rng_.chance(85) ? 4 : 6))];
    fault.body = "injected";
    f.describe = fmt::format("{} {} after {}", fault.method.empty() ? "any" : fault.method, fault.status, fault.after);
    svc.injectFault(fault);
  } else if (kind < 20) {
    server::Fault fault;
    fault.method = rng_.chance(70) ? "GET" : "PROPFIND";
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    fault.cutAfter = static_cast<std::size_t>(rng_.below(60));
    f.describe = fmt::format("{} body cut after {} bytes, after {}", fault.method, *fault.cutAfter, fault.after);
    svc.injectFault(fault);
  } else if (kind < 22) {
    server::Fault fault;
    fault.method = rng_.chance(70) ? "GET" : "PROPFIND";
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(2));
    fault.stallAfter = static_cast<std::size_t>(rng_.below(40));
    fault.stall = std::chrono::milliseconds(3000);
    f.hurried = true;
    f.describe = fmt::format("{} answer stalls after {} bytes (time-out), after {}", fault.method, *fault.stallAfter,
                             fault.after);
    svc.injectFault(fault);
  } else if (kind < 27) {
    server::Fault fault;
    fault.method = rng_.chance(75) ? "PUT" : rng_.pick(methods);
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    fault.dropAnswer = true;
    f.describe = fmt::format("{} carried out, its answer lost, after {}", fault.method.empty() ? "any" : fault.method,
                             fault.after);
    svc.injectFault(fault);
  } else if (kind < 30) {
    // A service that answers a GET with other bytes than it lists (a cache, a proxy, a
    // broken store), or that says it stored an upload it did not.
    server::Fault fault;
    fault.pathPrefix = "/saves/";
    fault.after = static_cast<int>(rng_.below(3));
    if (rng_.chance(50)) {
      fault.method = "GET";
      fault.status = 200;
      fault.body = rng_.chance(30) ? "" : fmt::format("not what was listed #{}", rng_.below(1000));
      f.describe = fmt::format("GET answers other bytes, after {}", fault.after);
    } else {
      fault.method = "PUT";
      fault.status = rng_.chance(50) ? 201 : 204;
      // With the ETag of what it kept, or with none at all: a store that says nothing.
      const bool tagged = rng_.chance(50);
      if (tagged) fault.headers = {{"ETag", "\"" + sha256Hex(fmt::format("kept #{}", rng_.below(1000))) + "\""}};
      f.describe = fmt::format("PUT answers {}{} but stores nothing, after {}", fault.status,
                               tagged ? "" : " without an ETag", fault.after);
    }
    svc.injectFault(fault);
  } else if (kind < 37) {
    f.cancelAtCallback = static_cast<int>(rng_.below(8));
    f.describe = fmt::format("cancelled at callback {}", f.cancelAtCallback);
  } else if (kind < 44) {
    f.failFsyncAfter = static_cast<int>(rng_.below(4));
    f.describe = fmt::format("a flush fails after {}", f.failFsyncAfter);
  }
  if (!f.describe.empty()) ++figures_.faults;
  return f;
}

// A link where a save (to the device's own config.json) or a folder of saves (to a
// folder outside the card) would be. Only where nothing is yet: a save the link would
// hide is the player's.
void Simulation::placeLink(Device& d) {
  const SaveDef* s = pickSave(d);
  if (s == nullptr) return;
  const std::string own = ownPlace(d, *s);
  const bool folder = rng_.chance(50);
  const std::string at = folder ? dirName(own) : own;
  struct stat st {};
  if (behindLink(d, at) || ::lstat(at.c_str(), &st) == 0 || !makeDirs(dirName(at), 0755)) return;
  if (folder) {
    d.outside = *root_ / fmt::format("d{}/outside", d.id);
    (void)makeDirs(d.outside, 0755);
  }
  const std::string target = folder ? d.outside : d.data + "/config.json";
  if (::symlink(target.c_str(), at.c_str()) != 0) return;
  d.links.insert(at);
  ++figures_.links;
  trace_.push_back(fmt::format("{} gets a link {} -> {}", d.name(), at.substr(d.card.size() + 1),
                               folder ? "a folder outside the card" : "config.json"));
}

void Simulation::changeClock(Device& d) {
  const int kind = static_cast<int>(rng_.below(5));
  if (kind == 0) {
    advance((1 + rng_.below(600)) * kSecond);
    trace_.push_back("time passes");
  } else if (kind == 1) {
    d.offset -= (500 + rng_.below(4500)) * kMilli;
    trace_.push_back(fmt::format("{}'s clock is set back", d.name()));
  } else if (kind == 2) {
    d.offset += (1 + rng_.below(3600)) * kSecond;
    trace_.push_back(fmt::format("{}'s clock is set forward", d.name()));
  } else if (kind == 3) {
    d.offset = 978'307'200 * kSecond - trueNow_.load() + rng_.below(86400) * kSecond;  // 2001: never set
    trace_.push_back(fmt::format("{}'s clock is lost (2001)", d.name()));
  } else {
    d.offset = 0;
    trace_.push_back(fmt::format("{}'s clock is set right", d.name()));
  }
}

void Simulation::toggleGame(Device& d) {
  if (d.gameFolder.empty()) return;
  std::vector<int> games;
  for (const auto& [g, folder] : d.gameFolder) games.push_back(g);
  int g = rng_.pick(games);
  if (d.running.erase(g) == 0) d.running.insert(g);
  trace_.push_back(fmt::format("{} {} {}", d.name(), d.running.contains(g) ? "starts" : "stops", kGames[g].stem));
}

void Simulation::addGame(Device& d) {
  int g = static_cast<int>(rng_.below(kGameCount));
  if (d.gameFolder.contains(g) || !runs(d, g)) return;
  putGame(d, g);
  trace_.push_back(fmt::format("{} gets the game {}/{}", d.name(), d.gameFolder[g], kGames[g].stem));
}

}  // namespace quorvane::proof::sim
