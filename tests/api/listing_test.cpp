// Reading the store's listings: the fields of an entry, the forms servers write them
// in, hostile or padded answers, and answers read as they arrive.
#include "api/client.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client_fixture.h"
#include "api/listing.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "support/padded_body.h"
#include "support/test_support.h"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;
using server::Fault;

TEST_F(ClientTest, ListingShowsSubfoldersAndAMissingFolderIsEmpty) {
  ASSERT_TRUE(client.Upload(Context(), "gba/old/a.srm", "x"));
  ASSERT_TRUE(client.Upload(Context(), "gba/b.srm", ""));
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folders, std::vector<std::string>{"gba/old"});
  ASSERT_EQ(listing->files.size(), 1u);
  EXPECT_EQ(listing->files[0].Path, "gba/b.srm");
  EXPECT_EQ(listing->files[0].Size, 0);

  auto missing = client.List(Context(), "nes");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->files.empty());
  EXPECT_TRUE(missing->folders.empty());
}

// A listing padded to 60 MB, however it is padded, costs the reader no more memory than
// a plain one: white space and long texts it keeps no part of stream through, an entry
// whose address or tag alone runs to megabytes is left out, and a single piece of
// markup that long (which the parser would have to hold whole) fails the listing.
TEST(ReadListing, APaddedAnswerIsNeverHeld) {
  const std::string entry = "<d:response><d:href>/saves/gba/a.srm</d:href><d:propstat><d:prop><d:getetag>\"aa\""
                            "</d:getetag></d:prop></d:propstat></d:response>";
  const std::string last = "<d:response><d:href>/saves/gba/b.srm</d:href></d:response>";
  const std::string open = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
  const std::string close = "</d:multistatus>";
  constexpr std::size_t kPadding = 60u << 20;
  struct Case {
    const char* name;
    std::string head, padding, tail;
    std::vector<std::string> paths;  // empty: the listing fails
  } cases[] = {
      {"white space between entries", open + entry, " \n\t", last + close, {"gba/a.srm", "gba/b.srm"}},
      {"white space after the document", open + entry + last + close, "\n", "", {"gba/a.srm", "gba/b.srm"}},
      {"a long text no one reads", open + entry + "<d:response><d:href>/saves/gba/c.srm</d:href><d:junk>", "x",
       "</d:junk></d:response>" + last + close, {"gba/a.srm", "gba/c.srm", "gba/b.srm"}},
      {"an address of megabytes", open + entry + "<d:response><d:href>/saves/gba/", "c",
       ".srm</d:href></d:response>" + last + close, {"gba/a.srm", "gba/b.srm"}},
      {"a tag of megabytes", open + entry + "<d:response><d:href>/saves/gba/c.srm</d:href><d:propstat><d:prop>"
       "<d:getetag>", "e", "</d:getetag></d:prop></d:propstat></d:response>" + last + close,
       {"gba/a.srm", "gba/b.srm"}},
      {"a comment of megabytes", open + entry + "<!--", "-x", "-->" + last + close, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = testing::heapInUse();
    testing::PaddedBody body(c.head, c.padding, kPadding, c.tail);
    auto listing = readListing(body, "gba", "/saves/gba", kMaxListingBody, "key");
    if (c.paths.empty()) {
      ASSERT_FALSE(listing);
      EXPECT_THAT(listing.error().message(), ::testing::HasSubstr("piece of markup"));
    } else {
      ASSERT_TRUE(listing) << listing.error().message();
      std::vector<std::string> paths;
      for (const RemoteFile& f : listing->files) paths.push_back(f.Path);
      EXPECT_EQ(paths, c.paths);
    }
    EXPECT_LT(body.peak() - std::min(before, body.peak()), std::size_t{4} << 20);
  }
}

TEST_F(ClientTest, ListingReaderDetails) {
  const std::string etag = std::string(64, 'a');
  std::string xml = R"(<?xml version="1.0"?><multistatus xmlns="DAV:" xmlns:x="DAV:" xmlns:lp1="DAV:">)"
                    // the folder itself, with and without a trailing slash
                    "<response><href>/saves/gba/</href><propstat><prop><resourcetype><collection/></resourcetype>"
                    "</prop></propstat></response>"
                    "<x:response><x:href>/saves/gba</x:href></x:response>"
                    // prefixes mixed, two propstat blocks merged, later texts winning
                    "<x:response><x:href>/saves/gba/Star%20Quest%20(USA).srm</x:href>"
                    "<x:propstat><x:prop><lp1:getcontentlength>1</lp1:getcontentlength>"
                    "<x:getetag>\"old\"</x:getetag></x:prop></x:propstat>"
                    "<x:propstat><x:prop><lp1:getcontentlength> 32768\n</lp1:getcontentlength>"
                    "<x:getetag>&quot;" +
                    etag +
                    "&quot;</x:getetag><x:getlastmodified>Tue, 03 Jun 2025 18:04:11 GMT</x:getlastmodified>"
                    "<x:resourcetype/></x:prop></x:propstat></x:response>"
                    // a collection found in any block makes a folder
                    "<response><href>/saves/gba/old/</href><propstat><prop><getetag>x</getetag></prop></propstat>"
                    "<propstat><prop><resourcetype><x:collection/></resourcetype></prop></propstat></response>"
                    // deeper than asked: only the last segment counts
                    "<response><href>/saves/gba/sub/deep.srm</href></response>"
                    // undecodable: left out
                    "<response><href>/saves/gba/bad%zz.srm</href></response>"
                    "<response><href>/saves/gba/bad%4.srm</href></response>"
                    "</multistatus>";
  auto listing = listServed(xml);
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->folders, std::vector<std::string>{"gba/old"});
  ASSERT_EQ(listing->files.size(), 2u);
  const RemoteFile& star = listing->files[0];
  EXPECT_EQ(star.Path, "gba/Star Quest (USA).srm");
  EXPECT_EQ(star.Size, 32768);
  EXPECT_EQ(star.SHA256, etag);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(star.modified()), 1748973851);
  EXPECT_EQ(listing->files[1].Path, "gba/deep.srm");
  EXPECT_EQ(listing->files[1].Size, 0);
  EXPECT_EQ(listing->files[1].modified(), Time{});
}

TEST_F(ClientTest, EntityTagsLoseOnlyTheirOuterQuotes) {
  struct Case {
    std::string etag, want;
  } cases[] = {
      {"&quot;abc&quot;", "abc"},     {"W/&quot;abc&quot;", "W/\"abc"}, {"abc", "abc"},
      {"&quot;&quot;abc&quot;&quot;", "abc"}, {"&quot;a&quot;b&quot;", "a\"b"}, {" &quot;abc&quot; ", " \"abc\" "},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getetag>" + c.etag + "</d:getetag>")));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_EQ(listing->files[0].SHA256, c.want) << c.etag;
  }
}

TEST_F(ClientTest, DatesAsServersWriteThemAndNothingOutOfRange) {
  const int64_t when = 1748973851;  // Tue, 03 Jun 2025 18:04:11 UTC
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // none: the zero time
  } cases[] = {
      {"Tue, 03 Jun 2025 18:04:11 GMT", when},
      {"Tuesday, 03-Jun-25 18:04:11 GMT", when},
      {"Tue Jun  3 18:04:11 2025", when},
      {"Tue Jun 13 18:04:11 2025", when + 10 * 86400},
      // Also allowed, and sent by real servers.
      {"tue, 03 jun 2025 18:04:11 gmt", when},
      {"Tue Jun 03 18:04:11 2025", when},
      // A two-digit year is this century's, not the year 24.
      {"Mon, 03 Jun 24 18:04:11 GMT", 1717437851},
      // The edges of what the clock holds.
      {"Sat, 01 Jan 2262 00:00:00 GMT", 9214646400},
      {"Fri, 01 Jan 1678 00:00:00 GMT", -9214560000},
      // Beyond them: no date, never one wrapped around into the past.
      {"Sun, 12 Apr 2262 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Tue, 20 Sep 1677 00:00:00 GMT", std::nullopt},
      {"Tue, 03 Jun 1600 18:04:11 GMT", std::nullopt},
      // Not dates.
      {"2025-06-03T18:04:11Z", std::nullopt},
      {"Tue, 03 Jun 2025 25:04:11 GMT", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto listing = listServed(
        multistatus(fileEntry("/saves/gba/a.srm", "<d:getlastmodified>" + c.text + "</d:getlastmodified>")));
    ASSERT_TRUE(listing) << listing.error().message();
    ASSERT_EQ(listing->files.size(), 1u) << "an unreadable date still lists the file";
    Time got = listing->files[0].modified();
    if (!c.want) {
      EXPECT_EQ(got, Time{}) << quote(c.text);
    } else {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.time_since_epoch()).count(), *c.want)
          << quote(c.text);
    }
  }
}

TEST_F(ClientTest, ContentLengthIsTrimmedThenDecimal) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // none: the listing fails
  } cases[] = {
      {"42", 42}, {" 42\t\n", 42}, {"", 0}, {"   ", 0}, {"+7", 7}, {"-3", -3}, {"12abc", std::nullopt},
      {"0x10", std::nullopt}, {"4 2", std::nullopt}, {"99999999999999999999", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // A bad length anywhere fails the listing, even on an entry that would be skipped.
    auto listing = listServed(multistatus(fileEntry("/saves/gba/a.srm", "<d:getcontentlength>" + c.text +
                                                                            "</d:getcontentlength>") +
                                          fileEntry("/saves/gba/", "")));
    if (c.want) {
      ASSERT_TRUE(listing) << quote(c.text) << ": " << listing.error().message();
      ASSERT_EQ(listing->files.size(), 1u);
      EXPECT_EQ(listing->files[0].Size, *c.want) << quote(c.text);
    } else {
      ASSERT_FALSE(listing) << quote(c.text);
      EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
    }
  }
}

TEST_F(ClientTest, UnreadableListingsFail) {
  const std::string cases[] = {
      "",                                     // the reader meets the end at once
      "<multistatus><response>",              // cut short
      "<multistatus></response></multistatus>",
      "not xml at all",
      "\x01\x02\x03",
  };
  for (const auto& body : cases) {
    auto listing = listServed(body);
    ASSERT_FALSE(listing) << quote(body);
    EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
  }
  auto empty = listServed("");
  EXPECT_EQ(empty.error().message(), "reading the save list: unexpected end of input");

  // Well-formed without any response, whatever the root: two empty lists.
  for (std::string body : {"<anything/>", "<d:multistatus xmlns:d=\"DAV:\"><d:other/></d:multistatus>"}) {
    auto listing = listServed(body);
    ASSERT_TRUE(listing) << body << ": " << listing.error().message();
    EXPECT_TRUE(listing->files.empty());
    EXPECT_TRUE(listing->folders.empty());
  }
}

TEST_F(ClientTest, HostileListingsNeverEscapeTheFolder) {
  // Names that would climb or smuggle a separator: each ends up as one plain segment
  // below gba, or is left out.
  std::string xml = multistatus(
      fileEntry("/saves/gba/..", "") + fileEntry("/saves/gba/%2E%2E", "") + fileEntry("/saves/gba/.", "") +
      fileEntry("/saves/gba/a%00b.srm", "") + fileEntry("/saves/gba/%2F", "") + fileEntry("/", "") +
      fileEntry("", "") + fileEntry("/saves/gba/..%2F..%2Fetc%2Fpasswd", "") +
      fileEntry("/saves/gba/ok.srm", ""));
  auto listing = listServed(xml);
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> paths;
  for (const auto& f : listing->files) paths.push_back(f.Path);
  // "%2F" decodes to "/saves/gba//": its last segment is the folder's own name.
  EXPECT_EQ(paths, (std::vector<std::string>{"gba/gba", "gba/passwd", "gba/ok.srm"}));
  for (const auto& p : paths) {
    EXPECT_EQ(p.find("/", 4), std::string::npos) << p;
    EXPECT_EQ(p.find('\0'), std::string::npos);
  }
}

TEST_F(ClientTest, HostileListingsAreRefusedOrHarmless) {
  // Declared entities are never expanded.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
      multistatus(fileEntry("/saves/gba/&c;.srm", "<d:getetag>&c;</d:getetag>"));
  auto listing = listServed(laughs);
  if (listing) {
    for (const auto& f : listing->files) EXPECT_LT(f.SHA256.size(), 100u);
  } else {
    EXPECT_TRUE(listing.error().message().starts_with("reading the save list: "));
  }

  // External entities would read local files; they are not fetched.
  std::string external = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                          multistatus(fileEntry("/saves/gba/a.srm", "<d:getetag>&x;</d:getetag>"));
  listing = listServed(external);
  if (listing) {
    for (const auto& f : listing->files) EXPECT_EQ(f.SHA256.find("root:"), std::string::npos);
  }

  // Very deep nesting: no crash either way.
  std::string deep = "<multistatus><response>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "<href>/saves/gba/x.srm</href></response></multistatus>";
  listing = listServed(deep);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), 1u);

  // An answer beyond the listing cap is refused before it is parsed.
  std::string huge = "<multistatus>" + std::string(kMaxListingBody, ' ') + "</multistatus>";
  listing = listServed(huge);
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message().starts_with("reading the save list: ")) << listing.error().message();
}

TEST_F(ClientTest, ListingIsReadAsItArrives) {
  // Long enough to arrive in many reads and to make the reader pause the transfer, with
  // a stall half-way; every entry must come out whole, in order.
  constexpr int kEntries = 20000;
  std::string responses;
  for (int i = 0; i < kEntries; ++i) {
    responses += fileEntry(fmt::format("/saves/gba/Save%20{:05}%20%28USA%29.srm", i),
                           fmt::format("<d:getcontentlength>{}</d:getcontentlength>"
                                       "<d:getetag>&quot;{}&quot;</d:getetag>"
                                       "<d:getlastmodified>Tue, 03 Jun 2025 18:04:11 GMT</d:getlastmodified>",
                                       i, sha256Hex(std::to_string(i))));
  }
  const std::string xml = multistatus(responses);
  ASSERT_GT(xml.size(), 4u << 20);
  svc->injectFault(Fault{.method = "PROPFIND", .pathPrefix = "/saves/gba/", .status = 207, .body = xml,
                         .contentType = "application/xml", .stallAfter = xml.size() / 2, .stall = 200ms});
  auto listing = client.List(Context(), "gba");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->files.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; i += 997) {
    const RemoteFile& f = listing->files[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.Path, fmt::format("gba/Save {:05} (USA).srm", i));
    EXPECT_EQ(f.Size, i);
    EXPECT_EQ(f.SHA256, sha256Hex(std::to_string(i)));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(f.modified()), 1748973851);
  }
}

}  // namespace
}  // namespace quorvane::api
