// Several handhelds, one account, random steps: the seeds of the normal test run,
// split into shards that run side by side. QUORVANE_SEED=N replays one seed;
// QUORVANE_SEEDS (total over the shards), QUORVANE_SEED_START and QUORVANE_STEPS
// change the run (scripts/proof.sh runs thousands).
#include <cstdlib>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "proof/simulation.h"
#include "support/test_support.h"

namespace quorvane::proof {
namespace {

constexpr int kShards = 4;

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

// Keeps the simulation's folders in memory when the machine has /dev/shm: the test is
// about what the sync does, and flushes to a real disk would only slow it down.
std::optional<testing::ScopedEnv> inMemoryTemp() {
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return std::make_optional<testing::ScopedEnv>("TMPDIR", "/dev/shm");
}

void printFigures(const std::string& what, int64_t seeds, const SimFigures& f) {
  std::cout << fmt::format(
                   "proof-sim {}: seeds={} steps={} passes={} failed_passes={} edits={} seam_edits={} faults={} failed_flushes={} "
                   "versions_checked={} versions_stored={} quiet_resends={} hidden_writes={} links={}\n",
                   what, seeds, f.steps, f.passes, f.failedPasses, f.edits, f.seamEdits, f.faults, f.failedFlushes, f.versionsChecked,
                   f.versionsStored, f.quietResends, f.hiddenWrites, f.links)
            << std::flush;
}

class RandomSeeds : public ::testing::TestWithParam<int> {};

TEST_P(RandomSeeds, NoVersionLostNoRunningGameWrittenAndAllConverge) {
  if (std::getenv("QUORVANE_SEED") != nullptr) GTEST_SKIP() << "replaying one seed (see Replay)";
  auto temp = inMemoryTemp();
  const int64_t total = envNumber("QUORVANE_SEEDS", 200);
  const int64_t start = envNumber("QUORVANE_SEED_START", 1);
  const int steps = static_cast<int>(envNumber("QUORVANE_STEPS", 60));
  SimFigures figures;
  int64_t seeds = 0;
  std::vector<uint64_t> failing;
  for (int64_t i = GetParam(); i < total; i += kShards) {
    const uint64_t seed = static_cast<uint64_t>(start + i);
    SimOutcome out = simulate(seed, steps);
    figures += out.figures;
    ++seeds;
    if (out.ok) continue;
    failing.push_back(seed);
    // The whole story of the first failures; the seeds of all.
    if (failing.size() <= 3) ADD_FAILURE() << out.failure;
  }
  printFigures(fmt::format("shard {}", GetParam()), seeds, figures);
  if (!failing.empty()) {
    std::cout << fmt::format("proof-sim failing seeds: {}\n", fmt::join(failing, " ")) << std::flush;
    ADD_FAILURE() << fmt::format("{} of {} seeds failed: {}", failing.size(), seeds, fmt::join(failing, " "));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomSeeds, ::testing::Range(0, kShards));

TEST(RandomSeedsReplay, OneSeed) {
  const char* seed = std::getenv("QUORVANE_SEED");
  if (seed == nullptr) GTEST_SKIP() << "set QUORVANE_SEED=N to replay one seed";
  auto temp = inMemoryTemp();
  SimOutcome out = simulate(std::strtoull(seed, nullptr, 10), static_cast<int>(envNumber("QUORVANE_STEPS", 60)));
  printFigures(fmt::format("seed {}", seed), 1, out.figures);
  EXPECT_TRUE(out.ok) << out.failure;
  if (std::getenv("QUORVANE_TRACE") != nullptr) std::cout << out.failure << "\n";
}

}  // namespace
}  // namespace quorvane::proof
