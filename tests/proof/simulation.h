// A seeded simulation of several handhelds sharing one account on the local service,
// each running one of the firmwares (the stock one, Knulli, ROCKNIX, MinUI, muOS or
// EmuDeck, each laying out games and saves its own way): emulators writing saves (also inside a pass, through the engine's seams), FAT32
// times, games started and stopped, clocks changed, and faults of the service, the
// network and the card. It checks after every step that no version was lost, that no
// running game's save was written and that state.json and config.json parse, and at
// the end that every device converges once the faults stop.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::proof {

// What one seed did, for the report.
struct SimFigures {
  int64_t steps = 0;
  int64_t passes = 0;
  int64_t failedPasses = 0;    // passes that ended with an error (faults, cancellation)
  int64_t edits = 0;           // emulator writes, seams included
  int64_t seamEdits = 0;       // emulator writes made inside a pass
  int64_t faults = 0;          // faults armed
  int64_t failedFlushes = 0;   // fsync calls made to fail (a full or read-only card)
  int64_t versionsChecked = 0; // (content, save) pairs checked against device and history
  int64_t versionsStored = 0;  // versions in the service's history at the end
  int64_t quietResends = 0;    // versions stored by passes after convergence
  int64_t hiddenWrites = 0;    // saves left unsent at the end: written keeping size and times
  int64_t links = 0;           // symbolic links put where a save or a folder of saves would be

  SimFigures& operator+=(const SimFigures& o);
};

struct SimOutcome {
  bool ok = true;
  std::string failure;  // what broke, the steps leading to it and how to replay it
  SimFigures figures;
};

// Runs one seed for `steps` random steps, then the quiet passes. Deterministic for a
// seed (a network time-out excepted, which may rarely strike another request).
SimOutcome simulate(uint64_t seed, int steps);

}  // namespace quorvane::proof
