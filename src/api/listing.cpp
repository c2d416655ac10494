// The listing is parsed by expat as it streams in. A listing of 100,000 saves is tens
// of megabytes of XML; held whole and parsed into a tree it would take a large share of
// a handheld's memory. Here the memory is the entries kept, each built the moment its
// <response> closes.
#include "api/listing.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "api/client.h"
#include "base/quote.h"
#include "base/text.h"

namespace quorvane::api {
namespace {

// How much of the answer expat is handed at a time.
constexpr std::size_t kChunk = 64 * 1024;

// The longest text of an element the listing keeps (an address, a tag, a date). A real
// one is a few hundred bytes; a longer one marks its entry as unusable instead of being
// held, so that a padded answer costs no more memory than a plain one.
constexpr std::size_t kMaxText = 16 * 1024;

// The most of the answer expat may hold while it waits for the end of one piece of
// markup (a tag, a comment): no listing needs more, and a hostile one with a piece of
// many megabytes would otherwise be held whole.
constexpr std::size_t kMaxPiece = 1024 * 1024;

ErrorOr<int64_t> parseContentLength(std::string_view text, std::string_view key) {
  std::string_view s = trimSpace(text);
  if (s.empty()) return 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes a leading "-" but not "+"; a second sign ("+-5") is still refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || (digits.size() < s.size() && digits.front() == '-')) {
    // Cleared again after quoting: an escape's last digits can join what follows into a key.
    return fail(Error(withoutKey(fmt::format("getcontentlength {} is not a decimal integer", quote(withoutKey(s, key))), key)));
  }
  return value;
}

// A name that a caller could not safely use as one path segment.
bool unusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos;
}

// What a listing keeps of the document's events: an entry for each <response>, built
// the moment it closes. An element event returns false to stop the parser (see
// failure()).
class ListingBuilder {
 public:
  ListingBuilder(std::string_view folder, std::string_view base, std::string_view key)
      : folder_(folder), base_(base), key_(key) {}

  bool sawRoot() const { return sawRoot_; }
  // Why an event returned false.
  const Error& failure() const { return *failure_; }
  Listing take() { return std::move(listing_); }

  bool startElement(std::string_view qualified) {
    std::string_view name = localName(qualified);
    Kind kind = kindOf(name);
    if (kind == Kind::Root) sawRoot_ = true;
    if (kind == Kind::Response) entry_.reset();
    if (stack_.size() > 0 && stack_.back() == Kind::ResourceType && name == "collection") entry_.collection = true;
    stack_.push_back(kind);
    if (kind == Kind::Href) capture(entry_.href);
    if (kind == Kind::Property) {
      Property& slot = name == "getcontentlength" ? entry_.length : name == "getetag" ? entry_.etag : entry_.modified;
      slot.present = true;
      capture(slot.text);
    }
    return true;
  }

  bool endElement() {
    if (capture_ != nullptr && stack_.size() == captureDepth_) capture_ = nullptr;
    Kind kind = stack_.back();
    stack_.pop_back();
    if (kind != Kind::Response) return true;
    auto finished = finishEntry();
    if (!finished) failure_ = finished.error();
    return finished.has_value();
  }

  // Only the element's own text counts: nothing while one of its children is open.
  void characters(std::string_view s) {
    if (capture_ == nullptr || stack_.size() != captureDepth_) return;
    if (capture_->size() + s.size() > kMaxText) {
      entry_.overlong = true;
      return;
    }
    capture_->append(s);
  }

  // Stops the listing with `err` from outside the events (the parser's own refusals).
  void refuse(Error err) {
    if (!failure_) failure_ = std::move(err);
  }
  bool failed() const { return failure_.has_value(); }

 private:
  // What an open element is, as far as the listing cares.
  enum class Kind : unsigned char { Root, Response, Href, Propstat, Prop, Property, ResourceType, Other };

  static std::string_view localName(std::string_view s) {
    auto colon = s.rfind(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
  }

  Kind kindOf(std::string_view name) const {
    if (stack_.empty()) return Kind::Root;
    switch (stack_.back()) {
      case Kind::Root: return name == "response" ? Kind::Response : Kind::Other;
      case Kind::Response:
        if (name == "href") return Kind::Href;
        if (name == "propstat") return Kind::Propstat;
        return Kind::Other;
      case Kind::Propstat: return name == "prop" ? Kind::Prop : Kind::Other;
      case Kind::Prop:
        if (name == "resourcetype") return Kind::ResourceType;
        if (name == "getcontentlength" || name == "getetag" || name == "getlastmodified") return Kind::Property;
        return Kind::Other;
      default: return Kind::Other;
    }
  }

  // The text of the element being opened now goes into `target`, replacing what an
  // earlier element of the same name put there.
  void capture(std::string& target) {
    target.clear();
    capture_ = &target;
    captureDepth_ = stack_.size();
  }

  Status finishEntry() {
    if (entry_.overlong) return {};
    int64_t size = 0;
    if (entry_.length.present) {
      auto parsed = parseContentLength(entry_.length.text, key_);
      if (!parsed) return fail(parsed.error());
      size = *parsed;
    }
    if (trimTrailingSlashes(entry_.href) == base_) return {};  // the folder itself
    const std::optional<std::string> decoded = percentDecode(entry_.href);
    if (!decoded) return {};
    std::string_view trimmed = trimTrailingSlashes(*decoded);
    auto slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    // Path is a key that callers also turn into local file names: keep it to one plain
    // segment below the listed folder.
    if (unusableName(name)) return {};
    std::string path;
    path.reserve(folder_.size() + 1 + name.size());
    path.append(folder_).append("/").append(name);
    if (entry_.collection) {
      listing_.folders.push_back(std::move(path));
      return {};
    }
    RemoteFile& file = listing_.files.emplace_back();
    file.Path = std::move(path);
    file.Size = size;
    if (entry_.etag.present) file.SHA256 = hashOfETag(entry_.etag.text);
    if (entry_.modified.present) file.LastModified = entry_.modified.text;
    return {};
  }

  // A property's text. Kept from entry to entry, so that its room is reused.
  struct Property {
    std::string text;
    bool present = false;
  };
  struct Entry {
    std::string href;
    Property length, etag, modified;
    bool collection = false;
    bool overlong = false;  // a text was longer than kMaxText: the entry is left out
    void reset() {
      href.clear();
      length.present = etag.present = modified.present = collection = overlong = false;
    }
  };

  std::string_view folder_;
  std::string_view base_;
  std::string_view key_;
  std::vector<Kind> stack_;
  Entry entry_;
  std::string* capture_ = nullptr;
  std::size_t captureDepth_ = 0;
  bool sawRoot_ = false;
  std::optional<Error> failure_;
  Listing listing_;
};

Error tooLarge(std::size_t maxBytes) { return errorf("the listing is larger than {} bytes", maxBytes); }

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Expat, which takes any well-formed XML (a document type aside), fed a piece of the
// answer at a time.
class ExpatListingReader {
 public:
  explicit ExpatListingReader(ListingBuilder& builder) : builder_(builder) {}

  // Reads the listing as the answer arrives.
  ErrorOr<Listing> read(Body& body, std::size_t maxBytes) {
    parser_.reset(XML_ParserCreate(nullptr));
    if (!parser_) return fail(Error("out of memory"));
    XML_Parser p = parser_.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &ExpatListingReader::onStart, &ExpatListingReader::onEnd);
    XML_SetCharacterDataHandler(p, &ExpatListingReader::onText);
    XML_SetStartDoctypeDeclHandler(p, &ExpatListingReader::onDoctype);
    // Everything else (white space around the root, comments) is an event too, so that
    // the position of the last event tells how much of one piece expat holds.
    XML_SetDefaultHandlerExpand(p, [](void*, const XML_Char*, int) {});

    std::size_t total = 0;
    for (;;) {
      void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
      if (buf == nullptr) return fail(Error("out of memory"));
      auto n = body.read(std::span<char>(static_cast<char*>(buf), kChunk));
      if (!n) return fail(n.error());
      total += *n;
      if (total > maxBytes) return fail(tooLarge(maxBytes));
      const bool last = *n == 0;
      if (XML_ParseBuffer(p, static_cast<int>(*n), last) != XML_STATUS_OK) return fail(parseError(last));
      if (last) break;
      // Expat holds what follows its last event until the piece it is in ends.
      const auto sinceLastEvent = total - static_cast<std::size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(p), 0));
      if (sinceLastEvent > kMaxPiece) return fail(errorf("the listing holds a piece of markup over {} bytes long", kMaxPiece));
    }
    return builder_.take();
  }

 private:
  Error parseError(bool atEnd) {
    if (builder_.failed()) return builder_.failure();
    XML_Error code = XML_GetErrorCode(parser_.get());
    if (atEnd && !builder_.sawRoot()) return Error("unexpected end of input");
    return errorf("XML error at line {} column {}: {}", XML_GetCurrentLineNumber(parser_.get()),
                  XML_GetCurrentColumnNumber(parser_.get()), XML_ErrorString(code));
  }

  void stopUnless(bool goOn) {
    if (!goOn) XML_StopParser(parser_.get(), XML_FALSE);
  }

  static void onStart(void* self, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<ExpatListingReader*>(self);
    r->stopUnless(r->builder_.startElement(name));
  }
  static void onEnd(void* self, const XML_Char*) {
    auto* r = static_cast<ExpatListingReader*>(self);
    r->stopUnless(r->builder_.endElement());
  }
  static void onText(void* self, const XML_Char* s, int len) {
    static_cast<ExpatListingReader*>(self)->builder_.characters(std::string_view(s, static_cast<std::size_t>(len)));
  }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<ExpatListingReader*>(self);
    r->builder_.refuse(Error("the listing declares a document type"));
    r->stopUnless(false);
  }

  ListingBuilder& builder_;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter> parser_;
};

}  // namespace

ErrorOr<Listing> readListing(Body& body, std::string_view folder, std::string_view base, std::size_t maxBytes,
                            std::string_view key) {
  ListingBuilder builder(folder, base, key);
  return ExpatListingReader(builder).read(body, maxBytes);
}

}  // namespace quorvane::api
