// escapePath: only the kept bytes and "/" stay as they are, everything else becomes
// %XX, and decoding gives the path back.
#include <cctype>
#include <cstring>

#include "api/client.h"
#include "base/text.h"
#include "fuzz.h"

// Decodes the escaped text by hand, checking its form on the way, so that the final comparison
// does not lean on another decoder of the project.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  std::string_view path = fuzz::asText(data, size);
  std::string escaped = escapePath(path);
  std::string decoded;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 is a cut escape,
      // while "%41" has size 3 and passes.
      if (i + 2 >= escaped.size()) fuzz::violated("a cut escape", escaped);
      auto hex = [&](char h) { return std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : h - 'A' + 10; };
      // isxdigit also accepts a to f, hence the islower tests: "%2F" passes and "%2f" does not.
      // hex relies on this, as it handles only 0-9 and A-F.
      if (!std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) || std::islower(static_cast<unsigned char>(escaped[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(escaped[i + 2])) || std::islower(static_cast<unsigned char>(escaped[i + 2]))) {
        fuzz::violated("an escape that is not two upper-case hex digits", escaped);
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      decoded.push_back(static_cast<char>(hex(escaped[i + 1]) * 16 + hex(escaped[i + 2])));
      i += 2;
    } else if (std::isalnum(c) || std::strchr("-_.~$&+:=@/", c) != nullptr) {
      decoded.push_back(static_cast<char>(c));
    } else {
      fuzz::violated("a byte left unescaped", escaped);
    }
  }
  if (decoded != path) fuzz::violated("escaping is not reversible", escaped);
  return 0;
}
