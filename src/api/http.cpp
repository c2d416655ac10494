// The libcurl transport. Each exchange runs on a multi handle of its own, driven by the
// calling thread: send() drives it until the final answer's headers are in, Body::read()
// drives it further as the caller asks for bytes. The write callback pauses the
// transfer whenever enough is buffered, so a body is never held whole in memory.
// Cancellation wakes the poll through curl_multi_wakeup from a stop callback.
#include "api/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>

#include "base/files.h"
#include "base/log.h"
#include "base/openssl.h"
#include "base/quote.h"

namespace quorvane::api {

const Error ErrTimedOut("time-out exceeded");

namespace {

using Clock = std::chrono::steady_clock;

// Enough to keep the connection busy between reads; curl hands over at most
// CURL_MAX_WRITE_SIZE bytes per call, so the buffer never grows much past this.
constexpr std::size_t kMaxBuffered = 256 * 1024;
// How much of an upload curl asks the source for at a time, and hands to the socket:
// large enough that most saves go in one read and one send rather than several.
constexpr long kUploadBuffer = 512 * 1024;
// A bundle of extra certificates is a few kilobytes; anything this large is a mistake.
constexpr std::size_t kMaxTrustFile = 1 << 20;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before libcurl's own initialisation, which would load the configuration file.
    initTls();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// The certificates of the file named by QUORVANE_EXTRA_CA, which every TLS connection
// of one HttpClient trusts on top of the store curl built from the system's
// certificates. Read and parsed once, at the client's first request: a pass makes
// dozens of requests, and the file says the same to each.
class ExtraTrust {
 public:
  ExtraTrust() = default;
  ExtraTrust(const ExtraTrust&) = delete;
  ExtraTrust& operator=(const ExtraTrust&) = delete;
  ~ExtraTrust() {
    for (X509* cert : certs_) X509_free(cert);
  }

  // Whether there are certificates to add: reads the variable and its file at the first
  // call, from whichever thread makes it; every later call gives the same answer. False
  // when the variable is unset or empty. A file that cannot be read or holds no
  // certificate is an error, for every call, never a silent fall-back.
  ErrorOr<bool> load() {
    std::call_once(once_, [this] { loaded_ = readEnvironment(); });
    if (!loaded_) return fail(loaded_.error());
    return !certs_.empty();
  }

  // Adds the certificates to a connection's store: curl calls this after it loaded
  // the system's, so nothing the system trusts is lost. Only after load() found some.
  static CURLcode addTo(CURL*, void* sslContext, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    for (X509* cert : static_cast<const ExtraTrust*>(self)->certs_) X509_STORE_add_cert(store, cert);
    ERR_clear_error();  // a certificate the store has already is no failure
    return CURLE_OK;
  }

 private:
  Status readEnvironment() {
    const char* path = std::getenv(kExtraTrustVariable);
    if (path == nullptr || *path == '\0') return {};
    auto where = [&] { return fmt::format("{} {}", kExtraTrustVariable, quote(path)); };
    auto fd = openFile(path, O_RDONLY);
    if (!fd) return fail(wrap(where(), fd.error()));
    auto pem = readUpTo(fd->get(), kMaxTrustFile + 1, path);
    if (!pem) return fail(wrap(where(), pem.error()));
    if (pem->size() > kMaxTrustFile) return fail(errorf("{}: larger than {} bytes", where(), kMaxTrustFile));

    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr) return fail(errorf("{}: out of memory", where()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (certs_.empty()) return fail(errorf("{}: holds no PEM certificate", where()));
    return {};
  }

  std::once_flag once_;
  Status loaded_;
  std::vector<X509*> certs_;  // written once, under once_
};

class ConnectionCache {
 public:
  ConnectionCache() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionCache() {
    for (const Handles& h : idle_) close(h);  // before the share: none may still use it
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // For CURLOPT_SHARE; null when it could not be made (each exchange then connects anew).
  CURLSH* handle() const { return share_; }

  // The handles of one transfer: its easy handle and the multi handle that drives it.
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // Handles for a new transfer: those a finished one gave back, set to curl's defaults,
  // or new ones. Made anew for every request, each would allocate curl's state again
  // and the multi handle would open a pair of sockets to wake itself, once for every
  // folder a pass lists. Either may be null when curl is out of memory.
  Handles take() {
    {
      std::lock_guard lock(idleMutex_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return {curl_easy_init(), curl_multi_init()};
  }

  // Takes back the handles of a transfer that is over, its easy handle no longer in its
  // multi handle. Nothing of that transfer stays set on them.
  void give(Handles h) {
    if (h.easy == nullptr || h.multi == nullptr) return close(h);
    curl_easy_reset(h.easy);  // drops the pointers into the transfer that used it
    std::lock_guard lock(idleMutex_);
    if (idle_.size() >= maxIdle) return close(h);
    idle_.push_back(h);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
  }

  static void close(const Handles& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  // More than the transfers a pass runs at once.
  static constexpr std::size_t maxIdle = 8;

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST + 1];
  std::mutex idleMutex_;
  std::vector<Handles> idle_;  // guarded by idleMutex_
};

namespace {

class Transfer final : public Body {
 public:
  Transfer(const Context& ctx, HttpRequest request, std::chrono::milliseconds timeout,
           std::shared_ptr<ConnectionCache> cache, std::shared_ptr<ExtraTrust> extraTrust)
      : cache_(std::move(cache)), extraTrust_(std::move(extraTrust)), ctx_(ctx), request_(std::move(request)),
        label_(request_.method + " " + quote(request_.url)) {
    if (timeout > std::chrono::milliseconds::zero()) timeoutAt_ = Clock::now() + timeout;
    timeoutMs_ = timeout.count();
  }

  ~Transfer() override {
    wake_.reset();  // no wake-ups for a handle that is going away
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (cache_) {
      cache_->give({easy_, multi_});
    } else {
      if (easy_ != nullptr) curl_easy_cleanup(easy_);
      if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status start(const TrustSource& source) {
    if (hasLineBreakOrNul(request_.method) || request_.method.empty() ||
        request_.method.find(' ') != std::string::npos) {
      return fail(errorf("invalid HTTP method {}", quote(request_.method)));
    }
    auto extra = extraTrust_->load();
    if (!extra) return fail(wrap(label_, extra.error()));

    auto handles = cache_ ? cache_->take() : ConnectionCache::Handles{curl_easy_init(), curl_multi_init()};
    easy_ = handles.easy;
    multi_ = handles.multi;
    if (easy_ == nullptr || multi_ == nullptr) return fail(Error(label_ + ": cannot set up the transfer"));

    if (cache_ && cache_->handle() != nullptr) curl_easy_setopt(easy_, CURLOPT_SHARE, cache_->handle());
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request_.followRedirects) {
      curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
      // Once on https, a redirect never goes back to plain text.
      bool secure = startsWithNoCase(request_.url, "https:");
      curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    }
    // Never relaxed: a device that talks to the wrong host would hand over its key.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto st = setTrustAnchors(source); !st) return st;
    if (*extra) {
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &ExtraTrust::addTo);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, extraTrust_.get());
    }
    // A proxy's answer to CONNECT is not the service's answer: keep it out entirely.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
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
      // Basic only, and never CURLOPT_UNRESTRICTED_AUTH: should a redirect be followed
      // to another host, the credentials stay behind.
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy_, CURLOPT_USERNAME, request_.auth->user.c_str());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, request_.auth->password.c_str());
    }

    const std::string& method = request_.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || request_.body || request_.source) {
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (request_.source) {
        curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request_.source->size));
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
        if (!hasContentType) appendHeader("Content-Type:");
        appendHeader("Expect:");
      } else if (request_.body) {
        // Sent straight from the caller's bytes (CURLOPT_POSTFIELDS does not copy), so a
        // large save costs its own size once, not twice.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body->empty() ? "" : request_.body->data());
        // curl would label the bytes as a form; the caller says what they are or nothing.
        if (!hasContentType) appendHeader("Content-Type:");
        // The whole body goes at once; waiting for "100 Continue" only costs a round trip.
        appendHeader("Expect:");
      }
    }
    if (headers_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return fail(Error(label_ + ": cannot start the transfer"));
    added_ = true;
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

  // The final answer's status, from curl rather than from the header lines, which
  // also carry interim answers and redirects.
  int status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  // A header of the final answer, empty when it has none.
  std::string header(const char* name) const {
    curl_header* h = nullptr;
    if (curl_easy_header(easy_, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return {};
    return h->value;
  }

  ErrorOr<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (true) {
      if (!chunks_.empty()) return takeBuffered(buf);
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

  // The system's bundle, or the built-in one in its place. Without either, a plain
  // http request still goes (curl's own defaults would judge a redirect to https);
  // an https one fails here, saying where certificates were looked for.
  Status setTrustAnchors(const TrustSource& trust) {
    auto anchors = findTrustAnchors(trust);
    if (!anchors) {
      if (startsWithNoCase(request_.url, "https:")) return fail(wrap(label_, anchors.error()));
      return {};
    }
    if (!anchors->file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, anchors->file.c_str());  // copied by curl
      return {};
    }
    noteBuiltInTrust(trust);
    // No file or folder besides: one that is missing would fail the connection.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    // Not copied: the bundle outlives every request (see TrustSource).
    curl_blob blob{.data = const_cast<char*>(anchors->pem.data()), .len = anchors->pem.size(), .flags = CURL_BLOB_NOCOPY};
    if (curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
      return fail(Error(label_ + ": this libcurl cannot take built-in CA certificates"));
    }
    return {};
  }

  Error transferError() const {
    if (sourceFailed_) return *sourceFailed_;
    std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    return Error::typed(TransportFailure{failureKind(result_), static_cast<int>(result_)},
                        fmt::format("{}: {}", label_, detail));
  }

  static TransportFailure::Kind failureKind(CURLcode code) {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return TransportFailure::Network;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        return TransportFailure::Tls;
      case CURLE_OPERATION_TIMEDOUT:
        return TransportFailure::TimedOut;
      default:
        return TransportFailure::Other;
    }
  }

  // Copies buffered bytes out, chunk by chunk as curl handed them over: nothing is
  // ever moved inside the buffer.
  std::size_t takeBuffered(std::span<char> buf) {
    std::size_t copied = 0;
    while (copied < buf.size() && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      std::size_t n = std::min(buf.size() - copied, front.size() - frontPos_);
      std::memcpy(buf.data() + copied, front.data() + frontPos_, n);
      copied += n;
      frontPos_ += n;
      if (frontPos_ == front.size()) {
        buffered_ -= front.size();
        chunks_.pop_front();
        frontPos_ = 0;
      }
    }
    return copied;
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

    const std::size_t bufferedBefore = buffered_;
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
    if (done_ || paused_ || headersDone_ != headersBefore || buffered_ != bufferedBefore) return {};

    // Asleep until the network or one of curl's own timers has something for this
    // transfer, the time-out or the deadline comes, or a cancellation wakes the poll
    // (the stop callback's curl_multi_wakeup, which a poll started after it still sees):
    // no timer of its own wakes a thread that waits on a slow service.
    int waitMs = std::numeric_limits<int>::max();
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
    // curl passes on no body of an answer it goes on to follow, so body bytes belong
    // to the final answer.
    self->headersDone_ = true;
    if (self->buffered_ >= kMaxBuffered) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (n > 0) {
      self->chunks_.emplace_back(data, n);
      self->buffered_ += n;
    }
    return n;
  }

  // Hands curl the next piece of a streamed body; the source's error ends the exchange
  // before anything more is sent.
  static size_t onRead(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    auto n = self->request_.source->read(std::span<char>(data, size * count));
    if (!n) {
      self->sourceFailed_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      // The end of one answer's headers. Interim answers are not the answer the caller
      // waits for, nor is a redirect that curl is about to follow; should curl not
      // follow it after all, the transfer ends and the 3xx is the answer.
      int code = self->status();
      bool followed = self->request_.followRedirects && code >= 300 && code < 400;
      if (code >= 200 && !followed) self->headersDone_ = true;
    }
    return n;
  }

  std::shared_ptr<ConnectionCache> cache_;  // outlives easy_, which may use its connections
  std::shared_ptr<ExtraTrust> extraTrust_;   // outlives easy_, which may call addTo
  Context ctx_;
  HttpRequest request_;
  std::string label_;
  std::optional<Clock::time_point> timeoutAt_;
  long long timeoutMs_ = 0;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;  // easy_ is in multi_
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<std::stop_callback<Waker>> wake_;

  std::deque<std::string> chunks_;  // received, not yet read
  std::size_t frontPos_ = 0;        // bytes of chunks_.front() already read
  std::size_t buffered_ = 0;        // bytes in chunks_, counted whole
  bool paused_ = false;
  bool headersDone_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;
  std::optional<Error> sourceFailed_;  // what ended a streamed body
};

}  // namespace

// The built-in bundle serves a device that has none of its own: said once in the log,
// so that a failing connection can be traced to the certificates it was checked with.
void noteBuiltInTrust(const TrustSource& source) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto anchors = findTrustAnchors(source);
    if (!anchors || !anchors->file.empty()) return;
    std::string places;
    for (const std::string& path : source.bundleFiles) places += (places.empty() ? "" : ", ") + path;
    logf("tls: no CA bundle on this system ({}); using the certificates built into quorvane", places);
  });
}

void initTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    refuseOpenSslConfig();
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, TrustSource trust)
    : timeout_(timeout), trust_(std::move(trust)) {
  initCurlOnce();
  cache_ = std::make_shared<ConnectionCache>();
  extraTrust_ = std::make_shared<ExtraTrust>();
}

ErrorOr<HttpResponse> HttpClient::send(const Context& ctx, HttpRequest request) const {
  initCurlOnce();
  auto transfer = std::make_unique<Transfer>(ctx, std::move(request), timeout_, cache_, extraTrust_);
  if (auto st = transfer->start(trust_); !st) return fail(st.error());
  if (auto st = transfer->awaitHeaders(); !st) return fail(st.error());
  HttpResponse response;
  response.status = transfer->status();
  response.location = transfer->header("Location");
  response.etag = transfer->header("ETag");
  response.contentEncoding = transfer->header("Content-Encoding");
  response.body = std::move(transfer);
  return response;
}

}  // namespace quorvane::api
