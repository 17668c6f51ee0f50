/*
 * Carries out web_fetch: the "url" argument is checked for an http(s) scheme and for refused host
 * strings, then sent as a single request with a time limit, a body size cap and a cancel check. A
 * header callback stops the transfer before the body when the content type is not textual. The
 * body is decoded to UTF-8 with invalid bytes replaced, reduced to plain text when the type
 * mentions "html", and cut to MAX_FETCH_BYTES. strip_html is a single-pass scanner that tracks
 * whether it is inside a tag or inside a skipped element.
 */
#include "tools/web.hpp"

#include <chrono>
#include <optional>

#include "common/http.hpp"
#include "common/text.hpp"
#include "tools/registry.hpp"

namespace tw {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// text[at..] starts with name, ASCII case ignored, wholly inside the text.
bool matches_at(std::string_view text, std::size_t at, std::string_view name) {
  // The bounds are checked before the subtraction so it cannot wrap. Only the text side is
  // lowered, so `name` must already be lowercase.
  if (at > text.size() || text.size() - at < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (ascii_lower(text[at + k]) != name[k]) return false;
  return true;
}

bool is_text_type(std::string_view content_type) {
  const std::string lower = ascii_lowered(content_type);
  // A substring match: "application/json; charset=utf-8" passes through "json", and "text/html"
  // through "text".
  for (std::string_view t : FETCH_TEXT_TYPES)
    if (lower.find(t) != std::string::npos) return true;
  return false;
}

Json error_outcome(std::string text) { return Json{{"error", std::move(text)}}; }

}  // namespace

std::string strip_html(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  bool in_tag = false, last_space = false;
  std::optional<std::string_view> skipping;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (!in_tag && !skipping && s[i] == '<') {
      for (std::string_view name : STRIP_SKIPPED_ELEMENTS) {
        // A prefix match on the name right after '<', so "<script src=...>" enters skipping.
        if (matches_at(s, i + 1, name)) {
          skipping = name;
          break;
        }
      }
      if (skipping) {
        in_tag = true;
        ++i;
        continue;
      }
    }
    if (skipping) {
      const std::size_t len = skipping->size();
      // Only an exact "</script>" or "</style>" ends skipping, and it advances by 3 + len (8 for
      // "</style>"). If no closing tag follows, everything after the opening tag is dropped.
      if (s[i] == '<' && i + 1 < n && s[i + 1] == '/' && matches_at(s, i + 2, *skipping) && i + 2 + len < n &&
          s[i + 2 + len] == '>') {
        skipping.reset();
        in_tag = false;
        i += 3 + len;
      } else {
        ++i;
      }
      continue;
    }
    const char c = s[i];
    if (c == '<') {
      in_tag = true;
      ++i;
    } else if (c == '>') {
      // Each '>' stands for a space, so "<p>a</p><p>b</p>" gives " a b " before the trim, and "a
      // b" after it.
      if (!last_space) out += ' ';
      last_space = true;
      in_tag = false;
      ++i;
    } else if (in_tag) {
      ++i;
    } else {
      const std::size_t start = i;
      // Advances i past one code point, so the appended bytes keep a multi-byte character whole.
      const char32_t cp = next_code_point(s, i);
      if (is_unicode_space(cp)) {
        if (!last_space) out += ' ';
        last_space = true;
      } else {
        out.append(s.substr(start, i - start));
        last_space = false;
      }
    }
  }
  return std::string(trim(out));
}

Json tool_web_fetch(const Json& args, const std::function<bool()>& cancelled) {
  const Json* url_value = nullptr;
  if (args.is_object()) {
    auto it = args.find("url");
    if (it != args.end() && it->is_string()) url_value = &*it;
  }
  if (!url_value) return error_outcome("Missing 'url' argument");
  const std::string& url = url_value->get_ref<const std::string&>();
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return error_outcome("URL must start with http:// or https://");
  // A plain substring test, so the URL is refused when the string appears anywhere in it,
  // including the path or query.
  for (std::string_view host : FETCH_REFUSED_HOSTS)
    if (url.find(host) != std::string::npos) return error_outcome("Cannot fetch localhost URLs");

  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(FETCH_USER_AGENT)}};
  req.timeout = std::chrono::seconds(FETCH_TIMEOUT_SECS);
  req.max_body_bytes = MAX_FETCH_BODY_BYTES;
  req.cancelled = cancelled;
  std::string content_type;
  // The content type is judged before any of the body is read.
  req.on_head = [&](const http::Head& head) {
    // A reply without a Content-Type header counts as text/plain. Returning false ends the request
    // at the head and sets stopped_at_head.
    content_type = head.header("Content-Type").value_or(std::string(DEFAULT_CONTENT_TYPE));
    return is_text_type(content_type);
  };

  auto reply = http::send(req);
  if (!reply) {
    if (reply.error().cause == http::Cause::Cancelled) return error_outcome(std::string(CANCELLED_CALL_ERROR));
    if (reply.error().stage == http::Stage::Body) return error_outcome("Failed to read response: " + reply.error().text);
    return error_outcome("Failed to fetch " + url + ": " + reply.error().text);
  }
  if (reply->stopped_at_head) return Json{{"error", "Cannot process content type: " + content_type}, {"url", url}};

  std::string text = decode_utf8_lossy(reply->body);
  // HTML is stripped before truncating, so the size limit counts plain text only.
  if (ascii_lowered(content_type).find("html") != std::string::npos) text = strip_html(text);
  const bool truncated = text.size() > MAX_FETCH_BYTES;
  // The cut is moved back to a character boundary, so the result may be a few bytes under the
  // limit.
  if (truncated) text.resize(floor_char_boundary(text, MAX_FETCH_BYTES));
  return Json{{"content", std::move(text)}, {"content_type", content_type}, {"truncated", truncated}, {"url", url}};
}

}  // namespace tw
