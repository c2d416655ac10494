// A quick reader of XML in the plain form that services write their listings in:
// UTF-8, an optional declaration, elements with ASCII names and attributes, character
// data with the five predefined and numeric character references. Everything else a
// well-formed document may hold (comments, CDATA sections, processing instructions, a
// document type, another encoding, a byte order mark, non-ASCII names, references in
// attribute values; a token longer than 16 KiB may be too) and everything that is not
// well formed makes it decline, and the caller reads the document again with the
// general parser.
//
// The contract, checked by differential fuzzing against the general parser: whatever
// this reader does not decline, the general parser accepts too and reports as the
// same events (start and end of each element with its name as written, and the same
// character data once the pieces of one run are joined).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::api {

// What a document says, as the reader meets it. Each call returns false to stop.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // An element opens; `name` as written, prefix included.
  virtual bool startElement(std::string_view name) = 0;
  // The innermost open element closes.
  virtual bool endElement() = 0;
  // Character data inside the innermost open element, references replaced and line
  // ends made "\n" as XML requires; a run may come in several pieces.
  virtual bool characters(std::string_view text) = 0;
};

class PlainXmlReader {
 public:
  enum class Verdict {
    More,      // give it the next bytes
    Done,      // the document ended well formed
    Declined,  // not the plain form, or not well formed: read it with the general parser
    Stopped,   // an event asked to stop
  };

  explicit PlainXmlReader(XmlEvents& events);

  // Room for the next bytes of the document (at least 48 KiB): write some of it, then
  // hand over how many with take().
  std::span<char> space();

  // The next `n` bytes were written at the start of space(); 0 means the document has
  // ended. Never More after 0.
  Verdict take(std::size_t n);

 private:
  enum class Step { Taken, Incomplete, Declined, Stopped };
  enum class Where { Start, Prolog, Inside, Epilog };

  Step next();
  Step declaration(const char* p, const char* end);
  Step startTag(const char* p, const char* end);
  Step endTag(const char* p, const char* end);
  Step closeElement();
  Step text(const char* p, const char* end);
  bool decodeText(std::string_view raw);
  void consumeTo(const char* p) { begin_ = static_cast<std::size_t>(p - buf_.get()); }

  XmlEvents& events_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // the first byte not yet read as a token
  std::size_t end_ = 0;    // the end of the bytes handed over
  bool atEnd_ = false;
  Where where_ = Where::Start;
  // The names of the open elements, one after another, and where each ends in it.
  std::string openNames_;
  std::vector<std::size_t> openEnds_;
  std::string decoded_;
};

}  // namespace quorvane::api
