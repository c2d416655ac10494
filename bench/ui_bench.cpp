// quorvane-ui-bench: the cost of drawing the app's screens at 640x480.
//
//   quorvane-ui-bench [RUNS]
//       prints the cold first draw of the status screen (fonts parsed, faces made,
//       glyphs rendered; measured in fresh child processes) and the warm redraw of the
//       status screen and of the pairing screen (a new canvas and the whole screen,
//       as the app's frame loop does), RUNS times each (default 2000): median, 90th
//       percentile and minimum, in microseconds.
//
//   quorvane-ui-bench loop status|pairing N
//       warms the caches, then redraws the screen N times inside one function named
//       quorvane_bench_loop, for valgrind's callgrind to count the instructions of
//       (--toggle-collect=quorvane_bench_loop). bench/ui_redraw.sh does both.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/draw.h"
#include "ui/screens.h"

namespace {

using namespace quorvane::ui;
using Clock = std::chrono::steady_clock;

// The busiest status screen the app shows: a dozen lines under a headline, the device
// name, the background note and two hints.
const Status busy{
    "Living-room RG35XX",
    "3 saves didn't sync",
    Red,
    {"120 saves: 4 sent, 2 received", "Advance Wars syncs when you close it.", "Metroid Fusion syncs when you close it.",
     "Golden Sun syncs when you close it.", "Mother 3 syncs when you close it.",
     "Fire Emblem syncs when you close it.", "Pokémon Émeraude syncs when you close it.",
     "Castlevania syncs when you close it.", "Wario Land 4 syncs when you close it.",
     "Kirby syncs when you close it.",
     "2 changed here and on another device. Both are kept in your history on the website.",
     "gba/Zelda.srm: Quorvane answered 500: try again later"},
    "Syncs in the background, a few seconds after you save.",
    {{"A", "Sync again"}, {"B", "Exit"}},
};

void drawStatus() {
  Canvas c = NewCanvas(640, 480);
  StatusScreen(c, busy);
  if (c.At(0, 0) != Base) std::abort();  // keeps the drawing from being optimised away
}

void drawPairing() {
  Canvas c = NewCanvas(640, 480);
  Pairing(c, "K7QP-2XWM", "https://quorvane.com/link?code=K7QP-2XWM", "quorvane.com/link");
  if (c.At(0, 0) != Base) std::abort();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  double median, p90, min;
};

Stats summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}

std::vector<double> timeRuns(void (*draw)(), int runs) {
  for (int i = 0; i < 50; ++i) draw();  // warm the faces and glyphs
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    draw();
    samples.push_back(micros(Clock::now() - start));
  }
  return samples;
}

// The first draw of a fresh process, in microseconds; negative when the child failed.
double coldDraw() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto start = Clock::now();
    drawStatus();
    double us = micros(Clock::now() - start);
    if (write(fds[1], &us, sizeof us) != sizeof us) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double us = -1;
  if (read(fds[0], &us, sizeof us) != sizeof us) us = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return us;
}

}  // namespace

// Not inlined and not mangled, so that callgrind can collect exactly inside it.
extern "C" __attribute__((noinline)) void quorvane_bench_loop(void (*draw)(), int n) {
  for (int i = 0; i < n; ++i) draw();
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "loop") == 0) {
    void (*draw)() = std::strcmp(argv[2], "pairing") == 0 ? drawPairing : drawStatus;
    for (int i = 0; i < 5; ++i) draw();
    quorvane_bench_loop(draw, std::atoi(argv[3]));
    return 0;
  }
  int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

  std::vector<double> cold;
  for (int i = 0; i < 9; ++i) {
    double us = coldDraw();
    if (us < 0) {
      std::fprintf(stderr, "a cold draw failed\n");
      return 1;
    }
    cold.push_back(us);
  }
  Stats c = summarise(cold);
  std::printf("%-34s %10s %10s %10s\n", "640x480", "median us", "p90 us", "min us");
  std::printf("%-34s %10.1f %10.1f %10.1f\n", "status, cold first draw (9 runs)", c.median, c.p90, c.min);
  Stats s = summarise(timeRuns(drawStatus, runs));
  std::printf("%-34s %10.1f %10.1f %10.1f\n", ("status, warm redraw (" + std::to_string(runs) + " runs)").c_str(),
              s.median, s.p90, s.min);
  Stats p = summarise(timeRuns(drawPairing, runs));
  std::printf("%-34s %10.1f %10.1f %10.1f\n", ("pairing, warm redraw (" + std::to_string(runs) + " runs)").c_str(),
              p.median, p.p90, p.min);
  return 0;
}
