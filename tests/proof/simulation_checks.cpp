// The promises, checked after every step: no version lost, the data folder's files
// readable, links never followed, and every device in step with the service at the end.
#include "proof/simulation_world.h"

#include <nlohmann/json.hpp>

#include "base/sha256.h"

namespace quorvane::proof::sim {

// True when `path`, or a folder between the card and it, is one of the device's links.
bool Simulation::behindLink(const Device& d, const std::string& path) const {
  for (const std::string& link : d.links) {
    if (path == link || path.starts_with(link + "/")) return true;
  }
  return false;
}

// Nothing is read or written through a link: each is still a link, nothing appeared in
// the folder outside, and the device's key never reached the service.
void Simulation::checkLinks(const Device& d) {
  for (const std::string& link : d.links) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return fail(d.name() + ": the link " + link.substr(d.card.size() + 1) + " was replaced");
    }
  }
  if (!d.outside.empty()) {
    auto entries = listDir(d.outside);
    if (entries && !entries->empty()) return fail(d.name() + ": the pass wrote through a link, into " + d.outside);
  }
  const auto config = readIfThere(d.data + "/config.json");
  if (!config) return;
  const std::string secret = sha256Hex(*config);
  for (const SaveDef& s : saves_) {
    if (historyDigests(s.remote).contains(secret)) return fail(d.name() + ": config.json was sent as " + s.remote);
  }
}

std::set<std::string> Simulation::historyDigests(const std::string& remote) {
  std::set<std::string> out;
  for (const server::Version& v : (*service_)->versions("alice", remote)) out.insert(v.sha256);
  return out;
}

void Simulation::checkOwed(Device& d, const std::string& path) {
  auto it = d.owed.find(path);
  if (it == d.owed.end()) return;
  auto now = readIfThere(path);
  std::set<std::string> history = historyDigests(remoteOf(d, path));
  for (auto c = it->second.begin(); c != it->second.end();) {
    ++figures_.versionsChecked;
    if (history.contains(sha256Hex(*c))) {
      c = it->second.erase(c);  // the history keeps it for good
    } else if (now && *now == *c) {
      ++c;
    } else {
      return fail(fmt::format("{}: the version \"{}\" of {} ({}) is neither on the device nor in the service's history",
                              d.name(), c->substr(0, c->find('|')), path.substr(d.card.size() + 1),
                              remoteOf(d, path)));
    }
  }
  if (it->second.empty()) d.owed.erase(it);
}

void Simulation::checkAllOwed() {
  for (Device& d : devices_) {
    std::vector<std::string> paths;
    for (const auto& [path, contents] : d.owed) paths.push_back(path);
    for (const std::string& p : paths) checkOwed(d, p);
  }
}

void Simulation::checkFilesParse(const Device& d) {
  if (auto text = readIfThere(d.data + "/state.json")) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    bool ok = doc.is_object() && doc.contains("synced") && doc["synced"].is_object() && doc.contains("hashes") &&
              doc["hashes"].is_object();
    if (ok) {
      for (const auto& [k, v] : doc["synced"].items()) ok = ok && v.is_string() && v.get<std::string>().size() == 64;
      for (const auto& [k, v] : doc["hashes"].items()) {
        ok = ok && v.is_object() && v.contains("size") && v["size"].is_number_integer() && v.contains("modTime") &&
             v["modTime"].is_number_integer() && v.contains("sha256") && v["sha256"].is_string();
      }
    }
    if (!ok) fail(d.name() + ": state.json does not parse as a state: " + *text);
  }
  auto config = readIfThere(d.data + "/config.json");
  if (!config) return fail(d.name() + ": config.json is gone");
  auto doc = nlohmann::json::parse(*config, nullptr, false);
  if (!doc.is_object() || !doc.contains("token") || doc["token"] != d.key) fail(d.name() + ": config.json is damaged");
  if ((testing::fileMode(d.data + "/config.json") & 0777) != 0600) fail(d.name() + ": config.json is not 0600");
}

// True when the device holds, at `file`, a write that kept the file's size and times,
// and its hash cache still takes the file for the service's copy: a scan cannot see
// such a write until the file changes visibly again. It is not lost: it is on the card,
// and is read again before anything replaces it.
bool Simulation::hiddenWrite(const Device& d, const std::string& file, const std::string& ours,
                                const std::string& theirs) {
  auto h = d.hidden.find(file);
  if (h == d.hidden.end() || h->second != ours) return false;
  auto text = readIfThere(d.data + "/state.json");
  if (!text) return false;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("hashes") || !doc["hashes"].contains(file)) return false;
  const auto& cached = doc["hashes"][file];
  if (!cached.contains("sha256") || cached["sha256"] != sha256Hex(theirs)) return false;
  ++figures_.hiddenWrites;
  return true;
}

void Simulation::checkConverged() {
  for (const Device& d : devices_) {
    for (const SaveDef& s : saves_) {
      // A link holds the save's place: the service's copy can never be written there.
      if (!d.gameFolder.contains(s.game) || !keeps(d, s) || behindLink(d, ownPlace(d, s))) continue;
      auto theirs = (*service_)->content("alice", s.remote);
      auto file = syncedFile(d, s);
      auto ours = file ? readIfThere(*file) : std::nullopt;
      if (!theirs && !ours) continue;
      if (theirs && ours && *theirs != *ours && hiddenWrite(d, *file, *ours, *theirs)) continue;
      if (!theirs || !ours || *theirs != *ours) {
        return fail(fmt::format("{} and the service differ on {} after the quiet passes: device {}, service {}",
                                d.name(), s.remote, ours ? ours->substr(0, ours->find('|')) : "(none)",
                                theirs ? theirs->substr(0, theirs->find('|')) : "(none)"));
      }
    }
  }
}

}  // namespace quorvane::proof::sim
