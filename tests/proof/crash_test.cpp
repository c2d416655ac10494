// The real `quorvane sync`, killed with SIGKILL at random moments of passes that upload
// and download large saves: no save is ever torn, no temporary file is ever listed as
// a save, state.json always parses, nothing the card held is lost, and the next pass
// recovers. QUORVANE_KILLS (default 10), QUORVANE_CRASH_MIB (largest save, default 8)
// and QUORVANE_SEED change the run; scripts/proof.sh runs many more kills.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "support/services.h"
#include "base/files.h"
#include "base/sha256.h"
#include "device/config.h"
#include "firmware/anbernic.h"
#include "support/test_support.h"

namespace quorvane::proof {
namespace {

using namespace std::chrono_literals;

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One version of a save: a header naming it, then bytes that follow from the header,
// so that any file can be checked to be one whole version and nothing else.
std::string versionOf(const std::string& remote, uint64_t id, std::size_t size) {
  std::string out = fmt::format("QV {} {} {}\n", remote, id, size);
  uint64_t state = mix(id * 0x9e3779b97f4a7c15ULL + std::hash<std::string>()(remote));
  out.reserve(size);
  while (out.size() < size) {
    state = mix(state + 0x9e3779b97f4a7c15ULL);
    for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(static_cast<char>(state >> (8 * i)));
  }
  return out;
}

bool wholeVersion(const std::string& remote, const std::string& content) {
  auto nl = content.find('\n');
  if (nl == std::string::npos) return false;
  std::string name;
  unsigned long long id = 0, size = 0;
  char buf[256];
  if (std::sscanf(content.substr(0, nl).c_str(), "QV %255s %llu %llu", buf, &id, &size) != 3) return false;
  name = buf;
  return name == remote && size == content.size() && versionOf(remote, id, size) == content;
}

struct Saves {
  std::string remote;
  std::string local;
};

class Killed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* game : {"GBA/Zelda.gba", "GBA/Metroid.gba", "SFC/Mario.sfc"}) {
      testing::writeTestFile(card / (std::string("Roms/") + game), "rom");
    }
    saves = {{"gba/Zelda.srm", card / "saves_RA/Roms/GBA/Zelda.srm"},
             {"gba/Metroid.srm", card / "saves_RA/Roms/GBA/Metroid.srm"},
             {"snes/Mario.srm", card / "saves_RA/Roms/SFC/Mario.srm"}};
    testing::ScopedEnv server("QUORVANE_SERVER", service->baseURL());
    ASSERT_TRUE(makeDirs(data, 0755));
    ASSERT_TRUE(device::saveConfig(data, device::Config{"", service.key, "Handheld"}));
    auto otherKey = service->issueKey("alice", "Other handheld");
    ASSERT_TRUE(otherKey);
    other = std::make_unique<api::Client>(api::New(service->baseURL(), *otherKey, 60s));
  }

  std::size_t randomSize() {
    const uint64_t maxBytes = static_cast<uint64_t>(envNumber("QUORVANE_CRASH_MIB", 8)) << 20;
    return static_cast<std::size_t>((1u << 20) + rng() % (maxBytes - (1u << 20) + 1));
  }
  uint64_t rng() { return mix(seed += 0x9e3779b97f4a7c15ULL); }

  // Starts `quorvane sync` for this card; its output goes to the data folder.
  pid_t startSync() {
    std::vector<std::string> env{"QUORVANE_DATA=" + data, "QUORVANE_SERVER=" + service->baseURL(),
                                 "QUORVANE_FIRMWARE=anbernic", "QUORVANE_CARDS=" + card.path(),
                                 "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"};
    // Under an emulator (scripts/test_arm64.sh) the program finds its loader through this.
    if (const char* prefix = std::getenv("QEMU_LD_PREFIX")) env.push_back(std::string("QEMU_LD_PREFIX=") + prefix);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QUORVANE_EXE, cmd = "sync";
    argv = {exe.data(), cmd.data(), nullptr};
    const std::string out = data + "/sync.out";
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // The emulator saves, and another handheld uploads: work for the next pass.
  void changeBothSides() {
    for (const Saves& s : saves) {
      if (rng() % 2 == 0) {
        testing::writeTestFile(s.local + ".tmp", versionOf(s.remote, ++version, randomSize()));
        ASSERT_EQ(::rename((s.local + ".tmp").c_str(), s.local.c_str()), 0);
        age(s.local);
      }
      if (rng() % 5 < 2) {
        ASSERT_TRUE(other->Upload(Context(), s.remote, versionOf(s.remote, ++version, randomSize())));
      }
    }
  }

  // Dates a save a minute back, as if the emulator wrote it then: the engine leaves
  // saves younger than a card's time tick for a later pass, and these passes follow
  // each other within seconds.
  void age(const std::string& path) {
    auto now = std::chrono::system_clock::now().time_since_epoch() - 60s;
    testing::setModTime(path, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }

  void checkAfterKill(const std::map<std::string, std::string>& heldBefore, int kill) {
    SCOPED_TRACE(fmt::format("kill {} (seed {})", kill, startSeed));
    for (const Saves& s : saves) {
      auto content = readFile(s.local);
      if (content) {
        EXPECT_TRUE(wholeVersion(s.remote, *content)) << s.local << " is torn";
      }
      // What the card held when the pass began is on the card or in the history.
      auto before = heldBefore.find(s.local);
      if (before == heldBefore.end()) continue;
      bool kept = content && *content == before->second;
      for (const server::Version& v : service->versions("alice", s.remote)) kept = kept || v.sha256 == sha256Hex(before->second);
      EXPECT_TRUE(kept) << s.local << " lost the version it held when the pass began";
    }
    auto listed = firmware::NewAnbernic({card.path()})->Look()->Saves();
    ASSERT_TRUE(listed);
    for (const firmware::Save& save : listed->saves) {
      EXPECT_FALSE(save.Local.ends_with(".quorvane")) << save.Local << " is listed as a save";
    }
    EXPECT_TRUE(listed->problems.empty()) << listed->problems.front();
    if (auto state = readFile(data + "/state.json")) {
      EXPECT_FALSE(nlohmann::json::parse(*state, nullptr, false).is_discarded()) << "state.json: " << *state;
    }
    auto config = readFile(data + "/config.json");
    ASSERT_TRUE(config);
    EXPECT_FALSE(nlohmann::json::parse(*config, nullptr, false).is_discarded());
  }

  void expectConverged() {
    for (const Saves& s : saves) {
      auto ours = readFile(s.local);
      auto theirs = service->content("alice", s.remote);
      if (!ours && !theirs) continue;
      ASSERT_TRUE(ours && theirs) << s.remote;
      EXPECT_TRUE(*ours == *theirs) << s.remote << " differs from the service's copy after a whole pass";
    }
  }

  testing::LocalService service;
  testing::TempDir card;
  std::string data = card / "data";
  std::vector<Saves> saves;
  std::unique_ptr<api::Client> other;
  uint64_t startSeed = static_cast<uint64_t>(envNumber("QUORVANE_SEED", 1));
  uint64_t seed = startSeed;
  uint64_t version = 0;
};

TEST_F(Killed, AtRandomMomentsOfLargeUploadsAndDownloads) {
  // A whole first pass, timed: the kills fall anywhere within such a pass.
  changeBothSides();
  auto started = std::chrono::steady_clock::now();
  int status = waitFor(startSync());
  const auto whole = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(data + "/sync.out").value_or("");
  expectConverged();

  const int kills = static_cast<int>(envNumber("QUORVANE_KILLS", 10));
  int killed = 0, finished = 0;
  for (int k = 0; k < kills && !HasFatalFailure(); ++k) {
    changeBothSides();
    std::map<std::string, std::string> heldBefore;
    for (const Saves& s : saves) {
      if (auto c = readFile(s.local)) heldBefore[s.local] = *c;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole) * static_cast<int64_t>(rng() % 1000) / 800;
    pid_t pid = startSync();
    // The point of the test is the moment of the kill, chosen at random.
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    status = waitFor(pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++killed;
    } else {
      ++finished;
    }
    checkAfterKill(heldBefore, k);
    if (k % 4 == 3 || k == kills - 1) {
      // The next pass, left alone, recovers: it succeeds and both sides agree.
      for (const Saves& s : saves) {
        if (testing::fileExists(s.local)) age(s.local);
      }
      status = waitFor(startSync());
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(data + "/sync.out").value_or("");
      expectConverged();
    }
  }
  std::cout << fmt::format("proof-crash: seed={} kills={} killed_mid_pass={} finished_first={} pass_ms={}\n", startSeed,
                           kills, killed, finished,
                           std::chrono::duration_cast<std::chrono::milliseconds>(whole).count())
            << std::flush;
  EXPECT_GT(killed, 0) << "no kill fell within a pass";
}

}  // namespace
}  // namespace quorvane::proof
