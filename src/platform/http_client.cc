#include "platform/http_client.h"

#include "base/errors.h"
#include "base/ip.h"
#include "platform/dns_error.h"
#include "platform/internal/curl_sockets.h"
#include "platform/internal/tls_trust.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <mutex>

namespace corvane::platform {

namespace internal {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace internal

using internal::initCurl;

// ---------------------------------------------------------------------------------------
// Requests and URLs

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (std::ranges::equal(h.name, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.value;
    }
  }
  return std::nullopt;
}

namespace {

// RFC 9110 token characters: what a method or a header name may be made of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A value with CR, LF or NUL would end the header early and let the rest be read as
// headers of the caller's choosing.
bool isSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The URL as shown in errors, with a password replaced: error texts end up in logs.
std::string redacted(const std::string& url) {
  UrlHandle h;
  if (curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  if (!h.get(CURLUPART_PASSWORD)) return url;
  curl_url_set(h.u, CURLUPART_PASSWORD, "xxxxx", 0);
  return h.get(CURLUPART_URL).value_or(url);
}

}  // namespace

Expected<UrlParts> ParseUrl(std::string_view url) {
  initCurl();
  UrlHandle h;
  std::string text(url);
  if (text.find('\0') != std::string::npos) {
    return Unexpected(Error(fmt::format("parse URL {}: invalid character", redacted(text))));
  }
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Unexpected(
        Error(fmt::format("parse URL {}: {}", redacted(text), curl_url_strerror(rc))));
  }
  UrlParts parts;
  parts.scheme = h.get(CURLUPART_SCHEME).value_or("");
  std::ranges::transform(parts.scheme, parts.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = h.get(CURLUPART_HOST).value_or("");
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.zone = h.get(CURLUPART_ZONEID).value_or("");
  if (auto port = h.get(CURLUPART_PORT)) {
    int value = std::atoi(port->c_str());
    if (value >= 0 && value <= 65535) parts.port = static_cast<uint16_t>(value);
  }
  return parts;
}

Expected<HttpRequest> NewHttpRequest(std::string method, std::string url) {
  if (!isToken(method)) {
    return Unexpected(Error(fmt::format("invalid method {}", method)));
  }
  auto parts = ParseUrl(url);
  if (!parts) return Unexpected(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Unexpected(Error(fmt::format("{} {}: unsupported protocol scheme \"{}\"", method,
                                        redacted(url), parts->scheme)));
  }
  if (parts->host.empty()) {
    return Unexpected(Error(fmt::format("{} {}: no host in request URL", method, redacted(url))));
  }
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// ---------------------------------------------------------------------------------------
// The client

// Each request runs in a multi handle of its own, which also holds its connection cache:
// idle handles wait here for the next request, so concurrent requests never share one and
// sequential ones reuse open connections.
struct HttpClient::Pool {
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<CURLM*> idle;

  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  initCurl();
  if (!options_.trust_roots) options_.trust_roots = TrustStore::System();
}

HttpClient::~HttpClient() = default;

namespace {

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What one transfer (one hop of a redirect chain) produced.
struct Transfer {
  int status = 0;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  std::string body;
  std::optional<size_t> limit;
  bool truncated = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx or on a proxy's CONNECT reply).
    t->headers.clear();
    t->head_done = false;
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) t->head_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->limit) {
    size_t room = *t->limit - t->body.size();
    if (len > room) {
      t->body.append(data, room);
      t->truncated = true;
      return CURL_WRITEFUNC_ERROR;  // stops the transfer; its connection is closed
    }
  }
  t->body.append(data, len);
  return len;
}

std::string lowerFirst(std::string text) {
  // "Failed to ..." reads "failed to ...", but "SSL ..." stays as it is.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

bool isIpLiteral(const UrlParts& parts) {
  std::string host = parts.zone.empty() ? parts.host : parts.host + "%" + parts.zone;
  return IpAddr::Parse(host).has_value();
}

Duration micros(CURL* easy, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(easy, info, &us);
  return std::chrono::microseconds(us);
}

// Hosts that may receive the caller's credentials after a redirect: the host first asked
// and the hosts below it in the domain tree.
bool sameOrSubdomain(std::string initial, std::string next) {
  auto lower = [](std::string& s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(initial);
  lower(next);
  if (initial == next) return true;
  return next.size() > initial.size() && next.ends_with(initial) &&
         next[next.size() - initial.size() - 1] == '.';
}

// `lower` in lower case.
bool isNamed(std::string_view name, std::string_view lower) {
  return std::ranges::equal(
      name, lower, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool isSensitiveHeader(std::string_view name) {
  return isNamed(name, "authorization") || isNamed(name, "www-authenticate") ||
         isNamed(name, "cookie") || isNamed(name, "cookie2");
}

bool isBodyHeader(std::string_view name) {
  return isNamed(name, "content-type") || isNamed(name, "content-length") ||
         isNamed(name, "content-encoding");
}

}  // namespace

Expected<HttpResponse> HttpClient::Do(const Token& token, const HttpRequest& request) const {
  if (!isToken(request.method)) {
    return Unexpected(Error(fmt::format("invalid method {}", request.method)));
  }
  for (const HttpHeader& h : request.headers) {
    if (!isToken(h.name) || !isSafeHeaderValue(h.value)) {
      return Unexpected(Error(fmt::format("{} {}: invalid header field {}", request.method,
                                          redacted(request.url), h.name)));
    }
  }
  auto first = ParseUrl(request.url);
  if (!first) return Unexpected(first.error());
  if (first->scheme != "http" && first->scheme != "https") {
    return Unexpected(Error(fmt::format("{} {}: unsupported protocol scheme \"{}\"", request.method,
                                        redacted(request.url), first->scheme)));
  }

  // The roots are loaded on first use (and again after the bundle changed), which costs
  // more than a whole TLS exchange; that is not part of the request and stays out of its
  // timings and time limit.
  const std::unique_ptr<internal::TrustBinding> roots = internal::bindRoots(*options_.trust_roots);

  const MonoTime start = MonoNow();
  std::optional<MonoTime> deadline;
  if (options_.timeout && *options_.timeout < std::chrono::hours(24 * 365)) {
    deadline = start + *options_.timeout;
  }

  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  std::vector<HttpHeader> headers = request.headers;
  HttpTimings timings;

  for (int hop = 0;; ++hop) {
    const std::string what = fmt::format("{} {}", method, redacted(url));
    auto parts = ParseUrl(url);
    if (!parts) return Unexpected(parts.error());

    auto token_error = [&] {
      Error why = token.Err().value_or(Error(ErrCancelled));
      return Wrap(why, what).MarkTimeout(Is(why, ErrDeadlineExceeded));
    };
    auto timeout_error = [&] {
      return Error::System(std::make_error_code(std::errc::timed_out),
                           fmt::format("{}: time limit exceeded", what))
          .MarkTimeout(true);
    };
    if (token.Done()) return Unexpected(token_error());

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Unexpected(Error(fmt::format("{}: out of memory", what)));
    struct EasyGuard {
      CURL* h;
      ~EasyGuard() { curl_easy_cleanup(h); }
    } easy_guard{easy};

    Transfer t;
    t.limit = request.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist header_list;
    bool has_content_type = false;
    for (const HttpHeader& h : headers) {
      header_list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      has_content_type = has_content_type || isNamed(h.name, "content-type");
    }
    // libcurl would otherwise add headers of its own choosing to requests with a body.
    header_list.add("Expect:");
    if (!body.empty() && !has_content_type) header_list.add("Content-Type:");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, internal::openCurlSocket);
    // A proxy's CONNECT reply must not pass for the server's response head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST" || body.empty()) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (method == "POST" || !body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      }
    }
    if (options_.accept_gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

    roots->Apply(easy);

    if (!options_.reuse_connections) {
      // Every request measures the whole way: resolution, connect and a full handshake.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    }
    if (deadline) {
      Duration left = *deadline - MonoNow();
      if (left <= Duration::zero()) return Unexpected(timeout_error());
      auto ms = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    const MonoTime hop_start = MonoNow();
    CURLM* multi = pool_->Take();
    if (multi == nullptr) return Unexpected(Error(fmt::format("{}: out of memory", what)));
    curl_multi_add_handle(multi, easy);

    // The token wakes the loop below at once; the callback is gone before the multi handle
    // goes back to the pool.
    std::atomic<bool> cancelled = false;
    CancelCallback on_cancel = token.OnCancel([multi, &cancelled] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    CURLcode result = CURLE_OK;
    bool aborted = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (cancelled.load() || token.Done()) {
        aborted = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    on_cancel.Reset();

    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    Duration namelookup = micros(easy, CURLINFO_NAMELOOKUP_TIME_T);
    Duration connected = micros(easy, CURLINFO_CONNECT_TIME_T);
    Duration appconnect = micros(easy, CURLINFO_APPCONNECT_TIME_T);
    Duration first_byte = micros(easy, CURLINFO_STARTTRANSFER_TIME_T);
    char* redirect_raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect_raw);
    std::string redirect = redirect_raw != nullptr ? redirect_raw : "";

    // Removing an unfinished transfer closes its connection, so nothing half-read is reused.
    curl_multi_remove_handle(multi, easy);
    pool_->Give(multi);

    std::optional<Error> failure;
    if (aborted) {
      failure = token_error();
    } else if (result == CURLE_WRITE_ERROR && t.truncated) {
      // Our own stop at the body limit.
    } else if (result != CURLE_OK) {
      std::string reason = errbuf[0] != '\0' ? lowerFirst(errbuf) : curl_easy_strerror(result);
      std::string text = fmt::format("{}: {}", what, reason);
      switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
          failure = Error::WithDetail(std::move(text), DnsError{parts->host, true, false});
          break;
        case CURLE_PEER_FAILED_VERIFICATION:
          failure = Error::WithDetail(std::move(text), CertificateError{});
          break;
        case CURLE_OPERATION_TIMEDOUT:
          failure = Error::System(std::make_error_code(std::errc::timed_out), std::move(text))
                        .MarkTimeout(true);
          break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
          failure = os_errno != 0 ? internal::socketError(os_errno, what) : Error(std::move(text));
          break;
        default:
          failure = Error(std::move(text));
          break;
      }
    }
    if (failure && !t.head_done) return Unexpected(*failure);

    // Phases that happened in this hop replace those of earlier hops.
    if (connects > 0) {
      timings.dns = isIpLiteral(*parts) ? Duration::zero() : namelookup;
      timings.connect = connected - namelookup;
      timings.tls = appconnect > Duration::zero() ? appconnect - connected : Duration::zero();
    }
    timings.ttfb = (hop_start - start) + first_byte;
    timings.total = MonoNow() - start;

    const bool redirected =
        t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
    if (!failure && options_.follow_redirects && redirected && !redirect.empty() &&
        (!options_.allow_redirect || options_.allow_redirect(redirect))) {
      if (hop >= options_.max_redirects) {
        return Unexpected(Error(fmt::format("{}: stopped after {} redirects", what, hop)));
      }
      auto next = ParseUrl(redirect);
      if (!next) return Unexpected(Wrap(next.error(), what));
      if (!sameOrSubdomain(first->host, next->host)) {
        std::erase_if(headers, [](const HttpHeader& h) { return isSensitiveHeader(h.name); });
      }
      if (t.status != 307 && t.status != 308 && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const HttpHeader& h) { return isBodyHeader(h.name); });
      }
      url = std::move(redirect);
      continue;
    }

    HttpResponse response;
    response.status = t.status;
    response.url = url;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.body_truncated = t.truncated;
    response.body_error = std::move(failure);
    response.timings = timings;
    return response;
  }
}

HttpClientFactory DefaultHttpClientFactory() {
  return [](HttpClientOptions options) { return std::make_unique<HttpClient>(std::move(options)); };
}

}  // namespace corvane::platform
