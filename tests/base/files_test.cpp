// Files: reading in pieces, clean paths, folder listings, replacing a file, and opening
// folders below a root without following a link.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using testing::TempDir;

// Saves are hashed and sent in the pieces a read hands over: no byte may be lost or
// read twice, and no piece may be larger than the buffer or empty.
TEST(Files, ReadPiecesHandsOverEveryByteUpToTheLimit) {
  TempDir dir;
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  testing::writeTestFile(dir / "f", content);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{70001}, SIZE_MAX}) {
    auto fd = openFile(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    char buf[4096];
    std::string got;
    bool pieceTooLarge = false;
    auto read = readPieces(fd->get(), buf, limit, "f", [&](std::string_view piece) {
      pieceTooLarge = pieceTooLarge || piece.size() > sizeof buf || piece.empty();
      got.append(piece);
    });
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_FALSE(pieceTooLarge);
    EXPECT_EQ(got, content.substr(0, std::min(limit, content.size()))) << limit;
  }
  // A folder cannot be read: the error names what was read.
  auto folder = openFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.has_value());
  char buf[16];
  auto read = readPieces(folder->get(), buf, SIZE_MAX, "the folder", [](std::string_view) {});
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message(), ::testing::HasSubstr("the folder"));
}

TEST(Files, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/", "a/b"},       {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},    {"a/../..", ".."},    {"../a/../b", "../b"},  {"./", "."},
      {"/mnt/mmc/saves_RA/Roms/GBA", "/mnt/mmc/saves_RA/Roms/GBA"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Files, ListDirSortsByBytesAndTellsFoldersFromLinks) {
  TempDir dir;
  testing::writeTestFile(dir / "b", "");
  testing::writeTestFile(dir / "B", "");
  testing::writeTestFile(dir / "\xc3\xa9", "");
  testing::writeTestFile(dir / "sub/x", "");
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  EXPECT_THAT(names, ::testing::ElementsAre("B", "b", "link", "sub/", "\xc3\xa9"));
  EXPECT_FALSE(listDir(dir / "missing").has_value());
}

TEST(Files, ReplaceFileSwapsContentAndCleansUpOnFailure) {
  TempDir dir;
  std::string target = dir / "f";
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "one", 0600).has_value());
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "two", 0600).has_value());
  EXPECT_EQ(testing::readTestFile(target), "two");
  EXPECT_EQ(testing::fileMode(target), 0600u);
  EXPECT_FALSE(testing::fileExists(target + ".tmp"));
  // A temporary file that cannot be created fails before the target is touched.
  auto bad = replaceFile(target, dir / "missing/f.tmp", "three", 0600);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(hasErrno(bad.error(), ENOENT));
  EXPECT_EQ(testing::readTestFile(target), "two");
}

// A write below a root never follows a link below it: each folder on the way is opened
// without following one, whatever the path says, and the root itself may be a link (a
// mount point's, a firmware's storage).
TEST(Files, OpenFolderBelowNeverFollowsALinkBelowTheRoot) {
  TempDir dir;
  testing::writeTestFile(dir / "card/saves/gba/x.srm", "");
  testing::writeTestFile(dir / "outside/kept", "");
  testing::writeTestFile(dir / "card/saves/file.srm", "");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "card/saves/linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "card").c_str(), (dir / "mount").c_str()), 0);
  struct Case {
    std::string root, below;
    bool create;
    const char* failure;  // part of the message; null: opened
  } cases[] = {
      {dir / "card", "saves/gba", false, nullptr},
      {dir / "mount", "saves/gba", false, nullptr},  // the root is taken as its path leads
      {dir / "card", "", false, nullptr},
      {dir / "card", "saves//./gba", false, nullptr},
      {dir / "card", "saves/linked", true, "saves/linked\" is a symbolic link, which is not followed"},
      {dir / "card", "saves/linked/new", true, "saves/linked\" is a symbolic link, which is not followed"},
      {dir / "card", "saves/file.srm", true, "file.srm\" is not a folder"},
      {dir / "card", "saves/../../outside", false, "leaves the folder"},
      {dir / "card", "saves/absent", false, "No such file or directory"},
      {dir / "card", "saves/new/deeper", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.below);
    auto folder = openFolderBelow(c.root, c.below, c.create);
    if (c.failure == nullptr) {
      ASSERT_TRUE(folder.has_value()) << folder.error().message();
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_THAT(folder.error().message(), ::testing::HasSubstr(c.failure));
    }
  }
  EXPECT_TRUE(isDirectory(dir / "card/saves/new/deeper"));
  EXPECT_FALSE(testing::fileExists(dir / "outside/new"));

  // A file made in a folder so opened is put in place there, even once the folder's
  // path leads elsewhere.
  auto gba = openFolderBelow(dir / "card", "saves/gba", false);
  ASSERT_TRUE(gba.has_value());
  auto pending = PendingFile::CreateIn(gba->get(), dir / "card/saves/gba", "y.srm.quorvane", 0644);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_TRUE(pending->append("new").has_value());
  ASSERT_EQ(::rename((dir / "card/saves/gba").c_str(), (dir / "card/saves/moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "card/saves/gba").c_str()), 0);
  ASSERT_TRUE(pending->commit("y.srm", ReplaceOptions{}).has_value());
  EXPECT_EQ(testing::readTestFile(dir / "card/saves/moved/y.srm"), "new");
  EXPECT_FALSE(testing::fileExists(dir / "outside/y.srm"));
}

}  // namespace
}  // namespace quorvane
