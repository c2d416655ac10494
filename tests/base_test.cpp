/*
 * Checks the base layer: errors as values, contexts, text helpers, files, child processes,
 * SHA-256, the log and the folder watch. Many tests run a table of inputs and expected results
 * through one function; others act out steps on real files, threads or processes, where the order
 * of the steps is part of the check. Failures come back as values, so the tests look at
 * has_value(), at the error's identity or errno, or at part of its message. Tests that touch the
 * disk work in a TempDir of their own. The log test also swaps standard error and the log file,
 * which belong to the whole process.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/child.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/tree_watch.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// One shared value for the tests to wrap and find again: is() compares identity, so a second Error
// with this text would not do.
const Error ErrFixed("a fixed error");

// A payload type of the test's own, which shows that an Error can carry a type the error code
// knows nothing of.
struct HttpStatus {
  int code;
};

TEST(Error, IsFindsFixedValueThroughAnyDepthOfWrapping) {
  // Each wrap puts its text and ": " before the message of the error inside, so the outermost text
  // comes first.
  Error wrapped = wrap("outer", wrap("middle", wrap("inner", ErrFixed)));
  EXPECT_EQ(wrapped.message(), "outer: middle: inner: a fixed error");
  EXPECT_TRUE(wrapped.is(ErrFixed));
  // Same message, other identity: not the fixed value.
  EXPECT_FALSE(Error("a fixed error").is(ErrFixed));
  // The fixed value has no cause to search, so it does not match an error that merely contains it.
  EXPECT_FALSE(ErrFixed.is(wrapped));
  ASSERT_TRUE(wrapped.cause().has_value());
  // Only the outermost layer is taken off; the two below it still show in the message.
  EXPECT_EQ(wrapped.cause()->message(), "middle: inner: a fixed error");
  EXPECT_FALSE(ErrFixed.cause().has_value());
}

TEST(Error, TypedPayloadIsReachableThroughWrapping) {
  Error typed = Error::typed(HttpStatus{503}, "answered 503");
  Error wrapped = wrap("listing", typed);
  // The lookup goes by type through the layers and gives null when none carries it. The ASSERT
  // stops the test before the next line would read through a null pointer.
  ASSERT_NE(wrapped.as<HttpStatus>(), nullptr);
  EXPECT_EQ(wrapped.as<HttpStatus>()->code, 503);
  EXPECT_EQ(wrapped.as<SysErrno>(), nullptr);
  // A typed error has an identity as well, so is() finds it below a wrapper just as it finds a
  // fixed value.
  EXPECT_TRUE(wrapped.is(typed));
}

TEST(Error, SysErrorCarriesErrno) {
  // The message joins the call, the path and the system's text for the number. The number itself
  // is kept too, so callers can test for ENOENT without comparing texts.
  Error e = wrap("reading", sysError("open", "/x", ENOENT));
  EXPECT_EQ(e.message(), "reading: open /x: No such file or directory");
  EXPECT_TRUE(hasErrno(e, ENOENT));
  EXPECT_FALSE(hasErrno(e, EACCES));
}

TEST(Context, DefaultNeverEnds) {
  Context ctx;
  EXPECT_FALSE(ctx.done());
  // An empty result means that the whole time went by; an error would say what cut the sleep
  // short.
  EXPECT_FALSE(ctx.sleepFor(1ms).has_value());
}

TEST(Context, CanEndOnlyWithAStopSourceOrADeadline) {
  std::stop_source source;
  EXPECT_FALSE(Context().canEnd());
  // A default stop_token belongs to no stop source, so no stop can ever be requested through it,
  // and it counts the same as none.
  EXPECT_FALSE(Context(std::stop_token()).canEnd());
  EXPECT_TRUE(Context(source.get_token()).canEnd());
  EXPECT_TRUE(Context().withTimeout(1h).canEnd());
}

TEST(Context, CancellationEndsSleepEarly) {
  std::stop_source source;
  Context ctx(source.get_token());
  // The lambda uses source by reference from another thread. Destruction runs in reverse order, so
  // the jthread is joined before source goes away, also when an ASSERT returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = ctx.sleepFor(30s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(ErrCanceled));
  EXPECT_EQ(err->message(), "context canceled");
  // Checks that the sleep was really cut short. 10 s leaves ample room over the 20 ms delay on a
  // loaded machine, yet a sleep that ran its 30 s would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Context, DeadlineExpiresAndOnlyShortens) {
  Context ctx = Context().withTimeout(10ms);
  Context later = ctx.withTimeout(1h);
  // A derived context can only end sooner: 1 h from now is later than the 10 ms already set, so
  // the deadline stays exactly the same.
  EXPECT_EQ(ctx.deadline(), later.deadline());
  auto err = later.sleepFor(1h);
  ASSERT_TRUE(err.has_value());
  // The sleep of 1 h ends at the inherited 10 ms, and with another error than a cancellation, so
  // callers can tell the two apart.
  EXPECT_TRUE(err->is(ErrDeadlineExceeded));
  EXPECT_EQ(err->message(), "context deadline exceeded");
}

TEST(Quote, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Sync", "\"Sync\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Text, LowerAndFoldHandleNonAscii) {
  // Written as two literals because "\x89c" would be read as one hex escape, too large for a char.
  EXPECT_EQ(toLower("ZELDA \xc3\x89" "clair"), "zelda \xc3\xa9" "clair");
  // A byte that is not UTF-8 passes through as it is, so lowering a file name loses nothing.
  EXPECT_EQ(toLower("keep\xff"), "keep\xff");
  EXPECT_TRUE(equalFold("Zelda", "zELDA"));
  EXPECT_TRUE(equalFold("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(equalFold("Zelda", "Zeld"));
  // Were invalid bytes replaced before comparing, both would become the same character and two
  // different names would count as equal.
  EXPECT_FALSE(equalFold("a\xff", "a\xfe"));
}

TEST(Text, PercentDecodeTakesOnlyWholeEscapes) {
  struct Case {
    std::string in;
    // No value means the input was refused as a whole: "ab%4" does not give back the "ab" it
    // starts with.
    std::optional<std::string> out, form;  // form: with "+" as a space
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%2f%2F%41%00", std::string("//A\0", 4), std::string("//A\0", 4)},
      {"%25zz", "%zz", "%zz"},
      {"save 1%2B2+x.srm", "save 1+2+x.srm", "save 1+2 x.srm"},
      {"++%2b", "+++", "  +"},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
    // In this mode only a literal "+" becomes a space. An escaped one stays a plus, so "++%2b"
    // gives two spaces and "+".
    EXPECT_EQ(percentDecode(c.in, true), c.form) << c.in;
  }
}

// Names that JSON cannot hold go as marked UTF-8 and come back as the same bytes.
TEST(Text, Utf8TextKeepsUtf8AndMarksTheRest) {
  using namespace std::string_literals;
  // For "50%\xff" the text is a NUL mark, then "50", then "%25" for the percent sign and "%FF" for
  // the bad byte. The percent sign must be escaped there, since decoding a marked text reads each
  // "%" as the start of an escape. Without a mark nothing is decoded, so "100%.srm" keeps its
  // sign.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"gba/Zelda (USA).srm", "gba/Zelda (USA).srm"},
      {"snes/\xc3\xa9t\xc3\xa9 100%.srm", "snes/\xc3\xa9t\xc3\xa9 100%.srm"},
      {"line\nbreak\0inside"s, "line\nbreak\0inside"s},
      {"", ""},
      {"snes/\xe9t\xe9.srm", "\0snes/%E9t%E9.srm"s},
      {"50%\xff", "\0" "50%25%FF"s},
      {"\xc3", "\0%C3"s},
      {"\0starts with a NUL"s, "\0\0starts with a NUL"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8Text(c.bytes), c.text) << c.bytes;
    // Holds for each row, also for those whose bytes are not UTF-8: that is what lets JSON carry
    // the text.
    EXPECT_TRUE(validUtf8(utf8Text(c.bytes))) << c.bytes;
    // The way back must give the same bytes, or the name would point at another file.
    EXPECT_EQ(textBytes(utf8Text(c.bytes)), c.bytes) << c.bytes;
  }
  // A marked text this program did not write, with a stray "%", is taken as it stands.
  EXPECT_EQ(textBytes("\0" "50%"s), "50%");
}

TEST(Text, HexDigitValueTakesBothCasesAndNothingElse) {
  // Digits and lower-case letters have their value as their index: '7' is at 7 and 'f' at 15.
  // Upper-case letters are looked up apart and get 10 added, so 'C' at 2 gives 12.
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  for (int c = 0; c < 256; ++c) {
    // Goes through every byte. With a signed char the upper half is negative, and such values must
    // give -1 like other characters that are not digits.
    const char ch = static_cast<char>(c);
    int want = -1;
    if (auto at = digits.find(ch); at != std::string::npos) want = static_cast<int>(at);
    if (auto at = upper.find(ch); at != std::string::npos) want = 10 + static_cast<int>(at);
    EXPECT_EQ(hexDigitValue(ch), want) << c;
  }
}

TEST(Text, Trimming) {
  EXPECT_EQ(trimTrailingSlashes("https://q.example//"), "https://q.example");
  // The function does not treat a lone root specially, so a caller that passes "/" gets an empty
  // string.
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("/a/b"), "/a/b");
  EXPECT_EQ(trimSpace(" \t\r\n\f\v 42 x\n"), "42 x");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII white space only
}

// A listing is hashed in the pieces the network hands over, and compared with a hash of
// the whole answer; a view is hashed field by field.
TEST(Files, ReadPiecesHandsOverEveryByteUpToTheLimit) {
  TempDir dir;
  std::string content(100000, '\0');
  // 31 is odd, so the bytes run through all 256 values before they repeat. A lost or doubled byte
  // puts the rest out of step and the comparison fails.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  testing::writeTestFile(dir / "f", content);
  // The limits cover no piece at all, a single byte, exactly one buffer, a stop inside a buffer
  // (70001 is 17 full buffers and 369 bytes) and a limit past the end, where the end of the file
  // stops the read.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{70001}, SIZE_MAX}) {
    // Opened afresh for each limit, so every round starts at the first byte.
    auto fd = openFile(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    char buf[4096];
    std::string got;
    bool pieceTooLarge = false;
    auto read = readPieces(fd->get(), buf, limit, "f", [&](std::string_view piece) {
      // Remembered in a flag over all pieces, so one bad piece among many is enough to fail the
      // check after the read.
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
  // On Linux a folder opens for reading, but read() on it fails. That gives a real read error
  // after a good open, and the name passed in must show up in it.
  auto read = readPieces(folder->get(), buf, SIZE_MAX, "the folder", [](std::string_view) {});
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message(), ::testing::HasSubstr("the folder"));
}

TEST(Files, CleanPath) {
  // The path is worked out from its text alone; these paths need not exist. A ".." takes back the
  // part before it, is dropped at the root ("/../x" gives "/x") and is kept where a relative path
  // has nothing left to take back ("a/../.." gives ".."). An empty result is written ".".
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
  // The link leads to a folder but must be listed as a plain entry, so a walk that enters only
  // folders does not leave the tree through it.
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Byte order puts "B" (0x42) before "b" (0x62), and the name that starts with 0xc3 last.
  // Compared as signed chars that name would come first.
  EXPECT_THAT(names, ::testing::ElementsAre("B", "b", "link", "sub/", "\xc3\xa9"));
  // A missing folder is an error, not an empty listing, so callers can tell the two apart.
  EXPECT_FALSE(listDir(dir / "missing").has_value());
}

TEST(Files, ReplaceFileSwapsContentAndCleansUpOnFailure) {
  TempDir dir;
  std::string target = dir / "f";
  // The first call finds no target and creates it; the second has to replace an existing one.
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "one", 0600).has_value());
  ASSERT_TRUE(replaceFile(target, target + ".tmp", "two", 0600).has_value());
  EXPECT_EQ(testing::readTestFile(target), "two");
  EXPECT_EQ(testing::fileMode(target), 0600u);
  // After success the temporary name is gone.
  EXPECT_FALSE(testing::fileExists(target + ".tmp"));
  // A temporary file that cannot be created fails before the target is touched.
  auto bad = replaceFile(target, dir / "missing/f.tmp", "three", 0600);
  ASSERT_FALSE(bad.has_value());
  // The folder "missing" does not exist, so creating the temporary file gives ENOENT, still
  // readable from the returned error.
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
  // A second way to the same card, through a link at the root itself, which is allowed, unlike the
  // link below the root made just before.
  ASSERT_EQ(::symlink((dir / "card").c_str(), (dir / "mount").c_str()), 0);
  // The rows run in order on one tree. The rows that meet the link or the file ask for creation,
  // to show that even then nothing is made past them. Only the last row may add folders, and the
  // checks after the loop look for them.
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
    // Names the row in each failure message, since the checks below are the same lines for all
    // rows.
    SCOPED_TRACE(c.root + " " + c.below);
    auto folder = openFolderBelow(c.root, c.below, c.create);
    if (c.failure == nullptr) {
      ASSERT_TRUE(folder.has_value()) << folder.error().message();
    } else {
      ASSERT_FALSE(folder.has_value());
      // The message names the path as far as the part that stopped it: for "saves/linked/new" that
      // is "saves/linked".
      EXPECT_THAT(folder.error().message(), ::testing::HasSubstr(c.failure));
    }
  }
  EXPECT_TRUE(isDirectory(dir / "card/saves/new/deeper"));
  // This is where "saves/linked/new" would have ended up had the link been followed.
  EXPECT_FALSE(testing::fileExists(dir / "outside/new"));

  // A file made in a folder so opened is put in place there, even once the folder's
  // path leads elsewhere.
  auto gba = openFolderBelow(dir / "card", "saves/gba", false);
  ASSERT_TRUE(gba.has_value());
  // The new file is made through the open folder's descriptor, under a temporary name; it gets its
  // final name only at commit.
  auto pending = PendingFile::CreateIn(gba->get(), dir / "card/saves/gba", "y.srm.quorvane", 0644);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_TRUE(pending->append("new").has_value());
  // Between writing and commit the folder moves and a link to "outside" takes over its old path.
  // The descriptor still stands for the folder that was opened, so the file must end up in
  // "moved"; going by the path again would put it in "outside".
  ASSERT_EQ(::rename((dir / "card/saves/gba").c_str(), (dir / "card/saves/moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "card/saves/gba").c_str()), 0);
  ASSERT_TRUE(pending->commit("y.srm", ReplaceOptions{}).has_value());
  EXPECT_EQ(testing::readTestFile(dir / "card/saves/moved/y.srm"), "new");
  EXPECT_FALSE(testing::fileExists(dir / "outside/y.srm"));
}

TEST(Child, HandsBackTheAnswerOrSaysHowTheChildEnded) {
  // An answer larger than a pipe holds: the parent reads while the child writes.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(runInChild([&] { return big; }).value(), big);
  // An empty answer is still an answer and must not be taken for a child that died without one.
  EXPECT_EQ(runInChild([] { return std::string(); }).value(), "");

  struct Case {
    const char* name;
    std::function<std::string()> work;
    const char* said;
  };
  // Both children end before they return, so the parent gets no answer and must report the end
  // itself. SIGKILL, which is 9 on Linux, cannot be caught, and _exit(3) leaves at once. The
  // strings returned after them only give the lambdas their return type.
  const Case cases[] = {
      {"killed", [] { ::raise(SIGKILL); return std::string("never"); }, "signal 9"},
      {"exited", [] { ::_exit(3); return std::string("never"); }, "status 3"},
  };
  for (const Case& c : cases) {
    auto got = runInChild(c.work);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.said)) << c.name;
  }
  // Nothing the child did is left in this process.
  int inParent = 0;
  // The lambda captures by reference, but it runs in the child's copy of the memory, so the
  // parent's variable keeps its 0. Results can come back only as the returned string.
  ASSERT_TRUE(runInChild([&] { inParent = 1; return std::string(); }).has_value());
  EXPECT_EQ(inParent, 0);

  // Work that may fail: a value (whatever its first byte) or the error's message.
  EXPECT_EQ(tryInChild([]() -> ErrorOr<std::string> { return "!not an error"; }).value(), "!not an error");
  // Success with nothing to say stays a value, apart from failure.
  EXPECT_EQ(tryInChild([]() -> ErrorOr<std::string> { return ""; }).value(), "");
  auto failed = tryInChild([]() -> ErrorOr<std::string> { return fail(Error("the disk is gone")); });
  ASSERT_FALSE(failed.has_value());
  // The message comes back exactly, with nothing added about the child: the work failed, but the
  // child itself ended as it should.
  EXPECT_EQ(failed.error().message(), "the disk is gone");
  // Here the child dies before it can send a value or an error, so the caller learns of the
  // signal, as with runInChild.
  auto killed = tryInChild([]() -> ErrorOr<std::string> { ::raise(SIGKILL); return "never"; });
  ASSERT_FALSE(killed.has_value());
  EXPECT_THAT(killed.error().message(), ::testing::HasSubstr("signal 9"));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  std::string big(300 * 1024, 'q');  // more than one read buffer
  testing::writeTestFile(dir / "big", big);
  // 307200 bytes are read from the file in pieces, and the digest must equal that of the same
  // bytes hashed from memory.
  EXPECT_EQ(sha256File(dir / "big").value(), sha256Hex(big));
  // A file that cannot be opened gives an error, not the digest of no bytes.
  EXPECT_FALSE(sha256File(dir / "missing").has_value());
}

// The digest reads no OpenSSL configuration file, also in a process where nothing else
// touched OpenSSL first: this one activates only the null provider, which has no
// digests, and would leave no SHA-256 at all.
TEST(Sha256, NoConfigurationFileIsRead) {
  TempDir dir;
  testing::writeTestFile(dir / "openssl.cnf",
                         "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nnull = null\n[null]\nactivate = 1\n");
  // Must be set before the fresh process starts, because OpenSSL looks at the variable when it
  // first sets itself up.
  testing::ScopedEnv conf("OPENSSL_CONF", dir / "openssl.cnf");
  // A fresh process (this test binary run again for this test), whose first OpenSSL
  // call is the digest's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The comparison is made inside the child, since its memory is gone afterwards; only the exit
  // status comes back, 0 for the right digest and 1 for a wrong one.
  EXPECT_EXIT(::_exit(sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(Log, LinesHaveTheDatePrefixAndNeverInterleave) {
  TempDir dir;
  // With O_APPEND each write goes to the end of the file as it is at that moment.
  auto fd = openFile(dir / "log", O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_TRUE(fd.has_value());
  // Keep standard error quiet for the flood, and restore it afterwards.
  int savedErr = ::dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);
  // The move hands the descriptor over to the log, so this test must not use fd again.
  attachLogFile(std::move(*fd));
  constexpr int threads = 8, perThread = 500;
  {
    // The inner block ends the vector's life and with it joins the threads. Without that, the
    // closing line could land among the writers' lines and the file could be read too early.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        // Each writer has its own letter and length: writer 1 writes 237 times 'b', writer 2 274
        // times 'c'. A line put together from two writers, or cut short, then fails the comparison
        // below.
        std::string filler(200 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < perThread; ++i) logf("writer {} line {} {}", t, i, filler);
      });
    }
  }
  logLine("ends with newline\n");
  // An empty descriptor takes the file's place before the file is read and standard error is
  // restored.
  attachLogFile(UniqueFd());
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(devnull);

  auto lines = testing::splitLines(testing::readTestFile(dir / "log"));
  // 8 writers with 500 lines each and one closing line make 4001. The closing message brings its
  // own newline, which must not be doubled into an empty line.
  ASSERT_EQ(lines.size(), threads * perThread + 1u);
  std::vector<int> counts(threads);
  // Stops before the last line, which is the closing one and has no writer number.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} writer [0-7] line .*"));
    // Skips the 20 characters of "YYYY/MM/DD HH:MM:SS " that the pattern above has just confirmed,
    // so the words read next are the message's own.
    std::istringstream rest(line.substr(20));
    std::string word, lineWord, filler;
    int t = -1, n = -1;
    rest >> word >> t >> lineWord >> n >> filler;
    // An ASSERT, not an EXPECT, because t is used as an index into counts right below.
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(filler, std::string(200 + t * 37, static_cast<char>('a' + t))) << line;
    ++counts[t];
  }
  // The total alone would not show a line lost from one writer and doubled for another.
  for (int c : counts) EXPECT_EQ(c, perThread);
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" ends with newline"));
}

TEST(Log, AMessageIsAlwaysOneLine) {
  // A save's name or a service's answer can hold line breaks: they must not forge lines.
  const std::string line = formatLogLine("sync: errors [gba/a\nb.srm: bad\r\n2026/01/01 00:00:00 forged\x01]\n");
  // The line feed, the carriage return and the control byte inside the message turn into visible
  // text, so the forged date stays in the middle of the line. The newline at the very end is kept
  // as the line's end.
  EXPECT_THAT(line, ::testing::EndsWith(" sync: errors [gba/a\\nb.srm: bad\\r\\n2026/01/01 00:00:00 forged\\x01]\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Here the message has no newline and gets one. A tab and valid UTF-8 are left alone, since
  // neither can start a new line.
  EXPECT_THAT(formatLogLine("tab\tand \xc3\xa9 stay"), ::testing::EndsWith(" tab\tand \xc3\xa9 stay\n"));
}

TEST(TreeWatch, SeesChangesBelowItsRootsAndNothingElse) {
  TempDir dir;
  const std::string card = dir / "card", saves = card + "/saves_RA/Roms";
  testing::writeTestFile(saves + "/GBA/Zelda.srm", "v1");
  testing::writeTestFile(dir / "elsewhere/x", "");
  const std::string later = dir / "later/saves_RA/Roms";  // a card mounted after start
  // One root exists and the other does not. Opening has to accept both and notice the second when
  // it appears.
  auto watch = TreeWatch::Open({saves, later});
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  // Asks the watch once. The error text is read only if the check fails, and an error then counts
  // as no change, so the remaining steps still run and report.
  auto changedNow = [&] {
    auto c = watch->changed();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(false);
  };
  // Setting up the watch, with files already there, must not itself count as a change.
  EXPECT_FALSE(changedNow());

  // The steps form one story on one tree, so they cannot be reordered: "SFC" is made, written in
  // and then replaced by a file, and the card is deleted before it returns. An ASSERT inside a
  // step leaves only that step's lambda, and the loop goes on.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool changed;
  } steps[] = {
      {"reading a save", [&] { (void)testing::readTestFile(saves + "/GBA/Zelda.srm"); }, false},
      {"a file outside the roots", [&] { testing::writeTestFile(dir / "elsewhere/x", "y"); }, false},
      {"rewriting a save", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v2"); }, true},
      {"only its time", [&] { testing::setModTime(saves + "/GBA/Zelda.srm", 1'000'000'000); }, true},
      {"a new folder", [&] { ASSERT_EQ(::mkdir((saves + "/SFC").c_str(), 0755), 0); }, true},
      {"a save in the new folder", [&] { testing::writeTestFile(saves + "/SFC/Mario.srm", "m"); }, true},
      {"a folder tree moved in", [&] {
         testing::writeTestFile(dir / "tree/Deep/er/a.srm", "");
         // The rename tells the kernel's watcher only of "Tree" itself; "Deep" and "er" arrive
         // without events of their own. They must be looked for at this moment, or the next step,
         // a write three folders down, would go unseen.
         ASSERT_EQ(::rename((dir / "tree").c_str(), (saves + "/Tree").c_str()), 0);
       }, true},
      {"a save deep in the moved tree", [&] { testing::writeTestFile(saves + "/Tree/Deep/er/a.srm", "a"); }, true},
      {"the later card appears", [&] { ASSERT_TRUE(makeDirs(later + "/GB", 0755).has_value()); }, true},
      {"a save on the later card", [&] { testing::writeTestFile(later + "/GB/Tetris.srm", "t"); }, true},
      {"a folder replaced by a file", [&] {
         ASSERT_EQ(::system(("rm -rf '" + saves + "/SFC'").c_str()), 0);
         // A file now has the name of a folder that was watched, so the watch must cope with a
         // known path that can no longer be opened as a folder.
         testing::writeTestFile(saves + "/SFC", "a file now");
       }, true},
      {"the first card removed", [&] { ASSERT_EQ(::system(("rm -rf '" + card + "'").c_str()), 0); }, true},
      {"it comes back", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v3"); }, true},
      {"a save on it again", [&] { testing::writeTestFile(saves + "/GBA/Zelda.srm", "v4"); }, true},
      {"quiet", [] {}, false},
  };
  for (const Step& step : steps) {
    step.act();
    // Asked right after the step with no wait, so the change must be seen at the first call.
    EXPECT_EQ(changedNow(), step.changed) << step.name;
    // Several events from one step, such as a creation, a write and a close, count as one change;
    // none may be left over to be reported later.
    EXPECT_FALSE(changedNow()) << step.name << ": seen once only";
  }
}

TEST(TreeWatch, ThousandsOfNestedFoldersAreWatchedOnlyAsDeepAsSavesAre) {
  TempDir dir;
  // An ASSERT inside the helper would only leave the helper, so this wrapper stops the test if the
  // folders could not be made.
  ASSERT_NO_FATAL_FAILURE(testing::makeNestedFolders(dir / "saves", 3000, "deep"));
  auto watch = TreeWatch::Open({dir / "saves"});
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  // One watch for each of the 3000 levels would use up the system's limited supply; the depth
  // limit must keep the number small.
  EXPECT_LE(watch->folders(), 40u);
  // Three folders down is well within the watched depth, so the limit must not hide this file.
  testing::writeTestFile(dir / "saves/d/d/d/near", "");
  EXPECT_TRUE(watch->changed().value());
}

TEST(TreeWatch, DroppedEventsCountAsAChangeAndTheWatchGoesOn) {
  TempDir dir;
  testing::writeTestFile(dir / "saves/a", "");
  auto watch = TreeWatch::Open({dir / "saves"});
  ASSERT_TRUE(watch.has_value());
  // More events than the kernel queues (16,384 by default): a creation and a close each.
  int limit = 16384;
  // The limit can differ between machines, so the real one is read where possible, and the number
  // of files below follows it.
  if (auto text = readFile("/proc/sys/fs/inotify/max_queued_events")) limit = std::stoi(*text);
  // The loop includes its upper bound: for 16384 that is 8192 + 17 = 8209 files. At two events
  // each this makes 16418, enough to overflow the queue.
  for (int i = 0; i <= limit / 2 + 16; ++i) testing::writeTestFile(dir / ("saves/f" + std::to_string(i)), "");
  // Made once the queue is full: the kernel drops the event that would tell of it.
  ASSERT_EQ(::mkdir((dir / "saves/late").c_str(), 0755), 0);
  auto overflowed = watch->changed();
  ASSERT_TRUE(overflowed.has_value()) << overflowed.error().message();
  // What was lost cannot be known, so lost events have to count as a change, not as silence.
  EXPECT_TRUE(*overflowed);
  // One call must deal with the whole overflow; a second one finds nothing more.
  EXPECT_FALSE(watch->changed().value());
  testing::writeTestFile(dir / "saves/late/b", "");  // watched all the same
  // The new folder's own event was dropped, so this write is seen only if the folders were looked
  // through again after the overflow.
  EXPECT_TRUE(watch->changed().value());
}

}  // namespace
}  // namespace quorvane
