// HTTP through libcurl; the WebSocket by hand over OpenSSL, so the tests
// speak the protocol independently of the server's library and build fast.
#include "host/offline_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace quillmar::testing {

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t noSocket = INVALID_SOCKET;
void closeSocket(socket_t s) { closesocket(s); }
#else
using socket_t = int;
constexpr socket_t noSocket = -1;
void closeSocket(socket_t s) { ::close(s); }
#endif

bool timedOut() {
#ifdef _WIN32
  const int e = WSAGetLastError();
  return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

enum class got { ok, closed, timeout };

void initialise() {
  // curl's global set-up also starts Winsock.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// "HTTP/1.1 200 OK" or "name: value" lines into the answer.
void headerLine(HttpAnswer& a, const std::string& raw) {
  const std::string line = trim(raw);
  if (line.starts_with("HTTP/")) {
    a.headers.clear();
    const auto space = line.find(' ');
    if (space != std::string::npos) a.status = static_cast<unsigned>(std::atoi(line.c_str() + space + 1));
    return;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) a.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  headerLine(*static_cast<HttpAnswer*>(user), std::string(data, size * n));
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<HttpAnswer*>(user)->body.append(data, size * n);
  return size * n;
}

socket_t connectFrom(const WebAddress& to, std::chrono::milliseconds readLimit) {
  initialise();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(to.port));
  if (inet_pton(AF_INET, to.ip.c_str(), &target.sin_addr) != 1) return noSocket;
  socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == noSocket) return noSocket;
  if (!to.source.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, to.source.c_str(), &source.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      closeSocket(s);
      return noSocket;
    }
  }
#ifdef _WIN32
  DWORD limit = static_cast<DWORD>(readLimit.count());
#else
  timeval limit{static_cast<time_t>(readLimit.count() / 1000), static_cast<suseconds_t>(readLimit.count() % 1000 * 1000)};
#endif
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  if (::connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    closeSocket(s);
    return noSocket;
  }
  return s;
}

}  // namespace

int freePort(const std::string& ip) {
  initialise();
  socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  closeSocket(s);
  return port;
}

base::Result<HttpAnswer> webRequest(const WebAddress& to, const std::string& method, const std::string& target,
                                    const std::string& caPEM) {
  initialise();
  CURL* curl = curl_easy_init();
  if (!curl) return base::fail("curl_easy_init failed");
  HttpAnswer a;
  const std::string url = (caPEM.empty() ? "http://" : "https://") + to.ip + ":" + std::to_string(to.port) + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The target as written, "/lib/../app.js" included.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  const std::string source = "host!" + to.source;
  if (!to.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  curl_blob ca{const_cast<char*>(caPEM.data()), caPEM.size(), CURL_BLOB_COPY};
  if (!caPEM.empty()) {
    // Only the PC's own CA, and a certificate that names the address.
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::fail(std::string("request: ") + curl_easy_strerror(rc));
  return a;
}

struct WebSocketClient::state {
  socket_t socket = noSocket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the upgrade's answer
  bool closed = false;

  ~state() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (socket != noSocket) closeSocket(socket);
  }

  bool writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Exactly n bytes, or why not.
  got readExactly(std::string& out, std::size_t n) {
    while (pending.size() < n) {
      char buffer[16384];
      const int r = SSL_read(ssl, buffer, sizeof buffer);
      if (r <= 0) {
        const int e = SSL_get_error(ssl, r);
        const bool late = e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && timedOut());
        ERR_clear_error();
        return late ? got::timeout : got::closed;
      }
      pending.append(buffer, static_cast<std::size_t>(r));
    }
    out = pending.substr(0, n);
    pending.erase(0, n);
    return got::ok;
  }

  // One frame as a client sends it: masked.
  bool sendFrame(unsigned opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t n = payload.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
    return writeAll(frame);
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<state> s) : s_(std::move(s)) {}
WebSocketClient::~WebSocketClient() { close(); }

base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::open(const WebAddress& to, const std::string& caPEM,
                                                                     const std::string& origin, HttpAnswer* refusal) {
  auto s = std::make_unique<state>();
  s->socket = connectFrom(to, std::chrono::seconds(10));
  if (s->socket == noSocket) return base::fail("connect failed");
  s->ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(caPEM.data(), static_cast<int>(caPEM.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return base::fail("no CA certificate");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(s->ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
  s->ssl = SSL_new(s->ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), to.ip.c_str());
  SSL_set_fd(s->ssl, static_cast<int>(s->socket));
  if (SSL_connect(s->ssl) != 1) {
    ERR_clear_error();
    return base::fail("handshake failed");
  }

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  char key[32] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key), nonce, sizeof nonce);
  std::string request = "GET /ws HTTP/1.1\r\nHost: " + to.ip + ":" + std::to_string(to.port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: " + key + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  request += "\r\n";
  if (!s->writeAll(request)) return base::fail("upgrade not sent");

  // The answer's head, then a refusal's body by its length.
  std::string head;
  for (;;) {
    std::string byte;
    if (s->readExactly(byte, 1) != got::ok) return base::fail("no answer to the upgrade");
    head += byte;
    if (head.ends_with("\r\n\r\n")) break;
  }
  HttpAnswer answer;
  std::size_t from = 0;
  for (auto end = head.find("\r\n"); end != std::string::npos && end > from; end = head.find("\r\n", from)) {
    headerLine(answer, head.substr(from, end - from));
    from = end + 2;
  }
  if (answer.status != 101) {
    const auto length = static_cast<std::size_t>(std::atoll(answer.headers["content-length"].c_str()));
    (void)s->readExactly(answer.body, length);
    if (refusal) *refusal = answer;
    return base::fail("upgrade refused with " + std::to_string(answer.status));
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(s)));
}

base::Result<void> WebSocketClient::send(const std::string& text) {
  if (s_->closed || !s_->sendFrame(0x1, text)) return base::fail("send failed");
  return {};
}

base::Result<void> WebSocketClient::sendBinary(const std::string& bytes) {
  if (s_->closed || !s_->sendFrame(0x2, bytes)) return base::fail("send failed");
  return {};
}

base::Result<std::string> WebSocketClient::read(std::chrono::milliseconds within) {
  if (s_->closed) return base::fail("closed");
#ifdef _WIN32
  DWORD limit = static_cast<DWORD>(within.count());
#else
  timeval limit{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
#endif
  setsockopt(s_->socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  // A timeout is not a close: a test that waits for one must see it happen.
  auto failed = [this](got why) -> base::Result<std::string> {
    if (why == got::timeout) return base::fail("timed out");
    s_->closed = true;
    return base::fail("closed");
  };
  std::string message;
  for (;;) {
    std::string head;
    if (auto r = s_->readExactly(head, 2); r != got::ok) return failed(r);
    const unsigned opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    const bool fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
    std::uint64_t n = static_cast<unsigned char>(head[1]) & 0x7f;
    std::string ext;
    if (n == 126 || n == 127) {
      if (auto r = s_->readExactly(ext, n == 126 ? 2 : 8); r != got::ok) return failed(r);
      n = 0;
      for (char c : ext) n = (n << 8) | static_cast<unsigned char>(c);
    }
    std::string payload;
    if (auto r = s_->readExactly(payload, static_cast<std::size_t>(n)); r != got::ok) return failed(r);
    if (opcode == 0x8) {
      // Answer the close, as a browser would, and report it.
      (void)s_->sendFrame(0x8, payload.substr(0, 2));
      s_->closed = true;
      return base::fail("closed");
    }
    if (opcode == 0x9) {
      (void)s_->sendFrame(0xA, payload);
      continue;
    }
    if (opcode == 0xA) continue;
    message += payload;
    if (fin) return message;
  }
}

void WebSocketClient::close() {
  if (!s_ || s_->closed) return;
  if (s_->sendFrame(0x8, std::string("\x03\xe8", 2))) (void)read(std::chrono::seconds(2));
  s_->closed = true;
}

}  // namespace quillmar::testing
