// Quoting of texts for messages ("unknown command %q").
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// `text` in double quotes. Double quotes and backslashes get a backslash; control
// characters become \a \b \f \n \r \t \v or \xNN; bytes that are not valid UTF-8
// become \xNN; non-printable code points become \uNNNN or \UNNNNNNNN. Printable
// characters, non-ASCII ones included, stay as they are.
std::string quote(std::string_view text);

}  // namespace quorvane
