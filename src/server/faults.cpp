/*
 * Chooses the injected fault for a request and makes response bodies that stall or break partway.
 * FaultQueue hands a fault to the request it matches; shapedResponse then wraps the answer in a
 * ShapedBody, which libmicrohttpd reads through readShaped. A stall suspends the connection
 * through Resumer, whose thread resumes it when its time comes. After stop(), suspendFor refuses
 * and readShaped ends bodies with an error, so that none is left suspended at shutdown.
 */
#include "server/faults.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quorvane::server {

void FaultQueue::add(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FaultQueue::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<Fault> FaultQueue::take(const std::string& method, const std::string& rawPath) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!rawPath.starts_with(it->pathPrefix)) continue;
    // A matching fault that is still counting uses up the request, and later faults are not looked
    // at. With `after` at 2, two requests get nothing and the third takes the fault.
    if (it->after > 0) {
      --it->after;
      return std::nullopt;
    }
    Fault f = std::move(*it);
    faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The thread starts running at once, so thread_ must stay the last member: the mutex, the
// condition variable and the map have to exist before it.
Resumer::Resumer() : thread_([this] { run(); }) {}

Resumer::~Resumer() {
  // Without this the thread would never leave its loop and join would not return.
  stop();
  thread_.join();
}

bool Resumer::suspendFor(MHD_Connection* connection, std::chrono::milliseconds wait) {
  // Under the lock, so that stop() never misses a connection suspended meanwhile.
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  MHD_suspend_connection(connection);
  due_.emplace(std::chrono::steady_clock::now() + wait, connection);
  // The new entry may be due before the one the thread is waiting for.
  cv_.notify_all();
  return true;
}

void Resumer::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [when, connection] : due_) MHD_resume_connection(connection);
  due_.clear();
  cv_.notify_all();
}

bool Resumer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

// Waiting releases the lock, so after each wait the loop starts over and looks at stopping_ and
// the earliest entry again.
void Resumer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    const auto when = first->first;  // a copy: the entry may go while this waits
    if (when > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, when);
      continue;
    }
    MHD_resume_connection(first->second);
    due_.erase(first);
  }
}

namespace {

struct ShapedBody {
  std::string bytes;
  UniqueFd file;
  uint64_t size = 0;
  std::optional<std::size_t> cutAfter, stallAfter;
  std::chrono::milliseconds stall{0};
  bool stalled = false;
  Resumer* resumer = nullptr;
  MHD_Connection* connection = nullptr;
};

// With 1000 bytes, stallAfter 400 and cutAfter 700, reads first stop at 400; there the connection
// is suspended and 0 returned. Once resumed, reads go on to 700, where the error breaks the
// connection.
ssize_t readShaped(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* b = static_cast<ShapedBody*>(cls);
  if (b->stallAfter && !b->stalled && pos >= *b->stallAfter) {
    // Set first, so that the same position does not stall again after the resume.
    b->stalled = true;
    if (!b->resumer->suspendFor(b->connection, b->stall)) return MHD_CONTENT_READER_END_WITH_ERROR;
    return 0;  // asked again once resumed
  }
  if (b->resumer->stopping()) return MHD_CONTENT_READER_END_WITH_ERROR;
  uint64_t limit = b->size;
  if (b->cutAfter) limit = std::min<uint64_t>(limit, *b->cutAfter);
  if (b->stallAfter && !b->stalled) limit = std::min<uint64_t>(limit, *b->stallAfter);
  if (pos >= limit) {
    if (pos >= b->size) return MHD_CONTENT_READER_END_OF_STREAM;
    return MHD_CONTENT_READER_END_WITH_ERROR;  // the cut
  }
  std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(max, limit - pos));
  if (b->file) {
    ssize_t got = ::pread(b->file.get(), buf, n, static_cast<off_t>(pos));
    // Reading nothing before the announced size means the file is shorter than expected, which
    // ends the body as an error.
    if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    return got;
  }
  std::memcpy(buf, b->bytes.data() + pos, n);
  return static_cast<ssize_t>(n);
}

void freeShaped(void* cls) { delete static_cast<ShapedBody*>(cls); }

}  // namespace

// Moves the file or body out of `answer`, so the caller must not use them afterwards. Status and
// headers are left to the caller.
MHD_Response* shapedResponse(Answer& answer, const Fault& fault, Resumer& resumer, MHD_Connection* connection) {
  auto* b = new ShapedBody;
  b->cutAfter = fault.cutAfter;
  b->stallAfter = fault.stallAfter;
  b->stall = fault.stall;
  b->resumer = &resumer;
  b->connection = connection;
  if (answer.file) {
    b->file = std::move(answer.file);
    b->size = answer.fileSize;
  } else {
    b->bytes = std::move(answer.body);
    b->size = b->bytes.size();
  }
  // The full size is announced even when a cut is planned, so the client can tell that the body is
  // incomplete.
  MHD_Response* response = MHD_create_response_from_callback(b->size, 32 * 1024, &readShaped, b, &freeShaped);
  // Without a response, freeShaped is never called, so the body is freed here.
  if (response == nullptr) delete b;
  return response;
}

}  // namespace quorvane::server
