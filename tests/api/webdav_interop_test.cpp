// The client against a WebDAV server that nobody here wrote: Debian's rclone, serving a
// folder on loopback with SHA-256 entity tags under /saves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/client.h"
#include "support/services.h"
#include "base/sha256.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

// Checks the client against rclone's WebDAV server, with the served folder on disk as the
// reference. SetUp writes the files, starts the server and makes the client; the tests compare
// listed hashes, sizes and times with what was written, and read uploads back straight from the
// folder. When rclone is absent, SetUp skips and the test bodies do not run.
class RcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRclone()) GTEST_SKIP() << "rclone is not installed (scripts/setup.sh installs it)";
    root = dir / "root";
    testing::writeTestFile(root + "/gba/Star Quest (USA).srm", "star quest save");
    testing::writeTestFile(root + "/gba/Pokémon #1?.srm", "pokemon");
    testing::writeTestFile(root + "/gba/old/a.srm", "old");
    std::filesystem::create_directories(root + "/snes");
    // rclone's modification times have a resolution of its own; make this one plain.
    testing::setModTime(root + "/gba/Star Quest (USA).srm", int64_t{1748973851} * 1000000000);

    server = std::make_unique<testing::RcloneWebDav>(root, "secret-key");
    ASSERT_TRUE(server->ready()) << "rclone did not start on " << server->baseURL();
    client = New(server->baseURL(), "secret-key", 10s);
  }

  testing::TempDir dir;
  std::string root;
  // Declared after dir, so it is destroyed first and the server is gone before its folder.
  std::unique_ptr<testing::RcloneWebDav> server;
  Client client;
};

TEST_F(RcloneTest, ListDownloadAndUploadAgree) {
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folders, std::vector<std::string>{"gba/old"});
  // Keyed by path, because the order of the server's entries is not relied on.
  std::map<std::string, RemoteFile> files;
  for (const auto& f : listing->files) files[f.Path] = f;
  ASSERT_EQ(files.size(), 2u);
  const RemoteFile& star = files.at("gba/Star Quest (USA).srm");
  EXPECT_EQ(star.SHA256, sha256Hex("star quest save"));
  EXPECT_EQ(star.Size, 15);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(star.modified()), 1748973851);
  EXPECT_EQ(files.at("gba/Pokémon #1?.srm").SHA256, sha256Hex("pokemon"));

  for (const auto& [path, file] : files) {
    auto body = client.Download(Context(), path);
    ASSERT_TRUE(body) << path << ": " << body.error().message();
    auto bytes = readAtMost(**body, 1 << 20);
    ASSERT_TRUE(bytes);
    // Ties the two together: the tag from the listing must be the hash of the bytes downloaded.
    EXPECT_EQ(sha256Hex(*bytes), file.SHA256) << path;
  }

  // The percent sign has to reach the disk as written, which shows that the name was escaped once
  // and decoded once.
  ASSERT_TRUE(client.Upload(Context(), "snes/Mario (E) 100%.srm", "mario"));
  EXPECT_EQ(testing::readTestFile(root + "/snes/Mario (E) 100%.srm"), "mario");
  ASSERT_TRUE(client.Upload(Context(), "gba/Star Quest (USA).srm", ""));
  EXPECT_EQ(testing::readTestFile(root + "/gba/Star Quest (USA).srm"), "");

  auto snes = client.List(Context(), "snes");
  ASSERT_TRUE(snes) << snes.error().message();
  ASSERT_EQ(snes->files.size(), 1u);
  EXPECT_EQ(snes->files[0].Path, "snes/Mario (E) 100%.srm");
  EXPECT_EQ(snes->files[0].SHA256, sha256Hex("mario"));
}

TEST_F(RcloneTest, MissingFoldersAndFilesAndWrongKeys) {
  // A missing folder lists as empty, while a missing file below is a 404 error.
  auto none = client.List(Context(), "nes");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->files.empty() && none->folders.empty());

  auto missing = client.Download(Context(), "gba/none.srm");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<StatusError>(), nullptr) << missing.error().message();
  EXPECT_EQ(missing.error().as<StatusError>()->Code, 404);

  // A refused key surfaces as ErrTurnedOff, as with the local service.
  auto stranger = New(client.BaseURL, "wrong", 10s).List(Context(), "gba");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().is(ErrTurnedOff)) << stranger.error().message();
}

}  // namespace
}  // namespace quorvane::api
