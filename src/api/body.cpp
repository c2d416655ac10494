#include <algorithm>

#include "api/http.h"

namespace quorvane::api {

ErrorOr<std::string> readAtMost(Body& body, std::size_t limit, std::size_t expected) {
  std::string out;
  // Room for what is expected at once: a large body is then never copied as it grows,
  // nor held twice while it is.
  out.reserve(std::min(expected, limit));
  char buf[64 * 1024];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    auto n = body.read(std::span<char>(buf, want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace quorvane::api
