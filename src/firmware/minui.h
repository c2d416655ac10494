// MinUI, which runs on top of the stock firmware (whose marker it keeps) and has a naming
// of its own: games in <card>/Roms/<Name (TAG)>/..., the TAG naming the emulator and so
// the system; a game's save RAM in <card>/Saves/<TAG>/<game file name>.sav. That holds
// the same bytes as RetroArch's <stem>.srm, so its remote path is <system>/<stem>.srm,
// and a save from the service is written under MinUI's name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/firmware.h"

namespace quorvane::firmware {

class MinUI final : public Firmware {
 public:
  // The cards as given, in precedence order; those without a Roms folder are left out
  // by each look until one appears.
  explicit MinUI(std::vector<std::string> cards) : candidates_(std::move(cards)) {}

  std::string Name() const override { return "MinUI"; }
  std::unique_ptr<Layout> Look() const override;
  std::string Caution() const override;
  // <card>/Saves of every card given.
  std::vector<std::string> SaveRoots() const override;

  // The cards with a Roms folder now, in precedence order.
  std::vector<std::string> cards() const;

 private:
  std::vector<std::string> candidates_;
};

std::shared_ptr<MinUI> NewMinUI(const std::vector<std::string>& cards);

// The TAG of a Roms folder, as MinUI reads it: the text after the name's last "(" up to
// the next ")" ("Game Boy Advance (GBA)" is "GBA"), the whole name when it has no "(";
// none when that leaves nothing.
std::optional<std::string> minuiTag(std::string_view folder);

// The cards below `root` that MinUI's system folder for a platform this program runs on
// is on (<card>/.system/<platform>, the card where that platform mounts it); none when
// MinUI is not there.
std::vector<std::string> minuiCards(const std::string& root);

// Whether the system below `root` is MinUI: minuiCards finds a card.
bool minuiDetected(const std::string& root);

}  // namespace quorvane::firmware
