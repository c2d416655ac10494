// Markup for the server's pages, escaped by default. Markup enters a page only as a
// literal of this program's source: htmlf's format string (checked when compiling, so
// it cannot come from a request), Html::literal, or Html made from those. Everything
// else (names, paths, messages) enters as text: an argument of htmlf or Html::text,
// which escape it. Forgetting to escape a name is then impossible, not just a bug.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvane::server {

class Html {
 public:
  Html() = default;

  // Markup written in this program's source, taken as it is.
  template <std::size_t N>
  static Html literal(const char (&markup)[N]) {
    return Html(std::string(markup, N - 1));
  }
  // Text of any origin: &, <, >, " and ' escaped, and every byte that is not part of
  // UTF-8 shown as U+FFFD, so that a page is always well-formed UTF-8.
  static Html text(std::string_view text);

  Html& operator+=(const Html& more) {
    markup_ += more.markup_;
    return *this;
  }
  template <std::size_t N>
  Html& operator+=(const char (&markup)[N]) {
    return *this += literal(markup);
  }

  const std::string& str() const { return markup_; }

 private:
  template <typename... Args>
  friend Html htmlf(fmt::format_string<Args...> markup, Args&&... args);
  explicit Html(std::string markup) : markup_(std::move(markup)) {}

  std::string markup_;
};

namespace html_detail {

// An argument of htmlf as it goes into the page: Html as it is, text escaped, numbers
// as they are; any other type does not compile (a char or a bool says nothing clear).
inline std::string_view piece(const Html& markup) { return markup.str(); }
inline std::string piece(std::string_view text) { return Html::text(text).str(); }
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
T piece(T number) {
  return number;
}

}  // namespace html_detail

// `markup` with each {} replaced by its argument as above.
template <typename... Args>
Html htmlf(fmt::format_string<Args...> markup, Args&&... args) {
  auto pieces = std::make_tuple(html_detail::piece(args)...);
  return std::apply([&](const auto&... p) { return Html(fmt::vformat(markup, fmt::make_format_args(p...))); }, pieces);
}

}  // namespace quorvane::server

// Lets htmlf check its format string against Html arguments when compiling.
template <>
struct fmt::formatter<quorvane::server::Html> : fmt::formatter<std::string_view> {
  auto format(const quorvane::server::Html& markup, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(markup.str(), ctx);
  }
};
