// A small stand-in for libFuzzer where the compiler has none (the normal GCC build):
// runs every input of the given corpus folders or files once, then random mutations of
// them (bits flipped, bytes inserted and removed, dictionary words, splices) until a
// number of runs or a time is reached. It has no coverage feedback: it is the short
// run of each target in the normal test command, while scripts/fuzz.sh runs the same
// targets under libFuzzer for longer. An input that makes the target abort is written
// to <artifact prefix>crash-<hash> first, so it can be kept as a regression input.
//
//   fuzz_x [-runs=N] [-max_total_time=SECONDS] [-seed=N] [-dict=FILE]
//          [-artifact_prefix=PREFIX] CORPUS...
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

// Present when the program is built with a sanitizer: called before it reports.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

std::string current;  // the input being run, for the crash handler
std::string artifactPrefix = "./";

void keepCurrent() {
  static bool kept = false;
  if (kept) return;
  kept = true;
  char name[64];
  std::snprintf(name, sizeof name, "crash-%016llx", static_cast<unsigned long long>(std::hash<std::string>()(current)));
  std::string path = artifactPrefix + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz driver: the input is kept in %s\n", path.c_str());
  }
}

void onSignal(int sig) {
  keepCurrent();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void loadInputs(const std::string& path, std::vector<std::string>& pool) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    pool.push_back(readWhole(path));
    return;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) loadInputs(path + "/" + n, pool);
}

// Words of a dictionary in libFuzzer's form: one "quoted" word a line, \xNN escapes.
std::vector<std::string> loadDictionary(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.starts_with('#') || open == std::string::npos || close <= open) continue;
    std::string word;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          word.push_back(static_cast<char>(std::strtol(line.substr(i + 2, 2).c_str(), nullptr, 16)));
          i += 3;
        } else {
          word.push_back(line[++i]);
        }
      } else {
        word.push_back(line[i]);
      }
    }
    words.push_back(word);
  }
  return words;
}

class Rng {
 public:
  explicit Rng(uint64_t s) : s_(s) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

 private:
  uint64_t s_;
};

std::string mutate(std::string s, const std::vector<std::string>& pool, const std::vector<std::string>& dict, Rng& rng) {
  static const char* interesting[] = {"\0", "\xff", "\x7f", "%", "%00", "/", "..", "\n", "\r\n", "\"", "\\",
                                      "-1", "99999999999999999999", "\xc3\xa9", "\xef\xbf\xbd"};
  const std::size_t count = 1 + rng.below(4);
  for (std::size_t m = 0; m < count; ++m) {
    const std::size_t at = rng.below(s.size() + 1);
    switch (rng.below(8)) {
      case 0:
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.below(256));
        break;
      case 2:
        s.insert(at, 1 + rng.below(4), static_cast<char>(rng.below(256)));
        break;
      case 3:
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(8));
        break;
      case 4:
        if (!s.empty()) {
          std::size_t from = rng.below(s.size());
          s.insert(at, s.substr(from, 1 + rng.below(16)));
        }
        break;
      case 5:
        if (!dict.empty()) s.insert(at, dict[rng.below(dict.size())]);
        break;
      case 6: {
        const char* w = interesting[rng.below(sizeof interesting / sizeof interesting[0])];
        s.insert(at, w, std::max<std::size_t>(1, std::strlen(w)));
        break;
      }
      default:
        if (!pool.empty()) {
          const std::string& other = pool[rng.below(pool.size())];
          std::size_t from = rng.below(other.size() + 1);
          s = s.substr(0, at) + other.substr(from, rng.below(other.size() - from + 1));
        }
    }
  }
  if (s.size() > 64 * 1024) s.resize(64 * 1024);
  return s;
}

void runOne(const std::string& input) {
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = -1;
  double maxSeconds = 5;
  uint64_t seed = 1;
  std::vector<std::string> corpus;
  std::vector<std::string> dict;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("-runs=")) {
      runs = std::atoll(a.c_str() + 6);
    } else if (a.starts_with("-max_total_time=")) {
      maxSeconds = std::atof(a.c_str() + 16);
    } else if (a.starts_with("-seed=")) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.starts_with("-dict=")) {
      dict = loadDictionary(a.substr(6));
    } else if (a.starts_with("-artifact_prefix=")) {
      artifactPrefix = a.substr(17);
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "fuzz driver: %s is not an option of this driver; ignored\n", a.c_str());
    } else {
      corpus.push_back(a);
    }
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(keepCurrent);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onSignal);

  std::vector<std::string> pool;
  for (const std::string& c : corpus) loadInputs(c, pool);
  if (pool.empty()) pool.emplace_back();
  const auto start = std::chrono::steady_clock::now();
  long long executions = 0;
  for (const std::string& input : pool) {
    runOne(input);
    ++executions;
  }
  Rng rng(seed);
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while ((runs < 0 || executions < runs) && elapsed() < maxSeconds) {
    std::string input = mutate(pool[rng.below(pool.size())], pool, dict, rng);
    runOne(input);
    ++executions;
    // Some mutants join the pool, so that mutations build on each other.
    if (rng.below(64) == 0 && pool.size() < 4096) pool.push_back(std::move(input));
  }
  std::printf("fuzz driver: %lld executions in %.1f s (%zu corpus inputs)\n", executions, elapsed(), corpus.size());
  return 0;
}
