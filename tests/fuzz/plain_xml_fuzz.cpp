// The plain reader against expat on the same bytes, fed in pieces of varying size: a
// document the plain reader does not decline must be one expat accepts, with the same
// elements and the same character data, and the listing read from it must be the one
// the general listing reader gives (entries or error alike).
#include <expat.h>

#include <memory>
#include <optional>
#include <string>

#include "api/listing.h"
#include "api/plain_xml.h"
#include "fuzz.h"
#include "support/pieces_body.h"

namespace {

using quorvane::api::PlainXmlReader;
using quorvane::testing::PiecesBody;

// Events written one after another; the pieces of one run of text joined.
class Transcript {
 public:
  void start(std::string_view name) {
    flushText();
    out_.append("<").append(name).append(">");
  }
  void end() {
    flushText();
    out_.append("</>");
  }
  void text(std::string_view s) { text_.append(s); }
  std::string take() {
    flushText();
    return std::move(out_);
  }

 private:
  void flushText() {
    if (text_.empty()) return;
    out_.append("[").append(std::to_string(text_.size())).append(":").append(text_).append("]");
    text_.clear();
  }
  std::string out_, text_;
};

class Recorder final : public quorvane::api::XmlEvents {
 public:
  Transcript transcript;
  bool startElement(std::string_view name) override {
    transcript.start(name);
    return true;
  }
  bool endElement() override {
    transcript.end();
    return true;
  }
  bool characters(std::string_view text) override {
    transcript.text(text);
    return true;
  }
};

// Expat's account of `doc`, or none when it refuses it (a document type included).
std::optional<std::string> expatTranscript(std::string_view doc) {
  struct Parser {
    Transcript transcript;
    bool doctype = false;
  } state;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                                  XML_ParserFree);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(
      parser.get(), [](void* s, const XML_Char* name, const XML_Char**) { static_cast<Parser*>(s)->transcript.start(name); },
      [](void* s, const XML_Char*) { static_cast<Parser*>(s)->transcript.end(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* s, const XML_Char* text, int len) {
    static_cast<Parser*>(s)->transcript.text(std::string_view(text, static_cast<std::size_t>(len)));
  });
  XML_SetStartDoctypeDeclHandler(parser.get(), [](void* s, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Parser*>(s)->doctype = true;
  });
  if (XML_Parse(parser.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK || state.doctype) {
    return std::nullopt;
  }
  return state.transcript.take();
}

// The plain reader's account of `doc` given `piece` bytes at a time, or none when it
// declines.
std::optional<std::string> plainTranscript(std::string_view doc, std::size_t piece) {
  Recorder recorder;
  PlainXmlReader reader(recorder);
  PiecesBody body(doc, piece);
  for (;;) {
    const std::size_t n = *body.read(reader.space());
    switch (reader.take(n)) {
      case PlainXmlReader::Verdict::More:
        if (n == 0) quorvane::fuzz::violated("more asked for after the end");
        break;
      case PlainXmlReader::Verdict::Done: return recorder.transcript.take();
      case PlainXmlReader::Verdict::Declined: return std::nullopt;
      case PlainXmlReader::Verdict::Stopped: quorvane::fuzz::violated("stopped though no event asked to");
    }
  }
}

std::string describe(const quorvane::Result<quorvane::api::Listing>& listing) {
  if (!listing) return "error: " + listing.error().message();
  std::string out;
  for (const auto& f : listing->files) {
    out += fmt::format("file {} {} {} {}\n", f.Path, f.Size, f.SHA256, f.Modified.time_since_epoch().count());
  }
  for (const auto& d : listing->folders) out += "folder " + d + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 97;  // 1 byte up to a few KiB at a time
  const std::string_view doc = fuzz::asText(data + 1, size - 1);

  const auto plain = plainTranscript(doc, piece);
  if (plain) {
    const auto general = expatTranscript(doc);
    if (!general) fuzz::violated("the plain reader took what expat refuses", *plain);
    if (*general != *plain) fuzz::violated("the plain reader read otherwise than expat", *plain + "\n---\n" + *general);
  }

  constexpr std::string_view key = "fuzzkey0123456789";
  PiecesBody plainBody(doc, piece);
  auto quick = api::readPlainListing(plainBody, "gba", "/saves/gba", 1 << 20, key);
  // It may stop at a bad entry before the point where the plain reader declines.
  const bool declined = !quick && quick.error().is(api::ErrNotPlainListing);
  if (plain && declined) fuzz::violated("the plain listing declined what the plain reader took", *plain);
  if (declined) return 0;
  PiecesBody generalBody(doc, piece);
  auto general = api::readListing(generalBody, "gba", "/saves/gba", 1 << 20, key);
  if (describe(quick) != describe(general)) {
    fuzz::violated("the plain listing differs from the general one", describe(quick) + "\n---\n" + describe(general));
  }
  return 0;
}
