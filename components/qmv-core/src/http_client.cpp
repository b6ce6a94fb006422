#include <curl/curl.h>

#include <sys/socket.h>
#include <cerrno>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmv/core/http.hpp"
#include "qmv/core/text.hpp"

namespace qmv::http {

namespace {

using Clock = std::chrono::steady_clock;

// The whole head of one answer may not grow beyond this; libcurl already caps
// a single line, this caps a flood of lines.
constexpr std::size_t kMaxHeadBytes = 1u << 20;
// Bodies of redirect answers are read and dropped so the connection can be
// reused, but only up to this size: past it the connection is given up and
// the redirect followed all the same.
constexpr std::size_t kMaxRedirectBody = 256u << 10;
// The longest sleep between two looks at the cancellation token and the
// deadlines; the token's eventfd wakes the loop sooner.
constexpr std::chrono::milliseconds kMaxPollWait{250};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A parsed address as libcurl's URL API sees it.
struct UrlHandle {
  CURLU* u = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(u); }

  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlHandle h;
  if (h.u == nullptr ||
      curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin o{h.part(CURLUPART_SCHEME), h.part(CURLUPART_HOST),
           h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

bool is_http_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// Resolves a Location value against the address that sent it. nullopt when
// it does not form an address at all.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  UrlHandle h;
  if (h.u == nullptr) return std::nullopt;
  if (curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string loc(location);
  if (curl_url_set(h.u, CURLUPART_URL, loc.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = h.part(CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

namespace detail {

// One reusable transfer: a multi handle, which owns the connection cache.
// libcurl's shared connection cache is not safe for concurrent threads, so
// connections are reused by handing whole multi handles from one request to
// the next instead. Each request gets an easy handle of its own: libcurl 7.88
// keeps a pointer into the previous transfer's stored header lines in a
// reused easy handle and follows it when the next answer begins with a
// folded line, a use after free.
struct Transfer {
  CURLM* multi = nullptr;
  Origin origin;  // of the last request, to prefer one with a warm connection

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct ClientState {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Transfer>> pool;

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  ~ClientState() {
    pool.clear();  // connections go before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Transfer> acquire(const std::optional<Origin>& origin) {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        auto it = pool.end() - 1;
        if (origin) {
          auto match = std::find_if(pool.rbegin(), pool.rend(),
                                    [&](const auto& t) { return t->origin == *origin; });
          if (match != pool.rend()) it = std::prev(match.base());
        }
        auto t = std::move(*it);
        pool.erase(it);
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    t->multi = curl_multi_init();
    if (t->multi == nullptr) return nullptr;
    return t;
  }

  void release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(pool_mutex);
    if (pool.size() < options.max_idle_handles) pool.push_back(std::move(t));
  }
};

}  // namespace detail

namespace {

// libcurl opens its sockets without close-on-exec; a connection must not
// leak into a program that another part of this process starts.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<detail::ClientState*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::ClientState*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Hands the transfer back to the pool when the request is over, but only
// when it was marked as ended cleanly: the connections of a transfer that
// failed (a protocol error, a time-out, a stop) are closed with it.
class Lease {
 public:
  Lease(detail::ClientState& state, std::unique_ptr<detail::Transfer> t)
      : state_(state), t_(std::move(t)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (t_ && reusable_) state_.release(std::move(t_));
  }
  void ended_cleanly() { reusable_ = true; }
  detail::Transfer* operator->() const { return t_.get(); }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  detail::ClientState& state_;
  std::unique_ptr<detail::Transfer> t_;
  bool reusable_ = false;
};

// The easy handle of one request.
class Easy {
 public:
  Easy() : easy_(curl_easy_init()) {}
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }
  CURL* get() const { return easy_; }

 private:
  CURL* easy_;
};

// Removes the easy handle from its multi handle on every way out.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

enum class Abort {
  none,
  refused_by_caller,  // on_head said no: a success
  stopped_by_caller,  // on_chunk said stop: a success
  head_too_large,
  bad_status_line,        // no "HTTP/" in capitals, or no three-digit status
                          // after "HTTP/x" and one space
  switched_protocols,     // a 101, which no request here asks for
  body_before_head,       // body bytes before any final head
  redirect_body_dropped,  // the rest of a long redirect body is not read
  callback_threw,
};

// State of one hop, reached from libcurl's callbacks.
struct Hop {
  const BodyHandler* handler = nullptr;
  std::string url;

  // The head is one wait under the idle limit, counted from the start of the
  // hop; once the body flows, each piece restarts it from last_activity.
  Clock::time_point started;
  Clock::time_point last_activity;
  std::size_t head_bytes = 0;
  // The first line of a head is its status line; the next head, after an
  // interim (1xx) one, begins with one again.
  bool awaiting_status = true;
  bool head_done = false;
  bool is_redirect = false;
  std::size_t redirect_body = 0;
  Head head;
  std::vector<Header> fields;  // of the head being read
  Abort abort = Abort::none;

  // Each status line begins a new head; interim (1xx) heads are dropped.
  // False when the line holds no status this code can read.
  bool start_head(std::string_view line) {
    head = Head{};
    head.url = url;
    fields.clear();
    awaiting_status = false;
    head_done = false;
    // libcurl takes a status line whose protocol name is in another letter
    // case for an HTTP/1.0 200 and frames the answer so, whatever its own
    // status says: a "100 Continue" becomes the final head, a 204 a body
    // read to the close. No reading of such a line is the server's.
    if (!line.starts_with("HTTP/")) return false;
    // "HTTP/1.1 200 OK" or "HTTP/2 200": one space, three digits, then the
    // end or a space.
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    auto rest = line.substr(sp + 1);
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      value = value * 10 + unsigned(rest[i] - '0');
    }
    if (value < 100) return false;
    head.status = static_cast<std::uint16_t>(value);
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  hop.last_activity = Clock::now();
  hop.head_bytes += n;
  if (hop.head_bytes > kMaxHeadBytes) {
    hop.abort = Abort::head_too_large;
    return 0;
  }
  std::string_view line(data, n);
  // Trailers of a chunked body come through here too; they are not the head,
  // whatever they begin with.
  if (hop.head_done) return n;
  // libcurl hands over only a line it took for a status line here; any
  // other line of the head is a field, whatever it begins with.
  if (hop.awaiting_status) {
    // A status that cannot be read would reach callers as 0.
    if (!hop.start_head(trim_ascii(line))) {
      hop.abort = Abort::bad_status_line;
      return 0;
    }
    // libcurl takes a 101 for the final head and hands whatever follows to
    // the body, while its status says more heads are to come: the server has
    // left HTTP, and nothing it sends after is an answer to this request.
    if (hop.head.status == 101) {
      hop.abort = Abort::switched_protocols;
      return 0;
    }
    return n;
  }
  if (trim_ascii(line).empty()) {
    if (hop.head.status >= 100 && hop.head.status <= 199) {
      hop.head_bytes = 0;
      hop.fields.clear();
      hop.awaiting_status = true;
      return n;
    }
    for (auto& f : hop.fields) hop.head.headers.add(std::move(f.name), std::move(f.value));
    hop.fields.clear();
    hop.head_done = true;
    hop.is_redirect = is_redirect_status(hop.head.status) && hop.head.headers.contains("location");
    if (!hop.is_redirect && hop.handler->on_head) {
      try {
        if (!hop.handler->on_head(hop.head)) {
          hop.abort = Abort::refused_by_caller;
          return 0;
        }
      } catch (...) {
        hop.abort = Abort::callback_threw;
        return 0;
      }
    }
    return n;
  }
  if (is_space(line.front())) {
    // An obsolete folded line continues the previous value.
    if (!hop.fields.empty()) {
      hop.fields.back().value += ' ';
      hop.fields.back().value += trim_ascii(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  hop.fields.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  hop.last_activity = Clock::now();
  // Bytes are body only after a final head: the caller's handler is never
  // given any before on_head has seen one.
  if (!hop.head_done) {
    hop.abort = Abort::body_before_head;
    return CURL_WRITEFUNC_ERROR;
  }
  if (hop.is_redirect) {
    hop.redirect_body += n;
    if (hop.redirect_body > kMaxRedirectBody) {
      hop.abort = Abort::redirect_body_dropped;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (!hop.handler->on_chunk) return n;
  try {
    if (!hop.handler->on_chunk(std::string_view(data, n))) {
      hop.abort = Abort::stopped_by_caller;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    hop.abort = Abort::callback_threw;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

Code classify(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Code::invalid_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Code::resolve;
    case CURLE_COULDNT_CONNECT:
      return Code::connect;
    case CURLE_OPERATION_TIMEDOUT:
      // Total and idle limits are kept by this code; libcurl only keeps the
      // connect time-out.
      return Code::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Code::tls;
    default:
      return Code::other;
  }
}

class Performer {
 public:
  Performer(detail::ClientState& state, const CancelToken& cancel)
      : state_(state), cancel_(cancel) {}

  std::expected<Head, Error> run(const Request& original, const BodyHandler& handler) {
    const auto start = Clock::now();
    const auto total = original.timeout ? original.timeout : state_.options.total_timeout;
    deadline_ = total ? std::optional(start + *total) : std::nullopt;

    Request req = original;
    if (auto e = check_request(req)) return std::unexpected(*e);

    std::vector<std::string> visited;
    for (;;) {
      auto hop = perform_hop(req, handler);
      if (!hop) return std::unexpected(std::move(hop.error()));
      Hop& h = **hop;
      if (!h.is_redirect) return std::move(h.head);

      // A Location that does not form an address leaves the answer as it is.
      auto target = resolve_location(req.url, *h.head.headers.get("location"));
      if (!target) return std::move(h.head);

      visited.push_back(req.url);
      auto target_origin = origin_of(*target);
      if (!target_origin || !is_http_scheme(target_origin->scheme)) {
        return std::unexpected(
            redirect_error(req.url, Code::redirect_refused, "redirect to a non-http(s) URL"));
      }
      const RedirectAttempt attempt{*target, visited};
      if (state_.options.redirect_policy) {
        auto verdict = state_.options.redirect_policy(attempt);
        if (!verdict) {
          return std::unexpected(redirect_error(req.url, Code::redirect_refused, verdict.error()));
        }
      } else if (visited.size() > state_.options.max_redirects) {
        return std::unexpected(
            redirect_error(req.url, Code::too_many_redirects, "too many redirects"));
      }

      if (origin_of(req.url) != target_origin) {
        req.headers.remove("authorization");
        req.headers.remove("cookie");
        req.headers.remove("proxy-authorization");
      }
      const auto status = h.head.status;
      if ((status == 303 && req.method != Method::head) ||
          ((status == 301 || status == 302) && req.method == Method::post)) {
        req.method = Method::get;
        req.body.clear();
        req.content_type.clear();
        req.headers.remove("content-type");
        req.headers.remove("content-length");
      }
      req.url = std::move(*target);
    }
  }

 private:
  static std::optional<Error> check_request(const Request& req) {
    auto origin = origin_of(req.url);
    if (!origin || !is_http_scheme(origin->scheme) || origin->host.empty()) {
      Error e;
      e.stage = Stage::builder;
      e.code = Code::invalid_url;
      e.url = req.url;
      e.detail = "not an http or https address";
      return e;
    }
    for (const auto& f : req.headers) {
      if (f.name.empty() || has_line_break_or_nul(f.name) || has_line_break_or_nul(f.value) ||
          f.name.find(':') != std::string::npos) {
        Error e;
        e.stage = Stage::builder;
        e.code = Code::other;
        e.url = req.url;
        e.detail = "invalid header " + f.name;
        return e;
      }
    }
    if (has_line_break_or_nul(req.content_type)) {
      Error e;
      e.stage = Stage::builder;
      e.url = req.url;
      e.detail = "invalid content type";
      return e;
    }
    return std::nullopt;
  }

  static Error redirect_error(std::string url, Code code, std::string reason) {
    Error e;
    e.stage = Stage::redirect;
    e.code = code;
    e.url = std::move(url);
    e.detail = std::move(reason);
    return e;
  }

  Error hop_error(const Hop& hop, Code code, std::string detail) const {
    Error e;
    e.stage = hop.head_done ? Stage::body : Stage::request;
    e.code = code;
    e.url = hop.url;
    e.detail = std::move(detail);
    if (hop.head_done) e.status = hop.head.status;
    return e;
  }

  std::expected<std::unique_ptr<Hop>, Error> perform_hop(const Request& req,
                                                         const BodyHandler& handler) {
    auto hop = std::make_unique<Hop>();
    hop->handler = &handler;
    hop->url = req.url;
    hop->started = Clock::now();
    hop->last_activity = hop->started;

    if (cancel_.is_cancelled())
      return std::unexpected(hop_error(*hop, Code::cancelled, "cancelled"));

    const auto origin = origin_of(req.url);
    Lease t(state_, state_.acquire(origin));
    if (!t) {
      Error e;
      e.stage = Stage::builder;
      e.url = req.url;
      e.detail = "cannot set up a transfer";
      return std::unexpected(e);
    }
    if (origin) t->origin = *origin;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Easy handle;
    if (handle.get() == nullptr) {
      Error e;
      e.stage = Stage::builder;
      e.url = req.url;
      e.detail = "cannot set up a transfer";
      return std::unexpected(e);
    }
    CURL* easy = handle.get();

    CurlSlist headers;
    bool ok = true;
    if (!state_.options.user_agent.empty() && !req.headers.contains("user-agent")) {
      ok &= headers.append("User-Agent: " + state_.options.user_agent);
    }
    for (const auto& f : req.headers) {
      // libcurl reads "Name:" as "remove the header"; "Name;" sends it empty.
      ok &= headers.append(f.value.empty() ? f.name + ";" : f.name + ": " + f.value);
    }
    if (req.method == Method::post) {
      if (!req.content_type.empty() && !req.headers.contains("content-type")) {
        ok &= headers.append("Content-Type: " + req.content_type);
      }
      ok &= headers.append("Expect:");
    }
    if (!ok) return std::unexpected(hop_error(*hop, Code::other, "out of memory"));

    const auto& o = state_.options;
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, state_.share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, hop.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, hop.get());
    if (o.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(o.connect_timeout.count()));
    }
    if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    if (o.receive_buffer > 0) {
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer));
    }
    switch (req.method) {
      case Method::get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
      case Method::head:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
      case Method::post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
        break;
    }

    Attached attached(t->multi, easy);
    if (!attached.ok())
      return std::unexpected(hop_error(*hop, Code::other, "cannot start the transfer"));
    CancelEvent wake(cancel_);

    for (;;) {
      int running = 0;
      if (curl_multi_perform(t->multi, &running) != CURLM_OK) {
        return std::unexpected(hop_error(*hop, Code::other, "transfer failed"));
      }
      if (running == 0) break;
      if (cancel_.is_cancelled())
        return std::unexpected(hop_error(*hop, Code::cancelled, "cancelled"));
      const auto now = Clock::now();
      if (deadline_ && now >= *deadline_) {
        return std::unexpected(hop_error(*hop, Code::timeout, "operation timed out"));
      }
      std::optional<Clock::time_point> idle_deadline;
      if (o.idle_timeout) {
        // A server dripping header lines does not hold the head open for
        // longer than one idle limit.
        idle_deadline = (hop->head_done ? hop->last_activity : hop->started) + *o.idle_timeout;
        if (now >= *idle_deadline) {
          return std::unexpected(hop_error(*hop, Code::stalled, "no data received (stalled)"));
        }
      }
      auto until = now + kMaxPollWait;
      if (deadline_) until = std::min(until, *deadline_);
      if (idle_deadline) until = std::min(until, *idle_deadline);
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      curl_waitfd extra{};
      extra.fd = wake.fd();
      extra.events = CURL_WAIT_POLLIN;
      const unsigned extra_count = wake.fd() >= 0 ? 1 : 0;
      if (curl_multi_poll(t->multi, &extra, extra_count, static_cast<int>(wait_ms), nullptr) !=
          CURLM_OK) {
        return std::unexpected(hop_error(*hop, Code::other, "transfer failed"));
      }
    }

    CURLcode rc = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
    }

    switch (hop->abort) {
      case Abort::none:
        break;
      case Abort::refused_by_caller:
      case Abort::stopped_by_caller:
      case Abort::redirect_body_dropped:
        t.ended_cleanly();
        return hop;
      case Abort::bad_status_line:
        return std::unexpected(hop_error(*hop, Code::other, "invalid HTTP status line"));
      case Abort::switched_protocols:
        return std::unexpected(
            hop_error(*hop, Code::other, "the server switched protocols unasked (HTTP 101)"));
      case Abort::body_before_head:
        return std::unexpected(hop_error(*hop, Code::other, "body bytes before the answer's head"));
      case Abort::head_too_large:
        return std::unexpected(hop_error(*hop, Code::header_too_large, "response head too large"));
      case Abort::callback_threw:
        return std::unexpected(hop_error(*hop, Code::other, "the body handler failed"));
    }
    // The body of a redirect is never used: one cut off or broken does not
    // stop the redirect from being followed.
    if (rc != CURLE_OK && hop->head_done && hop->is_redirect) return hop;
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      Code code = classify(rc);
      // A send or receive that the operating system gave up on (ETIMEDOUT)
      // is a time-out too, whatever libcurl's own code says.
      long os_errno = 0;
      if (code == Code::other || code == Code::connect) {
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ETIMEDOUT) code = Code::timeout;
      }
      // libcurl refuses an over-long header line as "out of memory" and an
      // over-long head with a text of its own; both mean the server sent too
      // much head.
      if (!hop->head_done) {
        if (rc == CURLE_OUT_OF_MEMORY) {
          code = Code::header_too_large;
          text = "response header line too long";
        } else if (text.find("response headers") != std::string::npos) {
          code = Code::header_too_large;
        }
      }
      return std::unexpected(hop_error(*hop, code, std::move(text)));
    }
    if (!hop->head_done) {
      return std::unexpected(hop_error(*hop, Code::other, "no answer received"));
    }
    t.ended_cleanly();
    return hop;
  }

  detail::ClientState& state_;
  const CancelToken& cancel_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

std::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  auto state = std::make_shared<detail::ClientState>();
  state->options = std::move(options);
  state->share = curl_share_init();
  auto fail = [](std::string detail) {
    Error e;
    e.stage = Stage::builder;
    e.detail = std::move(detail);
    return std::unexpected(e);
  };
  if (state->share == nullptr) return fail("cannot create the shared cache");
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  if (curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return fail("cannot share caches");
  }
  return Client(std::move(state));
}

const ClientOptions& Client::options() const {
  return state_->options;
}

std::expected<Head, Error> Client::stream(const Request& request, const BodyHandler& handler,
                                          const CancelToken& cancel) const {
  try {
    return Performer(*state_, cancel).run(request, handler);
  } catch (const std::exception& e) {
    Error err;
    err.url = request.url;
    err.detail = e.what();
    return std::unexpected(err);
  } catch (...) {
    Error err;
    err.url = request.url;
    err.detail = "unexpected failure";
    return std::unexpected(err);
  }
}

std::expected<Response, Error> Client::fetch(const Request& request, const CancelToken& cancel,
                                             std::size_t max_body) const {
  Response response;
  bool too_large = false;
  BodyHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > max_body - std::min(max_body, response.body.size())) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  auto head = stream(request, handler, cancel);
  if (!head) return std::unexpected(std::move(head.error()));
  if (too_large) {
    Error e;
    e.stage = Stage::body;
    e.code = Code::body_too_large;
    e.url = head->url;
    e.status = head->status;
    e.detail = "body larger than " + std::to_string(max_body) + " bytes";
    return std::unexpected(e);
  }
  static_cast<Head&>(response) = std::move(*head);
  return response;
}

}  // namespace qmv::http
