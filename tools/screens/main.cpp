// quorvane-screens OUTDIR: draws every state of the app's two screens at the screen
// sizes the app meets and writes each as OUTDIR/<state>-<width>x<height>.png.
//
// The texts are the app's own sentences, so the pictures show what a user would see:
// the pairing code (also while the service is out of reach), a sync in progress or
// waiting for the background sync, its outcomes, the error screens, and texts that push
// the layout (a long error, a long accented game name, a long device name).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "ui/draw.h"
#include "ui/png.h"
#include "ui/screens.h"

namespace {

using namespace quorvane;
using namespace quorvane::ui;

// One picture subject. The pairing flag picks the screen in main: when true only pairingNote is
// read, when false only status. The entries in states() are filled by position, so reordering
// these fields means reordering each entry too.
struct State {
  // Becomes the start of the file name, so it has to be unique: two states with the same name
  // would share one path at each size.
  std::string name;
  bool pairing = false;
  ui::Status status;
  // The default lets an entry stop after its status, as all but one do.
  std::string pairingNote = {};
};

const std::vector<Hint> exitOnly{{"B", "Exit"}};
const std::vector<Hint> syncAgain{{"A", "Sync again"}, {"B", "Exit"}};
const std::string device = "Living-room RG35XX";
const std::string background = "Syncs in the background, a few seconds after you save.";

// The offline screen's message is cut at 90 bytes, which may fall inside a character.
std::string cutMessage(std::string message) {
  // A message of exactly 90 bytes passes unchanged; a longer one keeps 90 and gains the ellipsis,
  // three more bytes in UTF-8. The text in the "errors" state is cut inside "could not" and ends
  // "could no…".
  if (message.size() > 90) message = message.substr(0, 90) + "\u2026";
  return message;
}

// Builds the list afresh and returns it by value. Its order is the order in which main draws the
// pictures and prints their paths.
std::vector<State> states() {
  std::vector<State> s;
  // The empty braces stand for a default Status, which main doesn't read for a pairing state.
  s.push_back({"pairing", true, {}});
  s.push_back({"pairing-retrying", true, {}, "Can't reach Quorvane. Trying again\u2026"});
  s.push_back({"syncing", false, {device, "Syncing\u2026", Bright, {"37 of 120 saves"}, background, exitOnly}});
  s.push_back({"waiting-for-background-sync", false,
               {device, "Syncing\u2026", Bright, {"Waiting for the background sync to finish\u2026"}, background, exitOnly}});
  s.push_back({"up-to-date", false, {device, "Up to date", Green, {"120 saves: 2 sent, 1 received"}, background, syncAgain}});
  s.push_back({"errors", false,
               {device, "3 saves didn't sync", Red,
                {"42 saves: 1 sent",
                 cutMessage("gba/Pokemon - Emerald Version (USA, Europe).srm: Quorvane answered 500: the store could not "
                            "write the file because the volume that holds this account's history is being moved")},
                background, syncAgain}});
  s.push_back({"storage-full", false,
               {device, "Your Quorvane storage is full", Amber,
                {"42 saves: 1 sent", "3 saves didn't sync.",
                 "Delete old versions at quorvane.com, or choose a bigger plan at quorvane.com/plan, then sync again."},
                background, syncAgain}});
  // The numbers in the texts are typed by hand and have to agree: three games named plus "4 more"
  // make the 7 of the heading.
  s.push_back({"waiting", false,
               {device, "Waiting for 7 games to close", Amber,
                {"12 saves: 2 sent", "Advance Wars, Metroid Fusion, Golden Sun and 4 more sync when you close them."},
                background, syncAgain}});
  s.push_back({"conflicts", false,
               {device, "Up to date", Green,
                {"7 saves: 2 sent, 1 received",
                 "3 changed here and on another device. Both are kept in your history on the website."},
                background, syncAgain}});
  // Spells out its own hints because A links the handheld again here, which syncAgain doesn't
  // offer.
  s.push_back({"turned-off", false,
               {device, "This handheld was turned off on the website", Amber, {"Link it again to keep syncing."},
                background, {{"A", "Link again"}, {"B", "Exit"}}}});
  s.push_back({"needs-plan", false,
               {device, "Quorvane needs a plan", Amber, {"Choose one at quorvane.com/plan, then sync again."},
                background, syncAgain}});
  s.push_back({"offline", false,
               {"", "Can't reach Quorvane", Amber,
                {"The handheld couldn't look up the service's address.", "Check that Wi-Fi is on. Trying again\u2026"}, "",
                exitOnly}});
  s.push_back({"service-failing", false,
               {device, "Quorvane isn't working right now", Amber,
                {"It answered with error 503.", "Try again in a few minutes."}, background, syncAgain}});
  s.push_back({"card-full", false,
               {device, "The SD card is full", Amber, {"Make room on it, then sync again."}, background, syncAgain}});
  s.push_back({"clock-wrong", false,
               {device, "The clock is wrong", Amber,
                {"This handheld thinks it's 1 January 1970, so it can't check the service's certificate.",
                 "Set the date and time, then sync again."},
                background, syncAgain}});
  // Adjacent literals without a comma join into one string, so this state has two lines of detail,
  // not three. A comma after "can undo a " would split the sentence into separate entries.
  s.push_back({"states-caution", false,
               {device, "Up to date", Green,
                {"120 saves: 2 sent",
                 "Turn off auto-loading of save states in RetroArch: a state loaded as a game starts can undo a "
                 "synced save."},
                background, syncAgain}});
  s.push_back({"unsupported", false,
               {"", "This handheld's firmware isn't supported yet", Amber,
                {"Quorvane syncs saves on Knulli, Batocera, ROCKNIX, muOS, MinUI, Spruce, the stock firmware, "
                 "EmuDeck and RetroArch on a PC."},
                "", exitOnly}});
  // The ellipsis is already typed into the game name; this text doesn't go through cutMessage.
  s.push_back({"accented-name", false,
               {"Salomé's RG35XX Plus", "Waiting for 1 game to close", Amber,
                {"3 saves", "Pokémon Édition Rouge Feu — Les Légen\u2026 syncs when you close it."}, background,
                syncAgain}});
  s.push_back({"long-device-name", false,
               {"Salomé's extraordinarily long-named RG35XX Plus in the living room", "Up to date", Green,
                {"120 saves"}, background, syncAgain}});
  return s;
}

// Each state is drawn once per size, so the 19 states give 76 pictures, and one more size adds 19.
// The shapes run from square to 16:9.
constexpr struct {
  int width, height;
} sizes[] = {{640, 480}, {720, 720}, {1280, 720}, {480, 320}};

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, while a failed directory or picture exits with 1, so a calling
  // script can tell them apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvane-screens OUTDIR\n");
    return 2;
  }
  std::string out = argv[1];
  if (auto made = makeDirs(out, 0755); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  // The loop keeps the returned vector alive until it ends, so the reference to each state stays
  // valid.
  for (const State& state : states()) {
    for (auto size : sizes) {
      // A new canvas for each picture, so nothing drawn for one state or size carries over to the
      // next.
      Canvas c = NewCanvas(size.width, size.height);
      if (state.pairing) {
        // The code appears both alone and inside the link; change the two together or the picture
        // contradicts itself.
        Pairing(c, "K7QP-2XWM", "https://quorvane.com/link?code=K7QP-2XWM", "quorvane.com/link", state.pairingNote);
      } else {
        StatusScreen(c, state.status);
      }
      // For example, "pairing" at the first size gives pairing-640x480.png inside OUTDIR.
      std::string path = joinPath(out, fmt::format("{}-{}x{}.png", state.name, size.width, size.height));
      // The first failure ends the run; pictures written before it are left in place.
      if (auto written = WritePng(path, c); !written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
        return 1;
      }
      // Printed only after the write succeeded, so standard output lists finished pictures while
      // errors go to standard error.
      std::printf("%s\n", path.c_str());
    }
  }
  return 0;
}
