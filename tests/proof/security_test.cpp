// What a hostile or careless world cannot make the program do, through the built
// executable: quote the device key (a service echoing it in every answer it can put
// text in), leave config.json readable by others, talk to a service whose
// certificate does not check out because of some environment variable, or write
// outside the saves folders and the data folder on a hostile service's word.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "support/services.h"
#include "base/files.h"
#include "base/sha256.h"
#include "support/test_support.h"

namespace quorvane::proof {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readTestFile;
using testing::writeTestFile;

server::Fault answer(std::string method, int status, std::string body, int after = 0) {
  server::Fault f;
  f.method = std::move(method);
  f.pathPrefix = "/saves/";
  f.status = status;
  f.body = std::move(body);
  f.after = after;
  return f;
}

class Hostile : public ::testing::Test {
 protected:
  explicit Hostile(testing::Tls tls = testing::Tls::Off, server::Options options = {})
      : service(tls, std::move(options)) {}

  void SetUp() override {
    writeTestFile(card() + "/Roms/GBA/Zelda.gba", "");
    writeTestFile(card() + "/Roms/SFC/Mario.sfc", "");
    writeTestFile(save("GBA/Zelda.srm"), "saved in game");
    writeConfig(service->baseURL());
  }
  std::string card() const { return root / "card"; }
  std::string data() const { return root / "data"; }
  std::string save(const std::string& rel) const { return card() + "/saves_RA/Roms/" + rel; }
  void writeConfig(const std::string& server) {
    writeTestFile(data() + "/config.json",
                  fmt::format(R"({{"server":"{}","token":"{}","deviceName":"Pocket"}})", server, service.key));
    ::chmod((data() + "/config.json").c_str(), 0600);
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& server) const {
    return {{"QUORVANE_DATA", data()},
            {"QUORVANE_SERVER", server},
            {"QUORVANE_FIRMWARE", "anbernic"},
            {"QUORVANE_CARDS", card()},
            {api::kExtraTrustVariable, service.caFile.empty() ? std::nullopt : std::optional(service.caFile)}};
  }
  testing::ProcessResult sync(std::map<std::string, std::optional<std::string>> extra = {}) {
    auto e = env(service->baseURL());
    for (auto& [k, v] : extra) e[k] = v;
    return testing::runProcess({QUORVANE_EXE, "sync"}, e);
  }
  std::string log() { return testing::fileExists(data() + "/quorvane.log") ? readTestFile(data() + "/quorvane.log") : ""; }

  // Every form of the key a service could echo: the key, the Basic credentials and
  // their Base64 forms.
  std::vector<std::string> keyForms() const {
    return {service.key, testing::base64(service.key), "quorvane:" + service.key,
            testing::base64("quorvane:" + service.key)};
  }
  void expectNoKey(const std::string& where, const std::string& text) {
    for (const std::string& form : keyForms()) EXPECT_THAT(text, Not(HasSubstr(form))) << where;
    EXPECT_TRUE(testing::noKeyIn(text, service.key)) << where << ": " << text;
  }
  // The key in every form a service may echo it in (escaped, in another case, without
  // its prefix), in one text.
  std::string echo() const {
    std::string text = "key " + service.key;
    for (const auto& [form, body] : testing::echoedKeyForms(service.key)) {
      if (body.size() < 1000) text += " | " + body;
    }
    return text;
  }

  // Starts the real `quorvane daemon` with this test's environment, its output going to
  // `output`, under the umask `mask` when one is given.
  pid_t startDaemon(const std::string& output, std::optional<mode_t> mask = std::nullopt) {
    std::vector<std::string> envStrings;
    for (char** v = environ; *v != nullptr; ++v) envStrings.emplace_back(*v);
    for (const auto& [k, v] : env(service->baseURL())) {
      if (v) envStrings.push_back(k + "=" + *v);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      if (mask) ::umask(*mask);
      std::vector<char*> envp;
      for (auto& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string exe = QUORVANE_EXE, cmd = "daemon";
      char* argv[] = {exe.data(), cmd.data(), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    return pid;
  }
  // Waits up to a minute for `ready`, then ends the daemon with SIGTERM and waits for it.
  static void stopDaemonOnce(pid_t pid, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  testing::LocalService service;
  testing::TempDir root;
};

TEST_F(Hostile, EchoedKeyNeverReachesTheLogOrTheOutputsOfSync) {
  // Each store request the pass makes answers with the key in every place a service
  // can put text: a failure body, a listing the reader cannot read, a redirect.
  struct Case {
    const char* what;
    server::Fault fault;
    bool quoted;  // the service's text reaches a message (with the key removed)
  };
  server::Fault redirect = answer("PUT", 301, echo());
  redirect.headers = {{"Location", "http://127.0.0.1:1/" + service.key + "?" + testing::base64("quorvane:" + service.key)}};
  std::vector<Case> cases{
      {"upload failure", answer("PUT", 500, echo()), true},
      {"listing failure", answer("PROPFIND", 503, echo()), true},
      {"unreadable listing", answer("PROPFIND", 207, "<multistatus><response>" + echo() + "</oops>"), false},
      {"download failure", answer("GET", 500, echo()), true},
      {"redirected upload", redirect, true},
  };
  // A copy on the service that the device downloads, so that a GET happens.
  auto other = api::New(service->baseURL(), service->issueKey("alice", "Other").value(), 10s);
  ASSERT_TRUE(other.Upload(Context(), "snes/Mario.srm", "from the other handheld"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service->clearFaults();
    service->injectFault(c.fault);
    writeTestFile(save("GBA/Zelda.srm"), std::string("changed for ") + c.what);
    ::unlink(save("SFC/Mario.srm").c_str());
    auto r = sync();
    if (c.quoted) {
      EXPECT_THAT(r.err, HasSubstr("[device key removed]"));
    }
    expectNoKey("stdout", r.out);
    expectNoKey("stderr", r.err);
    expectNoKey("log", log());
  }
}

TEST_F(Hostile, EchoedKeyNeverReachesTheDaemonsLog) {
  service->injectFault(answer("PUT", 500, echo()));
  const std::string out = root / "daemon.out";
  pid_t pid = startDaemon(out);
  // The daemon's first pass meets the echoing service and logs the failed save.
  stopDaemonOnce(pid, [&] { return log().find("Quorvane answered 500") != std::string::npos; });
  ASSERT_THAT(log(), HasSubstr("Quorvane answered 500: key [device key removed]"));
  EXPECT_THAT(log(), Not(HasSubstr("qv_")));
  expectNoKey("log", log());
  expectNoKey("daemon output", readTestFile(out));
}

TEST_F(Hostile, ConfigStaysPrivateWhateverTheUmaskAndWhenTheDaemonClearsTheKey) {
  // The daemon clears the key of a device turned off on the website: the file it
  // writes is the owner's alone, even under a umask that hides nothing.
  ASSERT_TRUE(service->setSwitches("alice", server::Switches{.turnedOff = true}));
  pid_t pid = startDaemon("/dev/null", 0);
  // The daemon says it was signed out, then clears the key: wait for both.
  stopDaemonOnce(pid, [&] {
    auto config = readFile(data() + "/config.json");
    return log().find("signed out on the website") != std::string::npos && config &&
           config->find(service.key) == std::string::npos;
  });
  ASSERT_THAT(log(), HasSubstr("signed out on the website"));
  EXPECT_THAT(readTestFile(data() + "/config.json"), Not(HasSubstr(service.key)));
  EXPECT_EQ(testing::fileMode(data() + "/config.json") & 0777, 0600u);
}

// The service listens on every loopback address, so a device can reach it under a
// name its certificate does not hold.
server::Options everyAddress() {
  server::Options o;
  o.listen = "0.0.0.0:0";
  return o;
}

class HostileTls : public Hostile {
 protected:
  HostileTls() : Hostile(testing::Tls::On, everyAddress()) {}
};

TEST_F(HostileTls, NoVariableTurnsCertificateChecksOff) {
  // Variables other programs and libraries read to check less, or to trust anything.
  const std::map<std::string, std::optional<std::string>> lax{
      {"CURL_CA_BUNDLE", ""},           {"CURL_SSL_NO_VERIFY", "1"},    {"CURLOPT_SSL_VERIFYPEER", "0"},
      {"SSL_NO_VERIFY", "1"},           {"GIT_SSL_NO_VERIFY", "1"},     {"NODE_TLS_REJECT_UNAUTHORIZED", "0"},
      {"PYTHONHTTPSVERIFY", "0"},       {"QUORVANE_INSECURE", "1"},     {"QUORVANE_TLS_VERIFY", "0"},
      {"QUORVANE_SKIP_VERIFY", "1"},    {"QUORVANE_EXTRA_CA", "/dev/null"}, {"SSL_CERT_FILE", "/dev/null"},
      {"SSL_CERT_DIR", "/nonexistent"}, {"OPENSSL_CONF", "/dev/null"},
  };
  const std::string port = std::to_string(service->port());
  struct Case {
    const char* what;
    std::string server;
    bool trustTheAuthority;
  };
  const std::vector<Case> cases{
      {"an authority nobody trusts", "https://127.0.0.1:" + port, false},
      {"a trusted authority, another host's name", "https://127.0.0.2:" + port, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.server);
    auto e = env(c.server);
    for (const auto& [k, v] : lax) e[k] = v;
    e[api::kExtraTrustVariable] = c.trustTheAuthority ? std::optional(service.caFile) : std::nullopt;
    const int before = service->requestCount("PROPFIND");
    auto r = testing::runProcess({QUORVANE_EXE, "sync"}, e);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(service->requestCount("PROPFIND"), before) << "a request went through";
  }
  // The same device, with the authority trusted and the name right, does sync: the
  // refusals above were the certificate checks and nothing else.
  writeConfig("https://127.0.0.1:" + port);
  auto e = env("https://127.0.0.1:" + port);
  auto ok = testing::runProcess({QUORVANE_EXE, "sync"}, e);
  EXPECT_EQ(ok.exitStatus, 0) << ok.err;
}

// Everything below `dir`, with a digest of each file: what a run changed.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto entries = listDir(dir);
  if (!entries) return out;
  for (const DirEntry& e : *entries) {
    std::string path = dir + "/" + e.name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[path + "/"] = "";
      out.merge(treeOf(path));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      out[path] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      out[path] = sha256File(path).value_or("?");
    }
  }
  return out;
}

TEST_F(Hostile, ServiceNamesCannotMakeItWriteOutsideTheSavesAndDataFolders) {
  // Beside the card, files a hostile name would love to reach, and a save on the card
  // that is a link to one of them.
  writeTestFile(root / "outside/evil.srm", "untouched");
  writeTestFile(root / "outside/Zelda.state", "untouched");
  writeTestFile(root / "card/Roms/GBA/evil.gba", "");
  ASSERT_EQ(::symlink((root / "outside/Zelda.state").c_str(), save("GBA/Zelda.state").c_str()), 0);
  const std::string content = "served by a hostile service";
  const std::string etag = sha256Hex(content);
  std::string xml = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (const char* href : {
           "/saves/gba/..%2F..%2F..%2Foutside%2Fevil.srm", "/saves/gba/%2E%2E%2F%2E%2E%2Fevil.srm",
           "/saves/gba/..", "/saves/gba/%2e%2e", "/saves/gba/.", "/saves/gba/evil.srm%00.png",
           "/saves/gba/evil%0A.srm", "/saves/gba/evil.srm.quorvane", "/saves/gba/.evil.srm", "/saves/gba/evil.srm.tmp",
           "/saves/../../outside/evil.srm", "http://elsewhere/outside/Zelda.state", "/saves/gba/Zelda.state",
           "/saves/gba/evil\\..\\..\\outside.srm", "/saves/gba/%2Fetc%2Fevil.srm", "/saves/gba/Zelda.srm/"}) {
    xml += fmt::format(
        "<D:response><D:href>{}</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>{}"
        "</D:getcontentlength><D:getetag>\"{}\"</D:getetag></D:prop></D:propstat></D:response>",
        href, content.size(), etag);
  }
  xml += "</D:multistatus>";
  for (int i = 0; i < 4; ++i) {
    server::Fault listing = answer("PROPFIND", 207, xml);
    listing.pathPrefix = "/saves/gba/";
    listing.contentType = "application/xml";
    service->injectFault(listing);
  }
  for (int i = 0; i < 64; ++i) service->injectFault(answer("GET", 200, content));

  auto before = treeOf(root.path());
  for (int pass = 0; pass < 2; ++pass) {
    auto r = sync();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::cerr << r.out;
  }
  auto after = treeOf(root.path());
  const std::string saves = card() + "/saves_RA/", dataDir = data() + "/";
  for (const auto& [path, digest] : after) {
    auto was = before.find(path);
    if (was != before.end() && was->second == digest) continue;
    EXPECT_TRUE(path.starts_with(saves) || path.starts_with(dataDir)) << "written: " << path;
  }
  for (const auto& [path, digest] : before) {
    EXPECT_TRUE(after.contains(path) || path.starts_with(saves) || path.starts_with(dataDir)) << "removed: " << path;
  }
  // The names that do map to a save of a game here were written, inside the card.
  EXPECT_EQ(readTestFile(save("GBA/evil.srm")), content);
  EXPECT_EQ(readTestFile(root / "outside/evil.srm"), "untouched");
  EXPECT_EQ(readTestFile(root / "outside/Zelda.state"), "untouched");
}

}  // namespace
}  // namespace quorvane::proof
