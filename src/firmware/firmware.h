// What the sync engine knows of a handheld's firmware: where the saves are, under which
// remote path each is stored, where a remote save belongs on the device, and which
// games run. An adapter says nothing more; the engine takes each file's status itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::firmware {

// One save file on the device.
struct Save {
  std::string Local;   // the file's path on the device
  std::string Remote;  // "<system>/<file name>", the key shared with the service
  // The folder above Local that the device trusts (see Place): nothing is written at
  // Local through a link below it.
  std::string Root;
};

// Where a save belongs on the device: the file's path, and the folder it lies below
// that the device trusts (a card's mount point, the firmware's storage folder, a saves
// folder that RetroArch's settings name). Links at or above the root are the device's
// own (mounts, a firmware's storage links); a link below it is a user's or an
// attacker's, and nothing is written through one (see openFolderBelow).
struct Place {
  std::string root;
  std::string path;
  bool operator==(const Place&) const = default;
};

// What a look for saves found.
struct SaveList {
  // One save per remote path, in order of remote path: where several files share a
  // remote path, the one at the save's own place (LocalPath) is kept, else the first
  // found.
  std::vector<Save> saves;
  // What the look could not sync, one line each for the pass's report, "<remote path or
  // system>: <what>": a file that has another's remote path, folders nested too deep.
  std::vector<std::string> problems;
};

// The device as one pass sees it: its cards and games as they were when the look was
// taken. An index of the games, where one is needed, is built at its first use and goes
// with the look.
class Layout {
 public:
  virtual ~Layout() = default;

  // Every save file on the device. Lists folders; never reads a file.
  virtual ErrorOr<SaveList> Saves() const = 0;

  // The systems for which the device has at least one game, in no defined order.
  virtual std::vector<std::string> Systems() const = 0;

  // Where the save with this remote path belongs on the device, whether or not the file
  // exists yet; none when the device has no place for it, when the remote path is not
  // "<system>/<name>" with a system (usableSystem) and a name (listableName) the device
  // could list (it comes from the service), or when the game that gives the place is no
  // longer on its card (a pulled card leaves a bare mount point, which a later mount
  // would hide). The path always lies inside a saves folder of a card. Cheap enough to
  // ask again right before writing there.
  std::optional<Place> LocalPlace(std::string_view remote) const;
  // The path of LocalPlace.
  std::optional<std::string> LocalPath(std::string_view remote) const;

 protected:
  // LocalPlace of the save `name` of `system`, both already checked.
  virtual std::optional<Place> placeOf(std::string_view system, std::string_view name) const = 0;
};

// How a firmware runs a program of the user's at every start, which the daemon uses to
// sync in the background.
enum class BootRunner {
  systemd,      // a unit of the system's systemd (root)
  userSystemd,  // a unit of the user's own systemd ("systemctl --user", no root)
  bootScript,   // a block in the boot script the firmware runs with "start" at boot
  initScripts,  // a script in the folder of scripts run at boot while a setting is on
  autostart,    // a script in a folder of scripts run at every boot
  userService,  // a service in the folder of user services, enabled in a settings file
  none,         // no way known: the user syncs by opening the app
};

// Where a firmware's hook that starts the daemon lies (bootScript, initScripts,
// autostart): the firmware's own paths, below the root the caller gave.
struct BootHook {
  BootRunner runner = BootRunner::systemd;
  std::string script;  // the boot script to hold a block, or the script of its own
  // initScripts: the file each run leaves in a folder emptied at every boot, which
  // tells that the setting that runs such scripts is on; empty where they always run.
  std::string stamp;
  // userService: the settings file whose "system.services=" line enables it, and the
  // boot scripts an earlier install may have put a block of ours in.
  std::string settings;
  std::vector<std::string> formerHooks;
};

// A hook of `runner` whose script (and stamp, for initScripts) lie at these paths.
inline BootHook bootHook(BootRunner runner, std::string script = "", std::string stamp = "") {
  BootHook hook;
  hook.runner = runner;
  hook.script = std::move(script);
  hook.stamp = std::move(stamp);
  return hook;
}

class Firmware {
 public:
  virtual ~Firmware() = default;

  // The adapter's display name.
  virtual std::string Name() const = 0;

  // A look at the device now: cards mounted and games added since the last look are
  // seen.
  virtual std::unique_ptr<Layout> Look() const = 0;

  // The folders under which Saves() looks, on every card given, mounted or not: a
  // change of what Saves() finds is a change at or below one of them.
  virtual std::vector<std::string> SaveRoots() const = 0;

  // The command lines of the running processes, each the raw /proc/<pid>/cmdline text
  // (arguments separated by NUL) without trailing NULs.
  virtual std::vector<std::string> RunningCommandLines() const;

  // One sentence about something this firmware does by default that can undo a sync
  // (save states loaded by themselves at a game's start, over a save just synced), and
  // what to do about it; empty when there is none. The app says it once.
  virtual std::string Caution() const;

  // How this firmware runs the daemon at every start for the program at `exe`, with
  // the system's paths below `root` (which stands for "/"; a test's root laid out as
  // the firmware's): the stock firmware's systemd unless an adapter says otherwise.
  virtual BootHook Boot(const std::string& exe, const std::string& root) const;
};

// The adapter for the firmware this device runs, or null when it is not recognised.
// QUORVANE_FIRMWARE=<name> (see SupportedFirmwares) forces that adapter; otherwise each
// firmware's marker decides, in the order of SupportedFirmwares.
std::shared_ptr<Firmware> Detect();
// The same with the markers looked for below `root` instead of "/" (tests).
std::shared_ptr<Firmware> detectUnder(const std::string& root);

// The names QUORVANE_FIRMWARE takes, in the order detection tries the firmwares.
std::vector<std::string_view> SupportedFirmwares();

// The same firmwares as a person names them ("Knulli", "muOS", "the stock firmware"),
// in the same order: what a device without any of them is told is supported.
std::vector<std::string_view> SupportedFirmwareTitles();

// The folders an adapter looks under, in precedence order: QUORVANE_CARDS split at ":"
// (empty pieces kept; an empty piece is the working directory) when set and not empty,
// else `defaults` (the firmware's cards, /userdata, /storage, a RetroArch folder).
std::vector<std::string> rootsFromEnv(std::vector<std::string> defaults);

// The stock firmware's cards: rootsFromEnv of /mnt/mmc and /mnt/sdcard.
std::vector<std::string> cardsFromEnv();

// `name` without its last extension: the text before the last "." that follows the
// last "/"; the name unchanged when there is no such ".".
std::string Stem(std::string_view name);

// True for files no walk takes for a game or a save: names starting with ".", or
// ending in ".tmp" or ".quorvane" (byte-wise, case-sensitive).
bool skipped(std::string_view fileName);

// True for a system name that can name a folder of the service and of the device: not
// empty, not "." or "..", and without a "/" or a control character. A firmware's folder
// that gives any other name (a MinUI folder "Odd (..)") holds no system.
bool usableSystem(std::string_view system);

// True for a name the device could list as a save of its own. Names from the service
// are checked against it before anything is written: a name the walks skip (".x",
// "x.tmp", "x.quorvane") would be written again on every pass and never synced back,
// "." and ".." name folders, and a "/", a NUL or another control character would leave
// the folder, cut the path short or forge a line wherever the name is shown.
bool listableName(std::string_view name);

// A digest of every file below the roots that could be a save (see skipped), by its
// path, size and modification time: equal digests mean that nothing changed (with
// overwhelming probability). Cheap: no file is read, and nothing is kept per file; where
// change notification is refused, it spares the idle daemon a pass every few seconds.
uint64_t Fingerprint(const std::vector<std::string>& roots);

// The command lines of every running process (see Firmware::RunningCommandLines).
// Processes that end while being read and kernel threads (empty cmdline) are left out;
// an unreadable /proc gives none.
std::vector<std::string> RunningCommandLines();

// The same over another folder laid out like /proc.
std::vector<std::string> runningCommandLinesIn(const std::string& procDir);

}  // namespace quorvane::firmware
