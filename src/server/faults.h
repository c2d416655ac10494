// Fault injection for tests: answers replaced by a status, delayed, or with a body
// that stalls or breaks. Waiting is done by suspending the connection and resuming it
// later, so a delayed answer never holds one of the service's few threads.
#pragma once

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/server.h"
#include "server/web.h"

namespace quorvane::server {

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
