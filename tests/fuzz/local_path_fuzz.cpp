// The way back from a remote path (the service's name for a save) to a place on the
// card: whatever the name, the place is a save of a game in a saves folder of the
// card, never anywhere else, and never a name the device would not list as a save.
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "firmware/anbernic.h"
#include "fuzz.h"

namespace {

struct Card {
  std::string root;
  std::shared_ptr<quorvane::firmware::Anbernic> fw;
  std::shared_ptr<const quorvane::firmware::Layout> look;
  std::vector<std::string> savesFolders;
};

void touch(const std::string& path) {
  if (!quorvane::makeDirs(quorvane::dirName(path), 0755)) std::abort();
  quorvane::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) std::abort();
}

const Card& card() {
  static const Card c = [] {
    Card out;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvane-fuzz-card-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    out.root = pattern;
    for (const char* game : {"GBA/Zelda.gba", "GBA/RPG/Metroid.gba", "SFC/Mario.sfc", "Arcade/x.zip",
                             "FC/.hidden/Secret.nes", "GBA/Imgs/Shot.gba", "PS/a b/%41..x.cue"}) {
      touch(out.root + "/Roms/" + game);
    }
    out.fw = quorvane::firmware::NewAnbernic({out.root});
    out.look = out.fw->Look();
    out.savesFolders = {out.root + "/saves_RA/Roms/GBA", out.root + "/saves_RA/Roms/GBA/RPG",
                        out.root + "/saves_RA/Roms/SFC", out.root + "/saves_RA/Roms/Arcade",
                        out.root + "/saves_RA/Roms/PS/a b"};
    return out;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  const Card& c = card();
  std::string_view remote = fuzz::asText(data, size);
  auto place = c.look->LocalPath(remote);
  if (!place) return 0;
  if (cleanPath(*place) != *place) fuzz::violated("a place that is not a clean path", *place);
  const std::string folder = dirName(*place);
  if (std::find(c.savesFolders.begin(), c.savesFolders.end(), folder) == c.savesFolders.end()) {
    fuzz::violated("a place outside the games' saves folders", *place);
  }
  std::string name = place->substr(folder.size() + 1);
  if (name != remote.substr(remote.find('/') + 1) || firmware::skipped(name)) {
    fuzz::violated("a place the device would not list as this save", *place);
  }
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f) fuzz::violated("a control character in a place", *place);
  }
  return 0;
}
