// quorvane-net-bench: what the service client costs in memory.
//
//   quorvane-net-bench make-listing --data DIR --account NAME --folder F --entries N
//       writes the local service's journal for NAME with N files in folder F (names of
//       the form "Save 000123 (USA).srm", sizes and digests made up): a listing of N
//       entries without N uploads. Run it before the service starts on DIR.
//
//   quorvane-net-bench list --server URL --key KEY --folder F
//       lists F once (Client::List) and prints, one "name value" per line: the entries,
//       the wall time, the peak resident memory before and after the listing and the
//       difference (what the listing cost at its peak), in KiB.
//
//   quorvane-net-bench upload --server URL --key KEY --mib N
//       holds a save of N MiB in memory, as the engine does, uploads it once
//       (Client::Upload) and prints the same memory figures: the upload's own cost.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "base/files.h"
#include "base/sha256.h"

namespace {

using namespace quorvane;

long peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int usage() {
  std::fputs(
      "usage: quorvane-net-bench make-listing --data DIR --account NAME --folder F --entries N\n"
      "       quorvane-net-bench list --server URL --key KEY --folder F\n"
      "       quorvane-net-bench upload --server URL --key KEY --mib N\n",
      stderr);
  return 2;
}

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.starts_with("--")) out[name.substr(2)] = argv[i + 1];
  }
  return out;
}

int makeListing(std::map<std::string, std::string>& o) {
  const long entries = std::stol(o["entries"]);
  const std::string folder = joinPath(o["data"], "store/" + o["account"]);
  if (auto st = makeDirs(folder, 0700); !st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  std::string journal;
  for (long i = 0; i < entries; ++i) {
    journal += fmt::format(R"({{"path":"{}/Save {:06} (USA).srm","sha256":"{}","size":{},"modified":1748973851}})",
                           o["folder"], i, sha256Hex(std::to_string(i)), 8192 + (i % 64) * 1024);
    journal += '\n';
  }
  auto fd = openFile(joinPath(folder, "journal"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || writeAll(fd->get(), journal) != 0) {
    fmt::print(stderr, "cannot write the journal\n");
    return 1;
  }
  return 0;
}

void printMemory(long before) {
  long after = peakKiB();
  fmt::print("peak_rss_before_kib {}\npeak_rss_after_kib {}\ncost_kib {}\n", before, after, after - before);
}

int list(std::map<std::string, std::string>& o) {
  api::Client client = api::New(o["server"], o["key"]);
  // One small exchange first, so that the transport's own set-up is not counted.
  (void)client.List(Context(), "quorvane-bench-none");
  const long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  auto listing = client.List(Context(), o["folder"]);
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!listing) {
    fmt::print(stderr, "{}\n", listing.error().message());
    return 1;
  }
  fmt::print("entries {}\nwall_s {:.3f}\n", listing->files.size(), wall.count());
  printMemory(before);
  return 0;
}

int upload(std::map<std::string, std::string>& o) {
  api::Client client = api::New(o["server"], o["key"]);
  (void)client.List(Context(), "quorvane-bench-none");
  std::string save(static_cast<std::size_t>(std::stol(o["mib"])) << 20, '\0');
  for (std::size_t i = 0; i < save.size(); i += 4096) save[i] = static_cast<char>(i >> 12);
  const long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  auto st = client.Upload(Context(), "bench/big.srm", save);
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (!st) {
    fmt::print(stderr, "{}\n", st.error().message());
    return 1;
  }
  fmt::print("save_kib {}\nwall_s {:.3f}\n", save.size() >> 10, wall.count());
  printMemory(before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  auto o = options(argc, argv);
  try {
    if (command == "make-listing") return makeListing(o);
    if (command == "list") return list(o);
    if (command == "upload") return upload(o);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
  }
  return usage();
}
