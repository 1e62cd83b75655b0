#include "request_reader.hpp"

#include <algorithm>
#include <charconv>

namespace qevad::http {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), token_char);
}

// Field values: visible characters, blanks and bytes of other encodings; no controls.
bool value_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), lower);
  return result;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the comma-separated list `list` names `option` (case-insensitively).
bool lists(std::string_view list, std::string_view option) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (lowered(trimmed(list.substr(0, comma))) == option) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ReadResult refused(int status, std::string reason) {
  ReadResult result;
  result.state = ReadState::refused;
  result.status = status;
  result.reason = std::move(reason);
  return result;
}

bool parse_request_line(std::string_view line, Request& request, ReadResult& error) {
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    error = refused(400, "malformed request line");
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method) || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F;
      })) {
    error = refused(400, "malformed request line");
    return false;
  }
  if (version == "HTTP/1.1") {
    request.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    request.minor_version = 0;
  } else if (version.starts_with("HTTP/") && version.size() == 8 && version[6] == '.') {
    error = refused(505, "only HTTP/1.0 and HTTP/1.1 are served");
    return false;
  } else {
    error = refused(400, "malformed request line");
    return false;
  }
  request.method = method;
  request.target = target;
  return true;
}

bool parse_header_line(std::string_view line, Request& request, ReadResult& error) {
  const auto colon = line.find(':');
  // A line that starts with a blank continues the one before (obsolete folding): refused, as
  // is a blank before the colon, which some readers would take as part of the name.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    error = refused(400, "malformed header line");
    return false;
  }
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), value_char)) {
    error = refused(400, "malformed header line");
    return false;
  }
  request.headers.push_back({lowered(line.substr(0, colon)), std::string(value)});
  return true;
}

std::size_t count(const Request& request, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(request.headers.begin(), request.headers.end(),
                    [name](const HeaderField& field) { return field.name == name; }));
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const HeaderField& field : headers)
    if (field.name == name) return &field.value;
  return nullptr;
}

std::string Request::path() const { return target.substr(0, target.find('?')); }

ReadResult read_request(std::string_view bytes, const RequestLimits& limits,
                        ReadProgress& progress) {
  // The head, line by line, each limit checked as soon as it could be broken. Only the bytes a
  // limit allows are looked at, so the same bytes give the same answer however they arrive.
  std::size_t& head_end = progress.head_end;
  while (head_end == 0) {
    const std::size_t start = progress.scanned;
    const bool request_line = progress.header_start == 0;
    const std::size_t allowed =
        request_line
            ? limits.request_line
            : limits.header_bytes - std::min(limits.header_bytes, start - progress.header_start);
    const std::size_t end = bytes.find(kLineEnd, start);
    // Where the line's content ends so far: a carriage return at the very end may be its end.
    std::size_t reach = end;
    if (end == std::string_view::npos)
      reach = !bytes.empty() && bytes.back() == '\r' ? bytes.size() - 1 : bytes.size();
    // A line feed, carriage return or NUL inside a line: no later byte makes it valid (a
    // carriage return at the very end may still be followed by its line feed).
    const std::size_t window = std::min(reach, start + allowed);
    for (std::size_t at = start; at < window; ++at) {
      const char c = bytes[at];
      if (c == '\n' || c == '\0' || (c == '\r' && at + 1 < bytes.size()))
        return refused(400, "malformed request");
    }
    if (reach - start > allowed)
      return request_line ? refused(414, "request line too long")
                          : refused(431, "header lines too large");
    if (end == std::string_view::npos) return {};
    progress.scanned = end + kLineEnd.size();
    if (request_line) {
      progress.header_start = progress.scanned;
      continue;
    }
    if (end == start) {
      head_end = progress.scanned;
      break;
    }
    if (++progress.lines > limits.header_lines) return refused(431, "too many header lines");
  }

  ReadResult result;
  Request& request = result.request;
  const std::size_t line_end = bytes.find(kLineEnd);
  if (!parse_request_line(bytes.substr(0, line_end), request, result)) return result;
  std::size_t at = line_end + kLineEnd.size();
  while (at + kLineEnd.size() < head_end) {
    const std::size_t end = bytes.find(kLineEnd, at);
    if (!parse_header_line(bytes.substr(at, end - at), request, result)) return result;
    at = end + kLineEnd.size();
  }

  if (request.header("transfer-encoding") != nullptr)
    return refused(411, "a request body needs a Content-Length (no transfer coding)");
  const std::size_t hosts = count(request, "host");
  if (hosts > 1 || (hosts == 0 && request.minor_version == 1))
    return refused(400, "a request needs exactly one Host header");
  std::size_t length = 0;
  if (const std::string* text = request.header("content-length")) {
    if (count(request, "content-length") > 1) return refused(400, "repeated Content-Length");
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (text->empty() || error == std::errc::invalid_argument ||
        end != text->data() + text->size() || text->front() == '+' || text->front() == '-')
      return refused(400, "malformed Content-Length");
    if (error == std::errc::result_out_of_range || length > limits.body)
      return refused(413, "request body too large");
  }
  // Without a length and a transfer coding a request has no body (HTTP/1.1 and 1.0 alike).
  if (bytes.size() - head_end < length) return {};
  request.body = bytes.substr(head_end, length);

  const std::string* connection = request.header("connection");
  request.keep_alive = request.minor_version == 1
                           ? !(connection != nullptr && lists(*connection, "close"))
                           : (connection != nullptr && lists(*connection, "keep-alive"));
  result.state = ReadState::complete;
  result.size = head_end + length;
  return result;
}

}  // namespace qevad::http
