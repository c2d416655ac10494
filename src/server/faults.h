// Fault injection for tests: answers replaced by a status, delayed, or with a body
// that stalls or breaks. Waiting is done by suspending the connection and resuming it
// later, so a delayed answer never holds one of the service's few threads.
//
// Built into quorvane_server_testing only, which the tests link: the server that ships
// (quorvane_server, quorvane-server) has none of it, so nothing a request or an option
// says can reach it there.
#pragma once

#ifndef QUORVANE_SERVER_FAULTS
#error "fault injection is part of quorvane_server_testing only"
#endif

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/web.h"

namespace quorvane::server {

// One injected fault. It applies to requests whose method matches (empty: any) and
// whose raw path (before decoding, without the query) starts with pathPrefix; the
// first `after` of them pass untouched, the next one takes the fault, then it is gone.
struct Fault {
  std::string method{};
  std::string pathPrefix{};
  int after = 0;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  int status = 0;                      // answer this status with `body` instead (0: answer normally)
  std::string body{};
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the status answer
  std::optional<std::size_t> cutAfter{};    // break the connection after this many body bytes
  std::optional<std::size_t> stallAfter{};  // after this many body bytes, wait `stall`
  std::chrono::milliseconds stall{0};
  // Carry the request out (an upload is stored), then close the connection without an
  // answer: the client sees a failure for something that happened, as when an answer
  // is lost on the way or comes after the client stopped waiting.
  bool dropAnswer = false;
  // Carry the request out and answer as ever, but without an ETag header: a store that
  // says nothing of the content it keeps.
  bool withoutETag = false;
};

// The faults waiting for their request, first injected first matched.
class FaultQueue {
 public:
  void add(Fault fault);
  void clear();
  // The fault that the request just arrived takes, if any (see Fault for the rules).
  std::optional<Fault> take(const std::string& method, const std::string& rawPath);

 private:
  std::mutex mu_;
  std::deque<Fault> faults_;
};

// Resumes suspended connections when their time has come.
class Resumer {
 public:
  Resumer();
  ~Resumer();
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;

  // Suspends `connection` (from its request or body callback) and resumes it after
  // `wait`. False, with nothing suspended, once stop() has run.
  bool suspendFor(MHD_Connection* connection, std::chrono::milliseconds wait);

  // Resumes every suspended connection now and suspends none from then on, so that the
  // server can stop (it must have no suspended connection left).
  void stop();
  bool stopping() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, MHD_Connection*> due_;
  bool stopping_ = false;
  std::thread thread_;
};

// A response for `answer` whose body follows the fault's shape: it stalls after
// `stallAfter` bytes for `stall` (the connection suspended meanwhile) and breaks the
// connection after `cutAfter` bytes. Null when the response cannot be made.
MHD_Response* shapedResponse(Answer& answer, const Fault& fault, Resumer& resumer, MHD_Connection* connection);

}  // namespace quorvane::server
