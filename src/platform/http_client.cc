#include "platform/http_client.h"

#include "base/errors.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "platform/dns_error.h"
#include "platform/host_lookup.h"
#include "platform/internal/curl_sockets.h"
#include "platform/internal/http_head.h"
#include "platform/internal/http_proxy.h"
#include "platform/internal/http_redirect.h"
#include "platform/internal/tls_trust.h"
#include "platform/internal/url_parts.h"
#include "platform/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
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

using internal::effectivePort;
using internal::Hop;
using internal::initCurl;
using internal::isIpLiteral;
using internal::isNamed;
using internal::newHop;

// ---------------------------------------------------------------------------------------
// Requests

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

// Whether the request can be sent safely, once for the whole redirect chain: a method and
// header names of token characters, header values that cannot end the header early, and
// an http or https URL with a host. Its URL's parts, when it can.
Expected<UrlParts> checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) {
    return Unexpected(Error(fmt::format("invalid method {}", request.method)));
  }
  auto parts = ParseUrl(request.url);
  if (!parts) return Unexpected(parts.error());
  const std::string what = fmt::format("{} {}", request.method, RedactURL(request.url));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Unexpected(
        Error(fmt::format("{}: unsupported protocol scheme \"{}\"", what, parts->scheme)));
  }
  if (parts->host.empty())
    return Unexpected(Error(fmt::format("{}: no host in request URL", what)));
  for (const HttpHeader& h : request.headers) {
    if (!isToken(h.name) || !isSafeHeaderValue(h.value)) {
      return Unexpected(Error(fmt::format("{}: invalid header field {}", what, h.name)));
    }
  }
  return parts;
}

}  // namespace

Expected<HttpRequest> NewHttpRequest(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (auto ok = checkRequest(request); !ok) return Unexpected(ok.error());
  return request;
}

// ---------------------------------------------------------------------------------------
// The client

// Each request runs in a multi handle of its own, which also holds its connection cache:
// idle handles wait here for the next request, so concurrent requests never share one and
// sequential ones reuse open connections. (libcurl can keep connections in a share handle
// too, but does not support using them from several threads.) TLS sessions are in one
// share handle used by every request, so that a request that needs a new connection still
// resumes the TLS session an earlier one made. Names are resolved anew for every request
// (resolveRoute), so there is no cache of them to share.
struct HttpClient::Pool {
  static constexpr size_t kMaxIdle = 4;
  Mutex mu;
  std::vector<CURLM*> idle GUARDED_BY(mu);
  CURLSH* share = curl_share_init();
  // libcurl locks each kind of shared data on its own, through the callbacks below (which
  // the analysis cannot follow: the lock is taken in one and released in the other).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;

  Pool() {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    // Every transfer that used it is gone by now.
    curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<Pool*>(pool)->share_mu.at(data).lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* pool) {
    static_cast<Pool*>(pool)->share_mu.at(data).unlock();
  }

  CURLM* Take() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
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
  if (!options_.resolve) options_.resolve = LookupHost;
}

void HttpClient::Prepare() const { internal::prepareTls(*options_.trust_roots); }

HttpClient::~HttpClient() = default;

namespace {

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What one transfer produced: the response as it arrived, and how the transfer ended.
struct Transfer {
  // Filled by the callbacks as the response arrives.
  internal::ReplyHead head;
  size_t head_bytes = 0;  // of every head of the transfer, interim ones included
  size_t head_lines = 0;
  bool head_too_large = false;
  MonoTime head_at{};  // when the final head ended
  std::string body;
  std::optional<size_t> limit;
  std::optional<size_t> limit_unless_200;
  bool truncated = false;

  // Filled when the transfer is over.
  CURLcode result = CURLE_OK;
  bool aborted = false;  // the token ended it
  char errbuf[CURL_ERROR_SIZE] = {};
  long os_errno = 0;
  long connects = 0;
  Duration namelookup{};
  Duration connected{};
  Duration appconnect{};
  Duration first_byte{};
  std::string redirect;  // the Location, made absolute
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->head_bytes += line.size();
  ++t->head_lines;
  if (t->head_bytes > kMaxResponseHeadBytes || t->head_lines > kMaxResponseHeadLines) {
    t->head_too_large = true;
    return 0;  // stops the transfer; its connection is closed
  }
  if (internal::addHeadLine(t->head, line)) t->head_at = MonoNow();
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body follows the final head, so the status is known here.
  const std::optional<size_t> limit =
      t->head.status != 200 && t->limit_unless_200 ? t->limit_unless_200 : t->limit;
  if (limit) {
    size_t room = *limit - t->body.size();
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

Duration micros(CURL* easy, CURLINFO info) {
  curl_off_t us = 0;
  curl_easy_getinfo(easy, info, &us);
  return std::chrono::microseconds(us);
}

// Where one hop's transfer goes, and the addresses libcurl is to use for the names it
// would otherwise look up itself.
struct Route {
  std::string proxy;                  // "" for none
  std::vector<std::string> resolved;  // CURLOPT_RESOLVE entries, "host:port:addr,[v6]"
  Duration lookup{};                  // how long the last lookup took
};

std::string resolveEntry(std::string_view host, uint16_t port, const std::vector<IpAddr>& addrs) {
  std::string entry = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) entry += ',';
    // Appended piece by piece: g++ 12 at -O3 warns falsely about "[" + a temporary string.
    if (addrs[i].Is6()) {
      entry += '[';
      entry += addrs[i].ToString();
      entry += ']';
    } else {
      entry += addrs[i].ToString();
    }
  }
  return entry;
}

// Picks the proxy and resolves, through options.resolve, what libcurl will connect to: the
// server, or the proxy when one is used (the proxy resolves the server's name, except a
// SOCKS4 or SOCKS5 proxy, which is given the server's address). Resolving here rather than
// in libcurl gives the caller the resolver's own verdict (no such name, no answer in time,
// a server failure) and the host's resolution on every platform.
Expected<Route> resolveRoute(const Hop& hop, const Token& token, const HttpClientOptions& options,
                             std::optional<Duration> time_left) {
  Route route;
  route.proxy = internal::proxyFor(hop.parts, internal::proxyEnvNow());
  // Over plain http a proxy reads the whole request: what the caller meant for the server
  // alone is not sent that way.
  if (!route.proxy.empty() && hop.parts.scheme == "http") {
    for (const HttpHeader& h : hop.headers) {
      if (!internal::isCredentialHeader(h.name)) continue;
      return Unexpected(Error(fmt::format("{}: refused to send {} through proxy {} over plain http",
                                          hop.what, h.name, RedactURL(route.proxy))));
    }
  }
  // The lookups wait on the host's clock, as libcurl's waits do, and end with the caller's
  // token or the request's time limit, whichever comes first.
  CancelSource host_clock;
  const CancelCallback link = token.OnCancel([&host_clock] { host_clock.Cancel(); });
  std::optional<CancelSource> limit;
  if (time_left) limit.emplace(host_clock.token(), *time_left);
  const Token lookup_token = limit ? limit->token() : host_clock.token();
  auto lookup = [&](const std::string& host, uint16_t port) -> std::optional<Error> {
    const MonoTime began = MonoNow();
    auto addrs = options.resolve(lookup_token, host);
    route.lookup = MonoNow() - began;
    if (!addrs) return token.Done() ? TokenError(token, hop.what) : addrs.error();
    route.resolved.push_back(resolveEntry(host, port, *addrs));
    return std::nullopt;
  };

  bool resolve_server = route.proxy.empty();
  if (!route.proxy.empty()) {
    auto proxy = ParseUrl(route.proxy);
    if (!proxy) return Unexpected(Wrap(proxy.error(), hop.what));
    resolve_server = proxy->scheme == "socks4" || proxy->scheme == "socks5";
    if (!isIpLiteral(*proxy)) {
      const uint16_t port = proxy->port.value_or(proxy->scheme == "https" ? 443 : 1080);
      if (auto err = lookup(proxy->host, port)) {
        if (token.Done()) return Unexpected(*err);
        // Not the server's name: the error keeps the lookup's text and whether it timed
        // out, but not its DnsError, which callers would read as the server's verdict.
        return Unexpected(Error(fmt::format("{}: proxy {}: {}", hop.what, proxy->host, err->Text()))
                              .MarkTimeout(IsTimeout(*err)));
      }
    }
  }
  if (resolve_server && !isIpLiteral(hop.parts)) {
    if (auto err = lookup(hop.parts.host, effectivePort(hop.parts))) {
      return Unexpected(token.Done() ? *err : Wrap(*err, hop.what));
    }
  }
  return route;
}

// Sets `easy` up for one hop. `header_list` and `t` must outlive the transfer.
void configure(CURL* easy, const Hop& hop, const Route& route, Transfer& t, Slist& header_list,
               Slist& resolve_list, const HttpClientOptions& options,
               const internal::TrustBinding& roots, std::optional<Duration> time_left) {
  bool has_content_type = false;
  for (const HttpHeader& h : hop.headers) {
    header_list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    has_content_type = has_content_type || isNamed(h.name, "content-type");
  }
  // libcurl would otherwise add headers of its own choosing to requests with a body.
  header_list.add("Expect:");
  if (!hop.body.empty() && !has_content_type) header_list.add("Content-Type:");

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, internal::openCurlSocket);
  // Both set, so that libcurl reads no proxy variable of its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // libcurl finds every name it would look up here, so its own resolver (c-ares in some
  // builds, which bypasses the host's) is never asked.
  for (const std::string& entry : route.resolved) resolve_list.add(entry);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list.list);
  // A proxy's CONNECT reply must not pass for the server's response head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Redirects are ours to judge (nextHop), never libcurl's.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST" || hop.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }
  if (options.accept_gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  roots.Apply(easy);

  if (!options.reuse_connections) {
    // Every request measures the whole way: resolution, connect and a full handshake.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (time_left) {
    auto ms =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*time_left).count());
    // A limit beyond what the option holds (24 days where a long has 32 bits) is none.
    if (ms <= LONG_MAX) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
}

// Runs the transfer in `multi` until it ends or the token does, then reads what libcurl
// knows about it into `t`. The handle leaves `multi` before this returns: removing an
// unfinished transfer closes its connection, so nothing half-read is reused.
void perform(CURLM* multi, CURL* easy, const Token& token, Transfer& t) {
  curl_multi_add_handle(multi, easy);
  // The token wakes the loop below at once; the callback is gone before the multi handle
  // goes back to the pool.
  std::atomic<bool> cancelled = false;
  CancelCallback on_cancel = token.OnCancel([multi, &cancelled] {
    cancelled.store(true);
    curl_multi_wakeup(multi);
  });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      t.result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) t.result = msg->data.result;
      }
      break;
    }
    if (cancelled.load() || token.Done()) {
      t.aborted = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  on_cancel.Reset();

  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t.os_errno);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &t.connects);
  t.namelookup = micros(easy, CURLINFO_NAMELOOKUP_TIME_T);
  t.connected = micros(easy, CURLINFO_CONNECT_TIME_T);
  t.appconnect = micros(easy, CURLINFO_APPCONNECT_TIME_T);
  t.first_byte = micros(easy, CURLINFO_STARTTRANSFER_TIME_T);
  char* redirect = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) t.redirect = redirect;
  curl_multi_remove_handle(multi, easy);
}

Error timeLimitError(const Hop& hop) {
  return Error::System(std::make_error_code(std::errc::timed_out),
                       fmt::format("{}: time limit exceeded", hop.what))
      .MarkTimeout(true);
}

// The error that ended the transfer, in the terms callers classify on (see Do); nothing
// when it ran to its end or to the body limit.
std::optional<Error> failureOf(const Hop& hop, const Transfer& t, const Token& token) {
  if (t.aborted) return TokenError(token, hop.what);
  if (t.head_too_large) {
    return Error(fmt::format("{}: response head too large (over {} bytes or {} lines)", hop.what,
                             kMaxResponseHeadBytes, kMaxResponseHeadLines));
  }
  if (t.result == CURLE_OK || (t.result == CURLE_WRITE_ERROR && t.truncated)) return std::nullopt;
  std::string reason = t.errbuf[0] != '\0' ? lowerFirst(t.errbuf) : curl_easy_strerror(t.result);
  std::string text = fmt::format("{}: {}", hop.what, reason);
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Every name was resolved before the transfer (resolveRoute); libcurl can only have
      // been left without the addresses of one, which says nothing about the name.
      return Error(std::move(text));
    case CURLE_PEER_FAILED_VERIFICATION:
      return Error::WithDetail(std::move(text), CertificateError{});
    case CURLE_OPERATION_TIMEDOUT:
      return Error::System(std::make_error_code(std::errc::timed_out), std::move(text))
          .MarkTimeout(true);
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (t.os_errno != 0) return internal::socketError(t.os_errno, hop.what);
      return Error(std::move(text));
    default:
      return Error(std::move(text));
  }
}

// Phases that happened in this hop replace those of earlier hops.
void measure(HttpTimings& timings, const Route& route, const Transfer& t, MonoTime start,
             MonoTime hop_start) {
  timings.start = start;
  if (t.connects > 0) {
    timings.dns = route.lookup;
    timings.connect = t.connected - t.namelookup;
    timings.tls = t.appconnect > Duration::zero() ? t.appconnect - t.connected : Duration::zero();
  }
  timings.ttfb = (hop_start - start) + t.first_byte;
  timings.head = t.head.done ? t.head_at - start : Duration::zero();
  timings.total = MonoNow() - start;
}

}  // namespace

Expected<HttpResponse> HttpClient::Do(const Token& token, const HttpRequest& request) const {
  auto parts = checkRequest(request);
  if (!parts) return Unexpected(parts.error());
  const UrlParts origin = *parts;

  // The roots are loaded on first use (and again after the bundle changed), which costs
  // more than a whole TLS exchange; that is not part of the request and stays out of its
  // timings and time limit.
  const std::unique_ptr<internal::TrustBinding> roots = internal::bindRoots(*options_.trust_roots);

  // The limit bounds libcurl's waits, on the host's clock; the token ends the transfer
  // from its own clock through its callback.
  const MonoTime start = MonoNow();
  std::optional<MonoTime> deadline;
  if (options_.timeout) deadline = DeadlineAfter(start, *options_.timeout);

  Hop hop = newHop(request.method, request.url, std::move(*parts), request.headers, request.body);
  HttpTimings timings;
  for (int redirects = 0;; ++redirects) {
    if (token.Done()) return Unexpected(TokenError(token, hop.what));
    std::optional<Duration> time_left;
    if (deadline) {
      time_left = *deadline - MonoNow();
      if (*time_left <= Duration::zero()) return Unexpected(timeLimitError(hop));
    }

    auto route = resolveRoute(hop, token, options_, time_left);
    if (!route) return Unexpected(route.error());
    if (deadline) {
      time_left = *deadline - MonoNow();
      if (*time_left <= Duration::zero()) return Unexpected(timeLimitError(hop));
    }

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Unexpected(Error(fmt::format("{}: out of memory", hop.what)));
    struct EasyGuard {
      CURL* h;
      ~EasyGuard() { curl_easy_cleanup(h); }
    } easy_guard{easy};
    Transfer t;
    t.limit = request.max_body_bytes;
    t.limit_unless_200 = request.max_body_bytes_unless_200;
    Slist header_list;
    Slist resolve_list;
    configure(easy, hop, *route, t, header_list, resolve_list, options_, *roots, time_left);
    if (options_.reuse_connections && pool_->share != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
    }

    const MonoTime hop_start = MonoNow();
    CURLM* multi = pool_->Take();
    if (multi == nullptr) return Unexpected(Error(fmt::format("{}: out of memory", hop.what)));
    perform(multi, easy, token, t);
    pool_->Give(multi);

    std::optional<Error> failure = failureOf(hop, t, token);
    if (failure && !t.head.done) return Unexpected(*failure);
    measure(timings, *route, t, start, hop_start);

    if (!failure) {
      auto next = internal::nextHop(hop, t.head.status, t.redirect, origin, redirects, options_);
      if (!next) return Unexpected(next.error());
      if (*next) {
        hop = std::move(**next);
        continue;
      }
    }

    HttpResponse response;
    response.status = t.head.status;
    response.url = std::move(hop.url);
    response.headers = std::move(t.head.headers);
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
