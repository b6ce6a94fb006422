/*
 * Builds the HTTP support types: header-name checks, a header list that can hold several fields
 * with the same name, request builders, error text and the table of status reason phrases. Headers
 * keeps its fields in a vector in insertion order, and each lookup compares names ignoring ASCII
 * case. Error::message starts with wording chosen by the error's stage, then appends the url after
 * passing it through shown_text. text_with_causes adds the detail after that message, and the
 * status stage takes its wording from reason_phrase.
 */
#include <algorithm>
#include <string>

#include "qmv/core/http.hpp"
#include "qmv/core/shown_text.hpp"
#include "qmv/core/text.hpp"

namespace qmv::http {
// Accepts only non-empty names made of ASCII letters, digits and the marks in kMarks; "X-Id"
// passes, while "X Id" fails on the space and "" fails because it is empty.
bool is_header_name(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

Headers::Headers(std::initializer_list<Header> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// remove reads name before it is moved into add, so the two steps must stay in this order; all
// fields whose names match are dropped and a single new field goes at the end.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // Drops every match rather than only the first, so "Accept" also removes "accept" and "ACCEPT".
  std::erase_if(fields_, [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

// Returns the first match in insertion order; the view points into a stored string, so a later
// add, set or remove may leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : fields_) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Collects every matching value in insertion order and returns an empty vector when nothing
// matches; these views carry the same lifetime rule as get.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_) {
    if (equals_ignoring_ascii_case(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  return get(name).has_value();
}

// Sets only url and headers; every other field keeps its default value.
Request Request::get(std::string url, Headers headers) {
  Request r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Puts the media type in content_type rather than in the header list, which stays empty.
Request Request::post_json(std::string url, std::string json_text) {
  Request r;
  r.method = Method::post;
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.content_type = "application/json";
  return r;
}

bool Error::is_timeout() const {
  // Three codes count as a timeout here: a general timeout, a connect timeout and a stall.
  return code == Code::timeout || code == Code::connect_timeout || code == Code::stalled;
}

std::string Error::message() const {
  std::string text;
  switch (stage) {
    case Stage::builder:
      text = "builder error";
      break;
    case Stage::request:
      text = "error sending request";
      break;
    case Stage::redirect:
      text = "error following redirect";
      break;
    case Stage::body:
      text = "request or response body error";
      break;
    case Stage::status: {
      // A missing status becomes 0, and every value outside 400 to 499 takes the server wording:
      // 404 gives "HTTP status client error (404 Not Found)", while 0 gives "HTTP status server
      // error (0 <unknown status code>)".
      const std::uint16_t s = status.value_or(0);
      text = s >= 400 && s <= 499 ? "HTTP status client error (" : "HTTP status server error (";
      text += std::to_string(s);
      text += ' ';
      text += reason_phrase(s).value_or("<unknown status code>");
      text += ')';
      break;
    }
  }
  // An empty url adds nothing, so the message ends right after the stage wording.
  if (!url.empty()) {
    text += " for url (";
    text += shown_text(url);
    text += ')';
  }
  return text;
}

std::string Error::text_with_causes() const {
  std::string text = message();
  // The ": " separator is added only when a detail exists, so a bare message never ends with a
  // stray colon.
  if (!detail.empty()) {
    text += ": ";
    // The lower layer's words may quote an address too (a redirect target).
    text += shown_text(detail);
  }
  return text;
}

Error Error::from_status(std::uint16_t status, std::string url) {
  Error e;
  // Setting the stage to status sends message down its status branch; from_status(503, u) reads
  // "HTTP status server error (503 Service Unavailable)" followed by the url part.
  e.stage = Stage::status;
  e.code = Code::http_status;
  e.url = std::move(url);
  e.status = status;
  return e;
}

// Returned views point at string literals, so they stay valid; codes that are not listed, such as
// 306 or 499, give nullopt.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

}  // namespace qmv::http
