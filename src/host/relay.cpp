#include "host/relay.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/tls_trust.h"
#include "host/version.h"
#include "protocol/relay_answers.h"

namespace quillmar::host {

namespace {

constexpr size_t answerLimit = 65537;
constexpr const char* mailboxUserAgent = "Quillmar/" QUILLMAR_VERSION " (saved-device poll)";

// One client for the whole process: DNS and TLS sessions are shared by all
// threads; connections are kept per thread (libcurl cannot share a connection
// cache between concurrent threads).
class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }

  RelayOptions options() {
    std::lock_guard lock(optionsMu_);
    return options_;
  }
  void setOptions(RelayOptions o) {
    std::lock_guard lock(optionsMu_);
    options_ = std::move(o);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) { return static_cast<size_t>(data) % lockCount; }

  static constexpr size_t lockCount = 8;
  CURLSH* share_ = nullptr;
  std::mutex locks_[lockCount];
  std::mutex optionsMu_;
  RelayOptions options_;
};

// The calling thread's handles; the multi handle owns the thread's
// connection cache, so keep-alive connections survive between requests.
struct ThreadHandles {
  std::shared_ptr<CURLM> multi{curl_multi_init(), [](CURLM* m) {
                                 if (m) curl_multi_cleanup(m);
                               }};
  std::unique_ptr<CURL, void (*)(CURL*)> easy{curl_easy_init(), &curl_easy_cleanup};
};

#ifdef _WIN32
// A plain pointer, freed by releaseRelayHandles only: MinGW frees a thread's
// thread_local storage before running the destructors of what lives in it.
thread_local ThreadHandles* threadHandles = nullptr;
ThreadHandles& currentHandles() {
  if (!threadHandles) threadHandles = new ThreadHandles();
  return *threadHandles;
}
#else
thread_local std::optional<ThreadHandles> threadHandles;
ThreadHandles& currentHandles() {
  if (!threadHandles) threadHandles.emplace();
  return *threadHandles;
}
#endif

Client& client() {
  static Client* c = new Client();  // lives until exit; transfers may still reference it
  return *c;
}

struct Transfer {
  std::string body;
  size_t limit = answerLimit;
  bool cutOff = false;
  std::string retryAfter;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->limit - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->cutOff = true;
    return 0;  // stop reading: what we have is all we will decode
  }
  t->body.append(data, n);
  return n;
}

// The value of a header line named `name` (lower case, with its colon), trimmed.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size()) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  auto value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return value;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto value = headerValue(std::string_view(data, size * count), "retry-after:")) t->retryAfter = *value;
  return size * count;
}

struct Download {
  CURL* handle = nullptr;
  const DownloadHead* head = nullptr;
  const DownloadBody* body = nullptr;
  // Of the answer being read: one that names a target is a redirect.
  bool location = false;
  std::optional<std::uint64_t> length;
  bool told = false;    // head has seen the final answer
  bool stopped = false;  // a callback asked for no more
};

// A length past what 64 bits hold is still a length, and too large.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

bool tellHead(Download& d) {
  d.told = true;
  long code = 0;
  curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &code);
  if (!(*d.head)(static_cast<int>(code), d.length)) d.stopped = true;
  return !d.stopped;
}

size_t onDownloadHeader(char* data, size_t size, size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (d.told) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    d.location = false;
    d.length.reset();
  } else if (auto target = headerValue(line, "location:")) {
    d.location = !target->empty();
  } else if (auto length = headerValue(line, "content-length:")) {
    d.length = parseLength(*length);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(d.handle, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers, and redirects libcurl follows or refuses, are not the answer.
    if (code < 200 || (code >= 300 && code < 400 && d.location)) return n;
    if (!tellHead(d)) return 0;
  }
  return n;
}

size_t onDownloadBody(char* data, size_t size, size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const size_t n = size * count;
  if (!d.told && !tellHead(d)) return 0;
  if (!(*d.body)(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    d.stopped = true;
    return 0;
  }
  return n;
}

// Adds the extra CA file to OpenSSL's store on top of the system's authorities.
CURLcode addExtraCA(CURL*, void* sslctx, void* path) {
  auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  return base::addPemCertificates(store, *static_cast<const std::filesystem::path*>(path)) ? CURLE_OK
                                                                                         : CURLE_SSL_CACERT_BADFILE;
}

// What every transfer shares: https only, the process's DNS and TLS session
// caches, the platform's authorities and the extra CA file. `options` must
// outlive the transfer.
void useRelayTLS(CURL* h, RelayOptions& options) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, client().share());
#ifdef _WIN32
  // OpenSSL knows no authorities on Windows; take the system's own store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  if (!options.extraCAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extraCAFile);
  }
}

struct TransferOutcome {
  CURLcode result = CURLE_OK;
  bool canceled = false;  // ctx ended before the transfer did
};

// Runs one transfer on this thread's multi handle until it ends or ctx does.
TransferOutcome runTransfer(const base::ContextPtr& ctx, const std::shared_ptr<CURLM>& multi, CURL* h) {
  CURLM* m = multi.get();
  curl_multi_add_handle(m, h);
  // Cancellation wakes the poll at once instead of waiting for its timeout;
  // the callback holds its own reference, as it may still run after we return.
  auto wake = ctx->onDone([multi] { curl_multi_wakeup(multi.get()); });
  int running = 1;
  TransferOutcome out;
  while (running > 0 && !ctx->done()) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      out.result = CURLE_FAILED_INIT;
      break;
    }
    if (running > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  ctx->removeCallback(wake);
  out.canceled = ctx->done() && running > 0;
  int msgs = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &msgs))
    if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
  curl_multi_remove_handle(m, h);
  return out;
}

bool isMailboxTake(std::string_view path) {
  return path.starts_with("/api/saved/") && path.ends_with("/take");
}

base::Error unreachable() { return base::Error(std::string(relayUnreachableText)); }

// One JSON value from the front of text; what follows it is not read.
base::Result<nlohmann::json> decodeOne(const std::string& text) {
  std::istringstream in(text);
  try {
    nlohmann::json v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string("invalid answer from the connection service: ") + e.what());
  }
}

}  // namespace

void setRelayOptions(RelayOptions options) { client().setOptions(std::move(options)); }
RelayOptions relayOptions() { return client().options(); }

base::Result<nlohmann::json> relayRequest(const base::ContextPtr& ctx, std::string_view base, std::string_view method,
                                          std::string_view path, std::string_view bearer,
                                          const std::optional<nlohmann::json>& body, bool decode) {
  if (ctx->done()) return base::fail(unreachable());
  auto options = client().options();
  const bool mailbox = isMailboxTake(path);
  const std::string url = std::string(base) + std::string(path);
  const std::string payload = body ? body->dump() : std::string();

  auto& handles = currentHandles();
  const std::shared_ptr<CURLM> multi = handles.multi;
  CURL* h = handles.easy.get();
  if (!h || !multi) return base::fail(unreachable());
  curl_easy_reset(h);

  curl_slist* rawHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
  if (mailbox) rawHeaders = curl_slist_append(rawHeaders, (std::string("User-Agent: ") + mailboxUserAgent).c_str());
  if (!bearer.empty())
    rawHeaders = curl_slist_append(rawHeaders, ("Authorization: Bearer " + std::string(bearer)).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(rawHeaders, &curl_slist_free_all);

  Transfer t;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (body || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (mailbox) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  }
  useRelayTLS(h, options);

  const auto [result, canceled] = runTransfer(ctx, multi, h);
  if (canceled) return base::fail(unreachable());
  bool cutOff = result == CURLE_WRITE_ERROR && t.cutOff;
  if (result != CURLE_OK && !cutOff) return base::fail(unreachable());

  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) {
    if (!decode || code == 204) return nlohmann::json();
    return decodeOne(t.body);
  }

  relayStatusError status;
  status.code = static_cast<int>(code);
  if (mailbox) {
    status.retryAfter = relayRetryAfter(t.retryAfter, std::chrono::system_clock::now());
    if (code == 404) status.forgotten = protocol::forgottenAnswer(t.body);
  }
  char text[128];
  std::snprintf(text, sizeof text,
                "Connection service returned %d. Check your internet connection and try again.", status.code);
  return base::fail(base::Error(text, base::ErrorKind::relay_status).withDetail(status));
}

base::Result<void> streamDownload(const base::ContextPtr& ctx, const std::string& url, const DownloadLimits& limits,
                                  const DownloadHead& head, const DownloadBody& body) {
  if (ctx->done()) return base::fail(*ctx->err());
  auto options = client().options();
  auto& handles = currentHandles();
  const std::shared_ptr<CURLM> multi = handles.multi;
  CURL* h = handles.easy.get();
  if (!h || !multi) return base::fail("cannot start a transfer");
  curl_easy_reset(h);

  Download d;
  d.handle = h;
  d.head = &head;
  d.body = &body;
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  // A proxy's own answer is not the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onDownloadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onDownloadBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  useRelayTLS(h, options);

  const auto [result, canceled] = runTransfer(ctx, multi, h);
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // The handle outlives this frame; nothing may point into it.
  curl_easy_reset(h);

  if (canceled) return base::fail(*ctx->err());
  if (d.stopped) return {};
  if (result == CURLE_OK) {
    if (!d.told) tellHead(d);
    return {};
  }
  base::Error error(message[0] ? std::string(message) : std::string(curl_easy_strerror(result)));
  // A refused protocol after a redirect was that redirect's target.
  if (result == CURLE_TOO_MANY_REDIRECTS || (result == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0))
    error = error.withDetail(downloadRedirectRefused{});
  return base::fail(std::move(error));
}

void releaseRelayHandles() {
#ifdef _WIN32
  delete std::exchange(threadHandles, nullptr);
#else
  threadHandles.reset();
#endif
}

}  // namespace quillmar::host
