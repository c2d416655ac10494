// The libcurl transport. Each exchange runs on a multi handle of its own, driven by the
// calling thread: send() drives it until the status and headers are in, Body::read()
// drives it further as the caller asks for bytes. The write callback pauses the
// transfer whenever a small buffer is full, so a body is never held whole in memory.
// Cancellation wakes the poll through curl_multi_wakeup from a stop callback.
#include "api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "base/quote.h"

namespace quorvane::api {

const Error ErrTimedOut("time-out exceeded");

namespace {

using Clock = std::chrono::steady_clock;

// Enough to keep the connection busy between reads; curl hands over at most
// CURL_MAX_WRITE_SIZE bytes per call, so the buffer never grows much past this.
constexpr std::size_t kMaxBuffered = 256 * 1024;
// Upper bound of one wait, so a missed wake-up costs little.
constexpr int kMaxPollMs = 200;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

class Transfer final : public Body {
 public:
  Transfer(const Context& ctx, HttpRequest request, std::chrono::milliseconds timeout)
      : ctx_(ctx), request_(std::move(request)), label_(request_.method + " " + quote(request_.url)) {
    if (timeout > std::chrono::milliseconds::zero()) timeoutAt_ = Clock::now() + timeout;
    timeoutMs_ = timeout.count();
  }

  ~Transfer() override {
    wake_.reset();  // no wake-ups for a handle that is going away
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status start() {
    if (hasLineBreakOrNul(request_.method) || request_.method.empty() ||
        request_.method.find(' ') != std::string::npos) {
      return fail(errorf("invalid HTTP method {}", quote(request_.method)));
    }
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return fail(Error(label_ + ": cannot set up the transfer"));

    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    // Never relaxed: a device that talks to the wrong host would hand over its key.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

    bool hasContentType = false;
    for (const auto& [name, value] : request_.headers) {
      if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value) || name.empty() ||
          name.find(':') != std::string::npos) {
        return fail(errorf("{}: invalid header {}", label_, quote(name)));
      }
      if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
      appendHeader(name + ": " + value);
    }

    if (request_.auth) {
      // Basic only, and without CURLOPT_UNRESTRICTED_AUTH: curl then keeps the
      // credentials to the original host when it follows a redirect.
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy_, CURLOPT_USERNAME, request_.auth->user.c_str());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, request_.auth->password.c_str());
    }

    const std::string& method = request_.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request_.body) {
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request_.body) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body->data());
        // curl would label the bytes as a form; the caller says what they are or nothing.
        if (!hasContentType) appendHeader("Content-Type:");
        // The whole body goes at once; waiting for "100 Continue" only costs a round trip.
        appendHeader("Expect:");
      }
    }
    if (headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail(Error(label_ + ": cannot start the transfer"));
    wake_.emplace(ctx_.stopToken(), Waker{multi_});
    return {};
  }

  // Drives the transfer until the status and headers of the final answer are in.
  Status awaitHeaders() {
    while (!headersDone_ && !done_) {
      if (auto st = step(); !st) return st;
    }
    // A transfer that broke after its headers still has an answer; the body reports
    // the break to whoever reads it.
    if (done_ && result_ != CURLE_OK && !headersDone_) return fail(transferError());
    return {};
  }

  int status() const { return status_; }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (true) {
      if (pos_ < pending_.size()) {
        std::size_t n = std::min(buf.size(), pending_.size() - pos_);
        std::memcpy(buf.data(), pending_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (failed_) return fail(*failed_);
      if (done_) {
        if (result_ != CURLE_OK) return fail(transferError());
        return 0;
      }
      if (paused_) {
        paused_ = false;
        // May call onWrite right away with the data it held back.
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (auto st = step(); !st) return fail(st.error());
    }
  }

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  void appendHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

  Error transferError() const {
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    return Error(fmt::format("{}: {}", label_, detail));
  }

  // One turn: check the context and the time-out, let curl work, then wait for
  // activity, a wake-up or the next deadline.
  Status step() {
    if (failed_) return fail(*failed_);
    if (auto err = ctx_.err()) return stop(wrap(label_, *err));
    auto now = Clock::now();
    if (timeoutAt_ && now >= *timeoutAt_) {
      return stop(Error::wrap(fmt::format("{} (after {} ms)", label_, timeoutMs_), ErrTimedOut));
    }

    const std::size_t bufferedBefore = pending_.size() - pos_;
    const bool headersBefore = headersDone_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return stop(Error(fmt::format("{}: {}", label_, curl_multi_strerror(mc))));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Something for the caller: back to it. Otherwise wait rather than spin.
    if (done_ || paused_ || headersDone_ != headersBefore || pending_.size() - pos_ != bufferedBefore) return {};

    int waitMs = kMaxPollMs;
    auto clampTo = [&](std::optional<Clock::time_point> limit) {
      if (!limit) return;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(ms, 0, waitMs));
    };
    clampTo(timeoutAt_);
    clampTo(ctx_.deadline());
    curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    return {};
  }

  std::unexpected<Error> stop(Error err) {
    failed_ = err;
    return fail(std::move(err));
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    self->headersDone_ = true;
    if (self->pending_.size() - self->pos_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos_ > 0) {
      self->pending_.erase(0, self->pos_);
      self->pos_ = 0;
    }
    self->pending_.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // curl's own response code can lag behind a chain of answers (it was seen to report
    // a redirect's code for the answer that followed it), so read each status line.
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      int code = 0;
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
      }
      self->status_ = code;
      self->hasLocation_ = false;
    } else if (line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
      self->hasLocation_ = true;
    } else if (line == "\r\n" || line == "\n") {
      // The end of one answer's headers. Interim answers and redirects that curl is
      // about to follow are not the answer the caller waits for. (CURLINFO_REDIRECT_URL
      // is not always set yet at this point.) Should curl not follow after all, the
      // transfer ends and the 3xx is the answer.
      int code = self->status_;
      bool followed = code >= 300 && code < 400 && self->hasLocation_;
      if (code >= 200 && !followed) self->headersDone_ = true;
    }
    return n;
  }

  Context ctx_;
  HttpRequest request_;
  std::string label_;
  std::optional<Clock::time_point> timeoutAt_;
  long long timeoutMs_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<std::stop_callback<Waker>> wake_;

  std::string pending_;
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool headersDone_ = false;
  int status_ = 0;
  bool hasLocation_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;
};

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { initCurlOnce(); }

Result<HttpResponse> HttpClient::send(const Context& ctx, HttpRequest request) const {
  initCurlOnce();
  auto transfer = std::make_unique<Transfer>(ctx, std::move(request), timeout_);
  if (auto st = transfer->start(); !st) return fail(st.error());
  if (auto st = transfer->awaitHeaders(); !st) return fail(st.error());
  HttpResponse response;
  response.status = transfer->status();
  response.body = std::move(transfer);
  return response;
}

}  // namespace quorvane::api
