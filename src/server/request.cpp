#include "server/request.h"

#include "base/text.h"

namespace quorvane::server {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The post processor hands a value over in pieces of at most this many bytes.
constexpr std::size_t kFormBuffer = 4096;

std::optional<std::string> lookup(MHD_Connection* c, MHD_ValueKind kind, const char* name) {
  const char* v = MHD_lookup_connection_value(c, kind, name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The media type of a Content-Type value, without its parameters.
std::string_view mediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type;
}

MHD_Result collectField(void* cls, MHD_ValueKind, const char* key, const char* /*filename*/,
                        const char* /*contentType*/, const char* /*transferEncoding*/, const char* data, uint64_t off,
                        size_t size) {
  if (key == nullptr || *key == '\0') return MHD_YES;
  auto& fields = *static_cast<std::map<std::string, std::string>*>(cls);
  std::string& value = fields[key];
  if (off == 0) value.clear();  // a field named again starts over
  if (data != nullptr) value.append(data, size);
  return MHD_YES;
}

}  // namespace

std::optional<std::string> Request::header(const char* name) const {
  return lookup(connection, MHD_HEADER_KIND, name);
}

std::optional<std::string> Request::queryArgument(const char* name) const {
  return lookup(connection, MHD_GET_ARGUMENT_KIND, name);
}

std::optional<std::string> Request::cookie(const char* name) const {
  return lookup(connection, MHD_COOKIE_KIND, name);
}

std::optional<std::pair<std::string, std::string>> Request::basicAuth() const {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  std::optional<std::pair<std::string, std::string>> out;
  if (user != nullptr) out.emplace(user, password != nullptr ? password : "");
  if (user != nullptr) MHD_free(user);
  if (password != nullptr) MHD_free(password);
  return out;
}

std::map<std::string, std::string> Request::form() const {
  std::map<std::string, std::string> fields;
  if (bodyTooLarge || !equalFold(mediaType(header(MHD_HTTP_HEADER_CONTENT_TYPE).value_or("")), kFormType)) {
    return fields;
  }
  // The body is complete and small (kMaxSmallBody): it goes through in one call.
  MHD_PostProcessor* pp = MHD_create_post_processor(connection, kFormBuffer, &collectField, &fields);
  if (pp == nullptr) return fields;
  const bool read = MHD_post_process(pp, body.data(), body.size()) == MHD_YES;
  // Destroyed before the fields are read: the last field, which no "&" ends, may come
  // only then.
  MHD_destroy_post_processor(pp);
  if (!read) fields.clear();
  return fields;
}

}  // namespace quorvane::server
