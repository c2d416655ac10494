#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "server/server.h"
#include "support/test_support.h"
#include "support/tls.h"
#include "update/executable.h"
#include "update/update.h"

namespace quorvane::update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::fileExists;
using testing::fileMode;
using testing::readTestFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeTestFile;

// The manifest member of a processor that is not this build's.
constexpr std::string_view otherArchitecture = architecture == "arm64" ? "amd64" : "arm64";

constexpr std::string_view downloads = "/downloads/quorvane-handheld/";

// A fault on the next GET of `file` in the download folder, shaped by `shape`.
template <typename Shape>
server::Fault faultOn(std::string_view file, Shape shape) {
  server::Fault fault;
  fault.method = "GET";
  fault.pathPrefix = std::string(downloads) + std::string(file);
  shape(fault);
  return fault;
}

server::Fault answerWith(std::string_view file, int status, std::string body = "") {
  return faultOn(file, [&](server::Fault& f) {
    f.status = status;
    f.body = std::move(body);
  });
}

std::string manifestFor(std::string_view arch, std::string_view sha, int64_t size, std::string_view path) {
  return nlohmann::json{{std::string(arch), {{"sha256", sha}, {"size", size}, {"path", path}}}}.dump();
}

class UpdateTest : public ::testing::Test {
 protected:
  // Updates come only over https: the service gets a certificate of a test authority
  // that this process, and the programs it starts, trust through QUORVANE_EXTRA_CA.
  // One authority for the whole process: the updater's client reads the variable once.
  void SetUp() override {
    static const testing::TestCertificates certs = testing::makeTestCertificates();
    writeTestFile(tlsDir / "ca.pem", certs.caPem);
    writeTestFile(tlsDir / "cert.pem", certs.certPem);
    writeTestFile(tlsDir / "key.pem", certs.keyPem);
    trust.emplace(api::kExtraTrustVariable, tlsDir / "ca.pem");
    server::Options options;
    options.dataDir = serviceDir.path();
    options.tlsCertFile = tlsDir / "cert.pem";
    options.tlsKeyFile = tlsDir / "key.pem";
    auto started = server::Service::Start(options);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    service = std::move(*started);
    writeTestFile(exe, oldBytes);
    ::chmod(exe.c_str(), 0700);
  }

  void publish(std::string_view manifest, std::string_view file = "", std::string_view name = "quorvane") {
    ASSERT_TRUE(service->writeReleaseFile("latest.json", manifest).has_value());
    if (!file.empty()) {
      ASSERT_TRUE(service->writeReleaseFile(name, file).has_value());
    }
  }
  // The new executable, announced truthfully.
  void publishNew() { publish(manifestFor(architecture, sha256Hex(newBytes), std::ssize(newBytes), "quorvane"), newBytes); }

  // A check by a process running the old executable, unless `running` says otherwise.
  ErrorOr<bool> apply(std::chrono::steady_clock::duration limit = 20s, std::string running = "") {
    if (running.empty()) running = sha256Hex(oldBytes);
    return applyTo(Context(), service->baseURL(), exe, running, limit);
  }

  void expectOldExecutableUntouched() {
    EXPECT_EQ(readTestFile(exe), oldBytes);
    EXPECT_EQ(fileMode(exe), 0700u);
    expectNothingBesideTheExecutable();
  }
  // Besides the executable only the update lock: no download, finished or not.
  void expectNothingBesideTheExecutable(std::set<std::string> alsoThere = {}) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    names.erase("quorvane.lock");
    alsoThere.insert("quorvane");
    EXPECT_EQ(names, alsoThere) << "a download stayed behind";
  }

  TempDir tlsDir;
  std::optional<testing::ScopedEnv> trust;
  TempDir serviceDir;
  TempDir dir;
  std::unique_ptr<server::Service> service;
  const std::string exe = dir / "quorvane";
  const std::string oldBytes = "old executable\n";
  const std::string newBytes = std::string(200'000, 'n') + " new executable\n";  // several reads long
};

TEST_F(UpdateTest, NewerReleaseReplacesTheFileInOneStep) {
  publishNew();
  // Crashed earlier downloads (the name older versions used, and this one's) go; a
  // file that only looks alike stays.
  writeTestFile(exe + ".new", std::string(300'000, 'x'));
  writeTestFile(exe + ".new-Ab12Cd", "half a download");
  writeTestFile(exe + ".newer", "not a download");
  // A process running the old file keeps reading the old content: the file is replaced
  // by rename, never rewritten in place.
  auto running = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  UniqueFd runningFd(running);

  auto updated = apply();
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(readTestFile(exe), newBytes);
  EXPECT_EQ(fileMode(exe), 0755u);
  expectNothingBesideTheExecutable({"quorvane.newer"});
  char buf[64] = {};
  ASSERT_EQ(::pread(runningFd.get(), buf, sizeof buf, 0), std::ssize(oldBytes));
  EXPECT_EQ(std::string(buf), oldBytes);

  // Restarted into the new file, the program is current: the next check downloads
  // nothing.
  int gets = service->requestCount("GET");
  updated = apply(20s, sha256Hex(newBytes));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_FALSE(*updated);
  EXPECT_EQ(service->requestCount("GET"), gets + 1) << "only the manifest";

  // Another process still running the old code finds the new file in place and is told
  // to restart into it, downloading nothing.
  updated = apply();
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated) << "a process left running the old code after another updated the file";
  EXPECT_EQ(service->requestCount("GET"), gets + 2) << "only the manifest";
  EXPECT_EQ(readTestFile(exe), newBytes);
}

TEST_F(UpdateTest, OnlyAnHttpsServiceIsAsked) {
  publishNew();
  ASSERT_TRUE(service->baseURL().starts_with("https://")) << service->baseURL();
  const std::string port = std::to_string(service->port());
  for (const std::string& server : {"http://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port, "127.0.0.1:" + port,
                                    "https:/127.0.0.1:" + port, "ftp://127.0.0.1:" + port, std::string()}) {
    int gets = service->requestCount("GET");
    auto updated = applyTo(Context(), server, exe, sha256Hex(oldBytes), 20s);
    ASSERT_FALSE(updated.has_value()) << server;
    EXPECT_TRUE(updated.error().is(ErrNotHttps)) << updated.error().message();
    EXPECT_EQ(updated.error().message(), "the service address is not https; updates are off");
    EXPECT_EQ(service->requestCount("GET"), gets) << server << ": something was asked";
    expectOldExecutableUntouched();
  }
  // The letter case of the scheme does not matter.
  auto updated = applyTo(Context(), "HTTPS" + service->baseURL().substr(5), exe, sha256Hex(oldBytes), 20s);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated);
}

TEST_F(UpdateTest, RedirectsNeverLeaveHttps) {
  // The same releases on a plain-HTTP service, and the https one sending there.
  TempDir plainDir;
  server::Options options;
  options.dataDir = plainDir.path();
  auto plain = server::Service::Start(options);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  publishNew();
  const std::string manifest = manifestFor(architecture, sha256Hex(newBytes), std::ssize(newBytes), "quorvane");
  ASSERT_TRUE((*plain)->writeReleaseFile("latest.json", manifest).has_value());
  ASSERT_TRUE((*plain)->writeReleaseFile("quorvane", newBytes).has_value());
  for (std::string_view file : {"latest.json", "quorvane"}) {
    SCOPED_TRACE(file);
    service->clearFaults();
    service->injectFault(faultOn(file, [&](server::Fault& f) {
      f.status = 302;
      f.headers = {{"Location", (*plain)->baseURL() + std::string(downloads) + std::string(file)}};
    }));
    auto updated = apply();
    ASSERT_FALSE(updated.has_value()) << "followed a redirect to http";
    EXPECT_EQ((*plain)->requestCount("GET"), 0);
    expectOldExecutableUntouched();
  }
  // Redirects within https are followed.
  service->injectFault(faultOn("quorvane", [&](server::Fault& f) {
    f.status = 307;
    f.headers = {{"Location", service->baseURL() + std::string(downloads) + "quorvane"}};
  }));
  auto updated = apply();
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated);
}

TEST_F(UpdateTest, ReadsOnlyThisProcessorsEntry) {
  // The other processor's entry announces a different file; taking it would install a
  // program this machine cannot run.
  nlohmann::json manifest = {
      {std::string(otherArchitecture), {{"sha256", sha256Hex("foreign")}, {"size", 7}, {"path", "foreign"}}},
      {std::string(architecture), {{"sha256", sha256Hex(newBytes)}, {"size", newBytes.size()}, {"path", "mine"}}},
      {"notes", "members of any shape besides ours are ignored"}};
  publish(manifest.dump(), newBytes, "mine");
  ASSERT_TRUE(service->writeReleaseFile("foreign", "foreign").has_value());
  auto updated = apply();
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(readTestFile(exe), newBytes);
}

TEST_F(UpdateTest, NothingToDoLeavesTheFileAndDownloadsNothing) {
  struct Case {
    std::string name;
    std::string manifest;
  } cases[] = {
      {"no entry for this processor", manifestFor(otherArchitecture, sha256Hex(newBytes), 1, "quorvane")},
      {"entry is null", nlohmann::json{{std::string(architecture), nullptr}}.dump()},
      {"already current", manifestFor(architecture, sha256Hex(oldBytes), std::ssize(oldBytes), "quorvane")},
  };
  for (const auto& c : cases) {
    publish(c.manifest, newBytes);
    int gets = service->requestCount("GET");
    auto updated = apply();
    ASSERT_TRUE(updated.has_value()) << c.name << ": " << updated.error().message();
    EXPECT_FALSE(*updated) << c.name;
    EXPECT_EQ(service->requestCount("GET"), gets + 1) << c.name << ": only the manifest";
    expectOldExecutableUntouched();
  }
}

TEST_F(UpdateTest, EveryFailureLeavesTheOldExecutable) {
  const std::string sha = sha256Hex(newBytes);
  const int64_t size = std::ssize(newBytes);
  const std::string manifestAddress = service->baseURL() + std::string(downloads) + "latest.json";
  const std::string mismatch = "the download didn't match its hash";
  std::string upper = sha;
  std::ranges::transform(upper, upper.begin(), ::toupper);

  struct Case {
    std::string name;
    std::string manifest;
    std::string file;  // what is published at "quorvane"
    std::optional<server::Fault> fault;
    std::string message;  // exact, or a part of it when `partial`
    bool partial = false;
  } cases[] = {
      {"wrong hash", manifestFor(architecture, sha256Hex("other"), size, "quorvane"), newBytes, {}, mismatch},
      {"upper-case hash", manifestFor(architecture, upper, size, "quorvane"), newBytes, {}, mismatch},
      {"body one byte longer", manifestFor(architecture, sha, size, "quorvane"), newBytes + "!", {}, mismatch},
      {"body shorter", manifestFor(architecture, sha, size, "quorvane"), newBytes.substr(1), {}, mismatch},
      {"size 0", manifestFor(architecture, sha, 0, "quorvane"), newBytes, {}, mismatch},
      {"size negative", manifestFor(architecture, sha, -5, "quorvane"), newBytes, {}, mismatch},
      {"size missing",
       nlohmann::json{{std::string(architecture), {{"sha256", sha}, {"path", "quorvane"}}}}.dump(), newBytes, {},
       mismatch},
      {"download 304", manifestFor(architecture, sha, size, "quorvane"), newBytes,
       answerWith("quorvane", 304),
       "download answered 304"},
      {"download 206", manifestFor(architecture, sha, size, "quorvane"), newBytes,
       answerWith("quorvane", 206, newBytes),
       "download answered 206"},
      {"download missing", manifestFor(architecture, sha, size, "gone"), newBytes, {}, "download answered 404"},
      {"download broken off", manifestFor(architecture, sha, size, "quorvane"), newBytes,
       faultOn("quorvane", [](server::Fault& f) { f.cutAfter = 70'000; }), "", true},
      {"manifest answered 500", manifestFor(architecture, sha, size, "quorvane"), newBytes,
       answerWith("latest.json", 500),
       manifestAddress + " answered 500"},
      {"manifest not JSON", "<html>maintenance</html>", newBytes, {}, "reading " + manifestAddress, true},
      {"manifest cut short", manifestFor(architecture, sha, size, "quorvane").substr(0, 30), newBytes, {},
       "reading " + manifestAddress, true},
      {"manifest is a list", "[1, 2]", newBytes, {}, "release manifest: not a JSON object"},
      {"entry is a text", nlohmann::json{{std::string(architecture), "quorvane"}}.dump(), newBytes, {},
       "is not an object", true},
      {"size as text",
       nlohmann::json{{std::string(architecture), {{"sha256", sha}, {"size", "200016"}, {"path", "quorvane"}}}}.dump(),
       newBytes, {}, "size is not an integer", true},
      {"size as fraction", R"({")" + std::string(architecture) + R"(": {"sha256": ")" + sha + R"(", "size": 1e30}})",
       newBytes, {}, "size is not an integer", true},
      {"size beyond 64 bits",
       R"({")" + std::string(architecture) + R"(": {"sha256": ")" + sha + R"(", "size": 18446744073709551615}})",
       newBytes, {}, "size is out of range", true},
      {"hash as number",
       nlohmann::json{{std::string(architecture), {{"sha256", 12}, {"size", size}, {"path", "quorvane"}}}}.dump(),
       newBytes, {}, "sha256 is not a text", true},
      {"absurd manifest", "{\"pad\": \"" + std::string(maxManifestBytes, ' ') + "\"}", newBytes, {},
       "is larger than", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearFaults();
    publish(c.manifest, c.file);
    if (c.fault) service->injectFault(*c.fault);
    auto updated = apply();
    ASSERT_FALSE(updated.has_value()) << "installed anyway";
    if (c.partial) {
      EXPECT_THAT(updated.error().message(), HasSubstr(c.message));
    } else {
      EXPECT_EQ(updated.error().message(), c.message);
    }
    expectOldExecutableUntouched();
  }
}

TEST_F(UpdateTest, DeadlineCutsASlowManifestAndADownloadThatNeverEnds) {
  struct Case {
    std::string name;
    server::Fault fault;
  } cases[] = {
      // Stopping the service ends these waits, so they cost the test nothing.
      {"manifest never answers", faultOn("latest.json", [](server::Fault& f) { f.delay = 10min; })},
      {"download stalls", faultOn("quorvane", [](server::Fault& f) {
         f.stallAfter = 70'000;
         f.stall = 10min;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearFaults();
    publishNew();
    service->injectFault(c.fault);
    auto updated = apply(300ms);
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(updated.error().is(ErrDeadlineExceeded)) << updated.error().message();
    expectOldExecutableUntouched();
  }
}

TEST_F(UpdateTest, AnUpdateLockThatCannotBeTakenFailsBeforeDownloading) {
  publishNew();
  std::filesystem::create_directory(exe + ".lock");
  auto updated = apply();
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().message(), HasSubstr(exe + ".lock"));
  EXPECT_EQ(readTestFile(exe), oldBytes);
  EXPECT_EQ(service->requestCount("GET"), 1) << "only the manifest";
}

// The app and the daemon may check at the same moment. One downloads; the other waits
// for it, then finds the new file in place and reports it as installed, so that it too
// restarts into it. Neither writes over the other's download.
TEST_F(UpdateTest, TwoUpdatersAtOnceDownloadOnceAndBothGetTheNewFile) {
  publishNew();
  // The first download pauses half-way, so that the second check comes while it runs.
  service->injectFault(faultOn("quorvane", [](server::Fault& f) {
    f.stallAfter = 100'000;
    f.stall = 1s;
  }));
  ErrorOr<bool> first = fail(Error("not run")), second = fail(Error("not run"));
  std::jthread a([&] { first = apply(); });
  // Until the first holds the update lock.
  auto lockHeld = [&] {
    UniqueFd fd(::open((exe + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!lockHeld() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(lockHeld());
  std::jthread b([&] { second = apply(); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second) << "the waiting updater's program is outdated too";
  EXPECT_EQ(readTestFile(exe), newBytes);
  EXPECT_EQ(fileMode(exe), 0755u);
  EXPECT_EQ(service->requestCount("GET"), 3) << "two manifests and one download";
  expectNothingBesideTheExecutable();
}

TEST_F(UpdateTest, LinkToTheExecutableStaysALink) {
  publishNew();
  const std::string link = dir / "link";
  std::filesystem::create_symlink(exe, link);
  auto updated = applyTo(Context(), service->baseURL(), link, sha256Hex(oldBytes), 20s);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_TRUE(*updated);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
  EXPECT_EQ(readTestFile(exe), newBytes);
  expectNothingBesideTheExecutable({"link"});
}

// The real thing: a program downloads a newer copy of itself, replaces its own file and
// re-executes, coming back with the same arguments as the new file.
TEST_F(UpdateTest, ProgramReplacesItselfAndComesBackWithTheSameArguments) {
  const std::string program = dir / "bin/driver";
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(UPDATE_DRIVER, program);
  const std::string launcher = dir / "driver-link";  // started through a link, as a firmware menu may
  std::filesystem::create_symlink(program, launcher);

  const std::string oldProgram = readTestFile(program);
  const std::string newProgram = oldProgram + "\nappended so that the digest changes\n";
  publish(manifestFor(architecture, sha256Hex(newProgram), std::ssize(newProgram), "bin/quorvane-handheld"),
          newProgram, "bin/quorvane-handheld");

  auto ran = runProcess({launcher, service->baseURL(), "daemon", "with space", ""});
  const std::string args = "[" + service->baseURL() + "] [daemon] [with space] []";
  EXPECT_EQ(ran.out, "running " + sha256Hex(oldProgram) + " " + args + "\n" +
                         "file now " + sha256Hex(newProgram) + "\n" +
                         "updated; restarting\n" +
                         "running " + sha256Hex(newProgram) + " " + args + "\n" +
                         "current\n");
  EXPECT_EQ(ran.exitStatus, 0) << ran.err;
  EXPECT_EQ(readTestFile(program), newProgram);
  EXPECT_TRUE(std::filesystem::is_symlink(launcher));
  EXPECT_FALSE(fileExists(program + ".new"));
}

TEST(ExecutablePath, DropsTheMarkOfAReplacedFile) {
  TempDir dir;
  writeTestFile(dir / "odd (deleted)", "a file really named so");
  struct Case {
    std::string reported;
    std::string expected;
  } cases[] = {
      {dir / "quorvane (deleted)", dir / "quorvane"},
      {dir / "quorvane", dir / "quorvane"},
      {dir / "odd (deleted)", dir / "odd (deleted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutDeletedMark(c.reported), c.expected) << c.reported;
}

// The digest kept in a memo written by rememberedDigest, with `digest` in its place.
std::string memoWith(const std::string& memo, std::string_view digest) {
  std::string text = readTestFile(memo);
  return text.substr(0, text.rfind(' ') + 1) + std::string(digest) + "\n";
}

TEST(RememberedDigest, KeptForTheSameFileOnly) {
  TempDir dir;
  const std::string file = dir / "program";
  const std::string memo = dir / "program.sha256";
  writeTestFile(file, "first build");
  auto first = rememberedDigest(file, memo);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, sha256Hex("first build"));

  // A memo for this very file is believed: the file is not read again.
  const std::string planted(64, 'a');
  writeTestFile(memo, memoWith(memo, planted));
  EXPECT_EQ(rememberedDigest(file, memo).value_or(""), planted);

  // Written again in place, same size and modification time: the change time differs
  // once the kernel's clock has moved on, which is what is waited for.
  struct stat was {};
  ASSERT_EQ(::stat(file.c_str(), &was), 0);
  struct stat now = was;
  while (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec) {
    writeTestFile(file, "other build");
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
  }
  ASSERT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(rememberedDigest(file, memo).value_or(""), sha256Hex("other build"));

  // Another file renamed over the path, as a self-update leaves it.
  writeTestFile(dir / "next", "next build");
  ASSERT_EQ(::rename((dir / "next").c_str(), file.c_str()), 0);
  EXPECT_EQ(rememberedDigest(file, memo).value_or(""), sha256Hex("next build"));
  // ...and that digest is what the memo keeps now.
  writeTestFile(memo, memoWith(memo, planted));
  EXPECT_EQ(rememberedDigest(file, memo).value_or(""), planted);
}

TEST(RememberedDigest, ADamagedOrUnusableMemoOnlyCostsTheHashing) {
  TempDir dir;
  const std::string file = dir / "program";
  const std::string memo = dir / "program.sha256";
  writeTestFile(file, "the build");
  const std::string digest = sha256Hex("the build");
  ASSERT_TRUE(rememberedDigest(file, memo).has_value());
  const std::string good = readTestFile(memo);
  const std::string key = good.substr(0, good.rfind(' '));

  const std::string damaged[] = {
      "",
      "\n",
      good.substr(0, good.size() - 1),                   // no end of line
      good.substr(0, good.size() / 2),                   // cut short
      key + " " + std::string(63, 'a') + "\n",          // a digest too short
      key + " " + std::string(64, 'A') + "\n",          // not lower-case hexadecimal
      "9" + key + " " + std::string(64, 'a') + "\n",    // another file's
      key + " " + std::string(64, 'a') + "\nmore\n",   // more than the one line
      std::string(4096, 'x'),
  };
  for (const std::string& text : damaged) {
    writeTestFile(memo, text);
    EXPECT_EQ(rememberedDigest(file, memo).value_or(""), digest) << text;
    EXPECT_EQ(readTestFile(memo), good) << text;
  }

  // A memo that can be neither read nor written.
  EXPECT_EQ(rememberedDigest(file, dir / "missing/program.sha256").value_or(""), digest);
  EXPECT_FALSE(rememberedDigest(dir / "absent", memo).has_value());
}

// The hashing a caller hands over (the daemon's runs in a child process) is asked only
// when the memo does not know the file, and a failure of it keeps nothing.
TEST(RememberedDigest, TheGivenHashingRunsOnlyOnAMissAndAFailureKeepsNothing) {
  TempDir dir;
  const std::string file = dir / "program";
  const std::string memo = dir / "program.sha256";
  writeTestFile(file, "the build");
  int calls = 0;
  auto failing = [&](int, std::string_view) -> ErrorOr<std::string> {
    ++calls;
    return fail(Error("the child was ended by signal 9"));
  };
  auto refused = rememberedDigest(file, memo, failing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the child was ended by signal 9");
  EXPECT_FALSE(testing::fileExists(memo));

  auto counted = [&](int fd, std::string_view path) {
    ++calls;
    return sha256Fd(fd, path);
  };
  EXPECT_EQ(rememberedDigest(file, memo, counted).value_or(""), sha256Hex("the build"));
  EXPECT_EQ(rememberedDigest(file, memo, counted).value_or(""), sha256Hex("the build"));
  EXPECT_EQ(calls, 2);  // the failure, then the one miss
}

}  // namespace
}  // namespace quorvane::update
