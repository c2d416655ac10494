/*
 * Cleans text to well-formed UTF-8 first and escapes it for markup last.
 */
#include "server/html.h"

#include "base/text.h"
#include "server/web.h"

namespace quorvane::server {

Html Html::text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    auto rune = decodeUtf8(text);
    if (rune) {
      clean.append(text.substr(0, rune->len));
      text.remove_prefix(rune->len);
    } else {
      clean += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next valid rune.
      text.remove_prefix(1);
    }
  }
  return Html(markupEscape(clean));
}

}  // namespace quorvane::server
