/*
 * Sends one HTTP request at a time through libcurl behind the Transport interface. send configures
 * an easy handle, then perform drives it on a private multi handle so that a cancel can end a
 * wait. While it runs, on_header and on_body record progress in an Exchange: which head is final,
 * whether it refused, whether it redirected, and whether a size limit was passed. send then reads
 * those flags in a fixed order (cancel, refusal, hook stop, oversize, libcurl error, missing head,
 * success) to pick one outcome. Every error it returns passes through fail, which masks the
 * request's secrets and URL.
 */
#include "common/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

#include "common/text.hpp"

namespace tw::http {

namespace {

// Only ASCII letters are folded to lower case; every other byte must match exactly. For example,
// "Location" equals "lOCATION", but strings of different lengths are never equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Spaces and tabs are stripped at both ends, and CR and LF only at the end, so a received header
// line such as " a: b\r\n" becomes "a: b".
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Runs once per process, whichever thread sends first, so libcurl's global setup always happens
// before the first easy handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Detached threads may still be in a TLS exchange while the host process
    // exits (a tool killed at the end of run() wakes the worker into its next
    // request): OpenSSL must not free its tables under them at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// What the callbacks learn while one exchange runs.
struct Exchange {
  // Points at the caller's Request and is valid only for the duration of send.
  const Request* request = nullptr;
  Head head;                // the head being received
  bool in_head = false;     // between a status line and its blank line
  bool final_head = false;  // the final head has been accepted; body bytes count
  bool saw_redirect = false;
  bool refused = false;             // the final head has status >= 400
  bool reading_error_body = false;  // ...and the caller wants its body
  bool error_body_too_big = false;
  bool hook_stopped = false;
  bool too_big = false;
  // Receives a copy of the final head and the body bytes. For a refusal whose body is wanted, that
  // body also collects here.
  Response response;
};

// A 3xx reply other than 304 that carries a Location header counts as an intermediate head that
// libcurl goes on to follow. For example, 302 with Location is followed, while 304, or a 301
// without Location, is final.
bool is_followed_redirect(const Head& h) {
  return h.status >= 300 && h.status < 400 && h.status != 304 && h.header("Location").has_value();
}

// libcurl calls this for every header line of every head, interim and redirect heads included.
// Returning n lets the transfer go on; returning 0 makes libcurl abort it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new head and discards the previous one's headers. The status is the run
  // of digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and a line with no digits
  // there gives 0.
  if (line.starts_with("HTTP/")) {
    ex->head = Head{};
    ex->in_head = true;
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    ex->head.status = status;
    return n;
  }
  std::string_view t = trim_ascii(line);
  // A blank line closes the current head; outside a head it is ignored.
  if (t.empty()) {
    if (!ex->in_head) return n;
    ex->in_head = false;
    const Head& h = ex->head;
    // A refusal aborts the transfer at once unless the caller's read_error_body asks for its body.
    if (h.status >= 400) {
      ex->refused = true;
      const auto& wanted = ex->request->read_error_body;
      if (wanted && wanted(h.status)) {
        ex->reading_error_body = true;
        return n;
      }
      return 0;  // nobody wants the body of this refusal
    }
    // For example a 101 reply, after which another head follows.
    if (h.status < 200) return n;  // interim reply
    if (is_followed_redirect(h)) {
      ex->saw_redirect = true;
      return n;
    }
    ex->final_head = true;
    ex->response.head = h;
    // If on_head returns false, the transfer is aborted here. send then returns the response
    // marked stopped_at_head instead of an error.
    if (ex->request->on_head && !ex->request->on_head(h)) {
      ex->hook_stopped = true;
      return 0;
    }
    return n;
  }
  // Header lines are split at their first colon and both sides trimmed, so "Host: a:80" keeps the
  // value "a:80". A line without a colon is dropped.
  if (ex->in_head) {
    auto colon = t.find(':');
    if (colon != std::string_view::npos)
      ex->head.headers.emplace_back(std::string(trim_ascii(t.substr(0, colon))),
                                    std::string(trim_ascii(t.substr(colon + 1))));
  }
  return n;
}

// The limit checks compare n with the room left (limit minus size) rather than adding to size.
// Because bytes are appended only when they fit, size never exceeds the limit and the subtraction
// cannot wrap. For example, with a limit of 10 and 8 bytes held, a 3-byte chunk is refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string& body = ex->response.body;
  if (ex->refused) {
    if (!ex->reading_error_body || n > ex->request->max_error_body_bytes - body.size()) {
      ex->error_body_too_big = true;
      return 0;
    }
    body.append(data, n);
    return n;
  }
  // These bytes come before the final head, so they are accepted and dropped.
  if (!ex->final_head) return n;  // body of a redirect
  if (n > ex->request->max_body_bytes - body.size()) {
    ex->too_big = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

// The OS error text is appended only for a positive errno; 0 leaves the text unchanged.
std::string with_os_error(std::string text, long os_errno) {
  if (os_errno > 0) {
    text += ": ";
    text += os_error_text(int(os_errno));
  }
  return text;
}

Error error_of(std::string text, Stage stage, Cause cause) {
  Error e;
  e.text = std::move(text);
  e.stage = stage;
  e.cause = cause;
  return e;
}

// Gives the URL libcurl last used, after any redirects, or an empty view when there is none. The
// view points into the handle and is valid only until curl_easy_cleanup.
std::string_view effective_url(CURL* h) {
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  return url ? std::string_view(url) : std::string_view();
}

// True only for "http" or "https" in any case before "://"; a URL without "://" is false.
bool allowed_scheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https");
}

// The default stage comes from how far the exchange got: Body once the final head was accepted,
// else Head if connected, else Connect. For example, an https request whose TCP connect succeeded
// but whose TLS handshake did not has tls_us of 0, so it counts as Connect. The cases below
// override the stage where the code fixes it.
Error describe(CURLcode rc, CURL* h, const Exchange& ex) {
  Error e;
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_us = 0, tls_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  const std::string_view url = ex.request->url;
  // Over https the connection counts as made once the TLS handshake is done.
  const bool connected = url.starts_with("https://") ? tls_us > 0 : connect_us > 0;
  e.stage = ex.final_head ? Stage::Body : (connected ? Stage::Head : Stage::Connect);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      e.stage = Stage::Connect;
      e.cause = Cause::Dns;
      e.text = "Dns Failed: could not resolve the host name";
      break;
    case CURLE_COULDNT_CONNECT:
      e.stage = Stage::Connect;
      e.cause = Cause::Connect;
      e.text = with_os_error("Connection Failed: Connect error", os_errno);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The timeout message follows the same progress: body, connection, or reply head.
      e.timed_out = true;
      e.cause = Cause::TimedOut;
      if (ex.final_head)
        e.text = std::string(BODY_TIMEOUT_TEXT);
      else if (!connected)
        e.text = "Connection Failed: Connect error: timed out connecting";  // TCP or TLS
      else
        e.text = "Network Error: timed out reading response";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      e.stage = Stage::Connect;
      e.cause = Cause::Connect;
      e.text = "Connection Failed: TLS error: handshake failed";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      e.stage = Stage::Connect;
      e.cause = Cause::Connect;
      e.text = "Connection Failed: TLS error: certificate verification failed";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      e.stage = Stage::Head;
      e.cause = Cause::Protocol;
      e.text = "Too Many Redirects";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what libcurl says when the reply is not HTTP at all; then the
      // URL it was fetching has a scheme we allow.
      if (allowed_scheme(effective_url(h))) {
        e.stage = Stage::Head;
        e.cause = Cause::Protocol;
        e.text = "Bad Status: malformed status line";
      } else if (ex.saw_redirect) {
        e.stage = Stage::Head;
        e.cause = Cause::Protocol;
        e.text = "Bad Header: redirect to an unsupported URL scheme";
      } else {
        e.stage = Stage::Connect;
        e.text = "Network Error: unsupported URL scheme";
      }
      break;
    case CURLE_URL_MALFORMAT:
      e.stage = Stage::Connect;
      e.text = "Network Error: malformed URL";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      e.cause = Cause::Protocol;
      e.text = ex.final_head ? "Network Error: malformed reply" : "Bad Status: malformed status line";
      break;
    case CURLE_GOT_NOTHING:
      e.stage = Stage::Head;
      e.cause = Cause::Broken;
      e.text = "Network Error: the connection closed without a reply";
      break;
    case CURLE_SEND_ERROR:
      e.cause = Cause::Broken;
      e.text = with_os_error("Network Error: failed to send the request", os_errno);
      break;
    case CURLE_PARTIAL_FILE:
      e.cause = Cause::Broken;
      e.text = "Network Error: the connection closed before the end of the body";
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.cause = Cause::Protocol;
      e.text = "Network Error: the body's content encoding is invalid";
      break;
    case CURLE_RECV_ERROR:
      e.cause = Cause::Broken;
      e.text = with_os_error(ex.final_head ? "Network Error: the connection broke off while reading the body"
                                           : "Network Error: the connection broke off before the reply",
                             os_errno);
      break;
    default:
      e.text = ex.final_head ? "Network Error: reading the body failed" : "Network Error: the request failed";
      break;
  }
  return e;
}

// Each request gets a new connection that is never reused. An empty proxy string makes libcurl use
// no proxy, even one named in the environment.
class CurlTransport final : public Transport {
 public:
  Result send(const Request& req) override {
    global_init();
    Exchange ex;
    ex.request = &req;
    CURL* h = curl_easy_init();
    if (!h) return fail(req, error_of("Network Error: the request could not be set up", Stage::Connect, Cause::Other));

    // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" with POST
    // bodies. The list must outlive the transfer and is freed after the handle is cleaned up.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals, which a process that sends from several threads cannot
    // share.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS, which describe turns into
    // "Too Many Redirects".
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // libcurl decodes gzip before calling on_body, so max_body_bytes limits the decoded size.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer ended in name resolution (a cancel, a time-out) leaves the
    // resolver thread to finish on its own instead of waiting for it.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    long timeout_ms = long(req.timeout.count());
    // In libcurl, 0 means no time-out at all, so a zero or negative timeout becomes 1 ms and fails
    // almost at once instead of never.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    // Any method other than "POST" is sent as a GET. POSTFIELDS is not copied by libcurl, so
    // req.body must stay alive until perform returns, which it does within send.
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = CURLE_OK;
    bool cancelled = false;
    // A request cancelled before the transfer starts is never sent. describe then reports the
    // Connect stage, since nothing connected.
    if (req.cancelled && req.cancelled()) {
      cancelled = true;  // never sent
    } else {
      rc = perform(h, req, cancelled);
    }
    // Refusal, hook stop and oversize are checked before rc because their callbacks returned 0,
    // which makes libcurl report a write error that must not replace them.
    Result out;
    if (cancelled) {
      Error e = describe(CURLE_OK, h, ex);
      e.cause = Cause::Cancelled;
      e.text = std::string(CANCELLED_TEXT);
      out = fail(req, std::move(e));
    } else if (ex.refused) {
      Error e = error_of("status code " + std::to_string(ex.head.status), Stage::Head, Cause::Refused);
      e.status = ex.head.status;
      // The error body is kept only if the transfer finished and the body stayed within
      // max_error_body_bytes.
      if (ex.reading_error_body && rc == CURLE_OK && !ex.error_body_too_big) e.body = std::move(ex.response.body);
      out = fail(req, std::move(e));
    } else if (ex.hook_stopped) {
      ex.response.stopped_at_head = true;
      out = std::move(ex.response);
    } else if (ex.too_big) {
      Error e = error_of(std::string(TOO_BIG_TEXT), Stage::Body, Cause::TooBig);
      e.too_big = true;
      out = fail(req, std::move(e));
    } else if (rc != CURLE_OK) {
      out = fail(req, describe(rc, h, ex));
    } else if (!ex.final_head) {
      out = fail(req, error_of("Bad Status: no reply head", Stage::Head, Cause::Protocol));
    } else {
      out = std::move(ex.response);
    }
    // The easy handle is cleaned up before the header list that it still references is freed.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return out;
  }

 private:
  // Runs the transfer on a multi handle of its own, so that a wait on the
  // network can end for a cancel; without a cancel it waits as
  // curl_easy_perform does. `cancelled` is set when the cancel ended it.
  static CURLcode perform(CURL* h, const Request& req, bool& cancelled) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      curl_multi_cleanup(multi);
      return CURLE_FAILED_INIT;
    }
    // With a cancel check, each wait is bounded by CANCEL_CHECK_INTERVAL, which limits how long a
    // cancel goes unnoticed. Without one, the 1000 ms waits only pace the loop.
    const int wait_ms = req.cancelled ? int(CANCEL_CHECK_INTERVAL.count()) : 1000;
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // Once nothing runs, the single transfer's result is its done message. With no such message,
      // CURLE_FAILED_INIT is reported instead.
      if (running == 0) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(multi, &left);
        rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (req.cancelled && req.cancelled()) {
        cancelled = true;
        break;
      }
      // Returns early when the transfer has something to do or a timer of
      // its own (the time-outs) runs out.
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
    // The easy handle is detached here so that send can reuse it for getinfo and then clean it up.
    curl_multi_remove_handle(multi, h);
    curl_multi_cleanup(multi);
    return rc;
  }

  // The full request URL is masked along with the secrets, in both the text and any error body.
  static std::unexpected<Error> fail(const Request& req, Error e) {
    std::vector<std::string> secrets = req.secrets;
    secrets.push_back(req.url);
    e.text = mask_secrets(std::move(e.text), secrets);
    if (e.body) e.body = mask_secrets(std::move(*e.body), secrets);
    return std::unexpected(std::move(e));
  }
};

}  // namespace

// Matching is case-insensitive and the first match wins, so a repeated header yields only its
// first value.
std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return std::nullopt;
}

Transport& default_transport() {
  static CurlTransport* transport = new CurlTransport();  // leaked: threads may outlive main
  return *transport;
}

Result send(const Request& request) { return default_transport().send(request); }

// Each occurrence of a secret becomes "***". The search resumes just past the inserted stars, so
// they are never matched again. Empty secrets are skipped because an empty string would match at
// every position. For example, "key=abc&x" with secret "abc" gives "key=***&x".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3))
      text.replace(pos, s.size(), "***");
  }
  return text;
}

}  // namespace tw::http
