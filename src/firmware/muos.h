// muOS: the games of each card under ROMS/<folder>/...; RetroArch's settings and the
// saves in the storage folders MUOS/<part> of one card, which muOS binds at
// /run/muos/storage/<part>: by default saves in save/file/<core name>/<game stem>.srm.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firmware/core_folders.h"

namespace quorvane::firmware {

class MuOS final : public CoreFolderFirmware {
 public:
  // `cards` in precedence order (/mnt/mmc, /mnt/sdcard, /mnt/usb on the device);
  // `storage` where muOS binds its storage folders; `share` its own internal folder.
  explicit MuOS(std::vector<std::string> cards, std::string storage = "/run/muos/storage",
                std::string share = "/opt/muos/share")
      : cards_(std::move(cards)), storage_(std::move(storage)), share_(std::move(share)) {}

  std::string Name() const override { return "muOS"; }
  // No systemd: MUOS/init/*.sh run at boot while User Init Scripts is on; the script
  // goes to the MUOS/init muOS runs (see muos.cpp); each boot that runs it leaves
  // /run/quorvane-init-ran.
  BootHook Boot(const std::string& exe, const std::string& root) const override;
  std::string Caution() const override;
  // The settings are read from <share>/info/config/retroarch.cfg, where muOS keeps them
  // since 2508.1, else from MUOS/info/config/retroarch.cfg. A folder they name below
  // /run/muos/storage is that storage folder of each card, the one bound there first;
  // one below a card's mount point is that card's in the order given.
  CoreFolderSetup setup(bool withGames) const override;

 private:
  // <card>/MUOS/<part> of every card, the one bound at <storage>/<part> first.
  std::vector<std::string> storageFolders(const std::string& part) const;
  // A folder the settings name, on the cards given.
  std::vector<std::string> onCards(const std::string& path) const;

  std::vector<std::string> cards_;
  std::string storage_, share_;
};

std::shared_ptr<MuOS> NewMuOS(std::vector<std::string> cards);

}  // namespace quorvane::firmware
