// The pairing answers: whatever a service answers to the start and to the poll of a
// pairing (status chosen by the first byte, the rest as the body), the client gives a
// pairing, a claim or an error, and never quotes the device key in it. The answers
// come from a small server on loopback, so the client reads them as it would from the
// network.
#include <microhttpd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "api/client.h"
#include "fuzz.h"

namespace {

constexpr std::string_view kKey = "fuzzkey0123456789";

std::mutex mu;
std::string body;
unsigned status = 200;

MHD_Result answer(void*, MHD_Connection* c, const char*, const char*, const char*, const char*, size_t* uploadSize,
                  void** state) {
  if (*state == nullptr) {  // the headers: wait for the request body
    static int marker;
    *state = &marker;
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  std::string copy;
  unsigned code;
  {
    std::lock_guard lock(mu);
    copy = body;
    code = status;
  }
  MHD_Response* r = MHD_create_response_from_buffer(copy.size(), copy.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", "application/json");
  MHD_Result ok = MHD_queue_response(c, code, r);
  MHD_destroy_response(r);
  return ok;
}

const quorvane::api::Client& client() {
  static const quorvane::api::Client c = [] {
    MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &answer,
                                     nullptr, MHD_OPTION_SOCK_ADDR, nullptr, MHD_OPTION_END);
    if (d == nullptr) std::abort();
    const union MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    // The daemon lives as long as the process.
    return quorvane::api::New("http://127.0.0.1:" + std::to_string(info->port), kKey, std::chrono::seconds(10));
  }();
  return c;
}

void checkError(const quorvane::Error& err) {
  if (err.message().find(kKey) != std::string::npos) quorvane::fuzz::violated("key in error", err.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  static const unsigned statuses[] = {200, 200, 200, 201, 404, 500, 418, 204};
  const api::Client& c = client();
  {
    std::lock_guard lock(mu);
    status = size == 0 ? 200 : statuses[data[0] % 8];
    body.assign(size == 0 ? "" : fuzz::asText(data + 1, size - 1));
  }
  if (auto p = c.StartPairing(Context()); !p) checkError(p.error());
  auto claimed = c.PollPairing(Context(), "poll-token");
  if (!claimed) checkError(claimed.error());
  return 0;
}
