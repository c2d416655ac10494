// The emulators of the simulation: they write saves at any moment, in place, by rename,
// with their time set back, or through a shared mapping, also in the middle of a pass.
#include "proof/simulation_world.h"

#include <fcntl.h>

#include <cstring>

namespace quorvane::proof::sim {

std::string Simulation::freshContent(const std::string& remote, std::size_t size) {
  std::string c = fmt::format("{}#{}|", remote, ++version_);
  for (std::size_t i = 0; c.size() < size; ++i) c.push_back(static_cast<char>('a' + (version_ + i) % 26));
  return c;
}

// Writes `content` through the device's shared mapping of the file, making one when it
// has none of this file (the first write through a mapping faults, and the kernel
// stamps the time then). False when the file cannot be mapped with this content's size.
bool Simulation::writeMapped(Device& d, const std::string& path, const std::string& content) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != content.size() || content.empty()) {
    return false;
  }
  auto m = d.mappings.find(path);
  if (m != d.mappings.end() && (m->second.inode != st.st_ino || m->second.size != content.size())) {
    ::munmap(m->second.at, m->second.size);  // the file was replaced: the old mapping shows nothing of it
    d.mappings.erase(m);
    m = d.mappings.end();
  }
  const bool fresh = m == d.mappings.end();
  if (fresh) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    void* at = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED) return false;
    m = d.mappings.emplace(path, Mapping{at, content.size(), st.st_ino}).first;
  }
  std::memcpy(m->second.at, content.data(), content.size());
  if (fresh) testing::setModTime(path, mtimeNow(d));
  return true;
}

void Simulation::emulatorWrite(Device& d, const std::string& path, const std::string& content, Writer how,
                               bool inPass) {
  // What the sync owed for this file must be safe before the emulator replaces it:
  // whatever the emulator itself overwrites is not the sync's to keep.
  checkOwed(d, path);
  d.owed.erase(path);
  if (inPass) d.owed[path].insert(content);
  (void)makeDirs(dirName(path), 0755);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (how == Writer::mapped && !writeMapped(d, path, content)) how = Writer::inPlace;
  if (how == Writer::inPlace || how == Writer::timeRestored) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || writeAll(fd.get(), content) != 0) return fail("the emulator could not write " + path);
  } else if (how == Writer::renamed) {
    std::string tmp = path + ".tmp";
    testing::writeTestFile(tmp, content);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("the emulator could not rename onto " + path);
  }
  if (how == Writer::timeRestored && existed) {
    testing::setModTime(path, modTimeNanos(before));
  } else if (how != Writer::mapped) {
    testing::setModTime(path, mtimeNow(d));
  }
  struct stat after {};
  if (existed && ::stat(path.c_str(), &after) == 0 && after.st_size == before.st_size &&
      modTimeNanos(after) == modTimeNanos(before) && after.st_ino == before.st_ino) {
    d.hidden[path] = content;
  } else {
    d.hidden.erase(path);
  }
  written_[remoteOf(d, path)].push_back(content);
  if (runningMarks_.contains(path) || (inPass && runningSave(d, path))) runningMarks_[path] = *markOf(path);
  ++figures_.edits;
  if (inPass) ++figures_.seamEdits;
}

void Simulation::edit(Device& d, const std::string& path, bool inPass) {
  // An emulator would write through a link; this one leaves the stand-ins alone.
  if (behindLink(d, path)) return;
  auto before = markOf(path);
  const std::string remote = remoteOf(d, path);
  std::string content;
  std::string how;
  if (before && rng_.chance(45)) {
    content = freshContent(remote, before->content.size());
    how = "same size";
  } else if (written_.contains(remote) && rng_.chance(10)) {
    content = rng_.pick(written_[remote]);
    how = "an earlier content";
  } else {
    content = freshContent(remote, 40 + static_cast<std::size_t>(rng_.below(40)));
    how = "new";
  }
  // Writers that keep the time need the size kept too to hide from the hash cache.
  const bool sameSize = before && before->content.size() == content.size();
  const int pick = static_cast<int>(rng_.below(100));
  const Writer writer = sameSize && pick < 12   ? Writer::timeRestored
                        : sameSize && pick < 24 ? Writer::mapped
                        : pick < 80             ? Writer::inPlace
                                                : Writer::renamed;
  const char* writerNames[] = {"in place", "renamed", "time restored", "mapped"};
  emulatorWrite(d, path, content, writer, inPass);
  auto after = markOf(path);
  trace_.push_back(fmt::format("{}{} edit {} ({}, {}{}): {} at {}, time {}", inPass ? "    seam: " : "", d.name(),
                               path.substr(d.card.size() + 1), how, writerNames[static_cast<int>(writer)],
                               before && after && before->mtime == after->mtime ? ", same time" : "",
                               content.substr(0, content.find('|')), seconds(deviceNow(d)),
                               after ? seconds(after->mtime) : "-"));
}

void Simulation::onCallback() {
  if (faults_.cancelAtCallback >= 0 && callbacks_++ == faults_.cancelAtCallback) {
    stop_->request_stop();
    trace_.push_back("    the pass is cancelled");
  }
}

void Simulation::onSeam(Device& d, engine::SeamPoint point, const std::string& path) {
  if (failed()) return;
  onCallback();
  advance(rng_.below(600) * kMilli);
  const char* names[] = {"scanned", "uploading", "replacing"};
  if (point == engine::SeamPoint::replacing) {
    // The kernel stamps the new file with the device's clock, as for any other write.
    testing::setModTime(path + ".quorvane", mtimeNow(d));
    if (runningSave(d, path)) fail(d.name() + ": a download is about to replace " + path + " while its game runs");
  }
  if (quiet_ || !rng_.chance(30)) return;
  std::string target = path;
  if (point == engine::SeamPoint::scanned || rng_.chance(20)) {
    const SaveDef* s = pickSave(d);
    if (s == nullptr) return;
    target = rng_.chance(85) ? ownPlace(d, *s) : stalePlace(d, *s);
  }
  trace_.push_back(fmt::format("    seam {} {}", names[static_cast<int>(point)], path.empty() ? "" : path.substr(d.card.size() + 1)));
  edit(d, target, true);
}

}  // namespace quorvane::proof::sim
