// The log: its line prefix, whole lines from several threads, one line per message.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using testing::TempDir;

TEST(Log, LinesHaveTheDatePrefixAndNeverInterleave) {
  TempDir dir;
  auto fd = openFile(dir / "log", O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_TRUE(fd.has_value());
  // Keep standard error quiet for the flood, and restore it afterwards.
  int savedErr = ::dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);
  attachLogFile(std::move(*fd));
  constexpr int threads = 8, perThread = 500;
  {
    // The vector lives in its own block: leaving it joins the writers, so their lines are all
    // written before the closing line and before the file is read back.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        // Length and letter differ for each writer, from 200 times 'a' for writer 0 to 459 times
        // 'h' for writer 7, so a torn or mixed line cannot match.
        std::string filler(200 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) logf("writer {} line {} {}", t, i, filler);
      });
    }
  }
  logLine("ends with newline\n");
  attachLogFile(UniqueFd());
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(devnull);

  auto lines = testing::splitLines(testing::readTestFile(dir / "log"));
  // 8 * 500 lines from the writers and the closing one make 4001. The newline that ends the
  // closing message must not add an empty line.
  ASSERT_EQ(lines.size(), threads * perThread + 1u);
  std::vector<int> counts(threads);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} writer [0-7] line .*"));
    // The prefix is 20 characters: ten of date, a space, eight of time and a space. What follows
    // starts at "writer".
    std::istringstream rest(line.substr(20));
    std::string word, lineWord, filler;
    int t = -1, n = -1;
    rest >> word >> t >> lineWord >> n >> filler;
    // Must hold before t indexes counts.
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(filler, std::string(200 + t * 37, static_cast<char>('a' + t))) << line;
    ++counts[t];
  }
  for (int c : counts) EXPECT_EQ(c, perThread);
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" ends with newline"));
}

TEST(Log, AMessageIsAlwaysOneLine) {
  // A save's name or a service's answer can hold line breaks: they must not forge lines.
  const std::string line = formatLogLine("sync: errors [gba/a\nb.srm: bad\r\n2026/01/01 00:00:00 forged\x01]\n");
  // Breaks inside the message become visible escapes; only the last newline stays, as the end of
  // the line.
  EXPECT_THAT(line, ::testing::EndsWith(" sync: errors [gba/a\\nb.srm: bad\\r\\n2026/01/01 00:00:00 forged\\x01]\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_THAT(formatLogLine("tab\tand \xc3\xa9 stay"), ::testing::EndsWith(" tab\tand \xc3\xa9 stay\n"));
}

}  // namespace
}  // namespace quorvane
