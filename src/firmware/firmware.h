// What the sync engine knows of a handheld's firmware: where the saves are, under which
// remote path each is stored, and where a remote save belongs on the device.
#pragma once

#include <sys/stat.h>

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
  // The file's status (stat(2), links followed) taken as it was found; none when it
  // could not be taken (the file went away in between, a link leads nowhere).
  std::optional<struct stat> Status;
  // Other files on the device with the same remote path, which are not synced (a
  // stale copy in a sub-folder, a second card): the caller reports them.
  std::vector<std::string> LeftOut;
};

// What a look for saves found.
struct SaveList {
  std::vector<Save> saves;
  // What the look could not go through, one line each for the pass's report
  // ("<system>: <what> ..."): a folder nested too deep.
  std::vector<std::string> problems;
};

class Firmware {
 public:
  virtual ~Firmware() = default;

  // Where the save with this remote path belongs on the device, whether or not the
  // file exists yet; none when the device has no place for it, or when the name is not
  // one the device could list as a save (it comes from the service). The path always
  // lies inside a saves folder of one of the device's cards.
  virtual std::optional<std::string> LocalPath(std::string_view remote) const = 0;

  // True when the game that gives `remote` its place (see LocalPath) is still on its
  // card. A card can be pulled at any moment; nothing may then be written under its
  // bare mount point, where a later mount would hide it.
  virtual bool GameThere(std::string_view remote) const = 0;

  // Looks at the cards and their games again, so that a card mounted or a game added
  // since is seen from now on.
  virtual void Refresh() = 0;

  // The adapter's display name.
  virtual std::string Name() const = 0;

  // Every save file on the device, one per remote path: where several files share a
  // remote path, the one at the save's own place (LocalPath) is preferred, else the
  // first found, and the others are named in its LeftOut. System by system in byte
  // order of the system's name, each system's saves in the order they were found.
  // Lists folders and takes each file's status; never reads a file.
  virtual Result<SaveList> Saves() const = 0;

  // The systems for which the device has at least one game, in no defined order.
  virtual std::vector<std::string> Systems() const = 0;

  // The folders under which Saves() looks, on every card given, mounted or not: a
  // change of what Saves() finds is a change at or below one of them.
  virtual std::vector<std::string> SaveRoots() const = 0;

  // A digest of every file the save walk sees, with its size and modification time:
  // equal digests mean that nothing changed (with overwhelming probability). Cheap: no
  // file is read, and nothing is kept per file.
  virtual uint64_t Fingerprint() const = 0;
};

// The adapter for the firmware this device runs, or null when it is not recognised.
// QUORVANE_FIRMWARE=anbernic forces the Anbernic stock adapter; otherwise the marker
// path /mnt/vendor/deep/retro decides.
std::shared_ptr<Firmware> Detect();

// The card mount points in precedence order: QUORVANE_CARDS split at ":" (empty
// pieces kept; an empty piece is the working directory) when set and not empty, else
// /mnt/mmc and /mnt/sdcard.
std::vector<std::string> cardsFromEnv();

// `name` without its last extension: the text before the last "." that follows the
// last "/"; the name unchanged when there is no such ".".
std::string Stem(std::string_view name);

// True for files both walks ignore: names starting with ".", or ending in ".tmp" or
// ".quorvane" (byte-wise, case-sensitive).
bool skipped(std::string_view fileName);

// The command lines of every running process, each the raw /proc/<pid>/cmdline text
// (arguments separated by NUL) without trailing NULs. Processes that end while being
// read and kernel threads (empty cmdline) are left out; an unreadable /proc gives none.
std::vector<std::string> RunningCommandLines();

// The same over another folder laid out like /proc.
std::vector<std::string> runningCommandLinesIn(const std::string& procDir);

}  // namespace quorvane::firmware
