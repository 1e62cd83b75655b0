#include "server.hpp"

#include <httplib.h>

#include <regex>
#include <stdexcept>

#include "bounded_pool.hpp"
#include "core/channel.hpp"
#include "page_files.hpp"
#include "write_token.hpp"

namespace qevad::http {
namespace {

// Workers beyond the stream limit, so the page, the document and writes are served while every
// stream slot is taken; and how many accepted connections may wait for one.
constexpr std::size_t kRequestWorkers = 8;
constexpr std::size_t kWaitingConnections = 64;
constexpr time_t kTimeoutSeconds = 5;

void error(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

std::string regex_escaped(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// The name in a Host header without its port; an IPv6 literal keeps its brackets.
std::string host_name(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool ip_literal(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

std::string reason(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request too large";
    case 414:
      return "request line too long";
    default:
      return "request refused";
  }
}

std::optional<unsigned> channel_of(const httplib::Request& request) {
  return parse_channel(request.matches[1].str());
}

std::string peer_of(const httplib::Request& request) {
  const bool v6 = request.remote_addr.find(':') != std::string::npos;
  return (v6 ? "[" + request.remote_addr + "]" : request.remote_addr) + ":" +
         std::to_string(request.remote_port);
}

}  // namespace

Server::Server(Settings settings, EventHub& hub, WriteHandler write)
    : settings_(std::move(settings)),
      hub_(hub),
      write_(std::move(write)),
      server_(std::make_unique<httplib::Server>()) {
  if (settings_.writes && settings_.token.empty())
    throw std::logic_error("writes enabled without a token");
  const std::size_t threads = settings_.max_streams + kRequestWorkers;
  server_->new_task_queue = [threads] { return new BoundedPool(threads, kWaitingConnections); };
  server_->set_payload_max_length(settings_.max_body);
  server_->set_read_timeout(kTimeoutSeconds, 0);
  server_->set_write_timeout(kTimeoutSeconds, 0);
  server_->set_keep_alive_timeout(kTimeoutSeconds);
  server_->set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  routes();
}

Server::~Server() { stop(); }

bool Server::host_allowed(const std::string& host) const {
  // Names other than these would let a page of another site reach the panel by rebinding its
  // own name to this address.
  const std::string name = host_name(host);
  if (ip_literal(name) || name == "localhost") return true;
  for (const std::string& allowed : settings_.host_names)
    if (name == allowed) return true;
  return false;
}

void Server::routes() {
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (!host_allowed(request.get_header_value("Host"))) {
          error(response, 403, "host name not allowed (see [http] host_names)");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) error(response, response.status, reason(response.status));
  });
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
        error(response, 500, "internal error");
      });

  for (const PageFile& file : page_files()) {
    server_->Get(
        regex_escaped(file.path), [&file](const httplib::Request&, httplib::Response& response) {
          response.set_content(file.body.data(), file.body.size(), std::string(file.content_type));
        });
  }

  server_->Get("/api/board", [this](const httplib::Request&, httplib::Response& response) {
    const auto document = hub_.latest();
    if (!document) return error(response, 503, "the board has not been read yet");
    response.set_content(document->dump(), "application/json");
  });

  server_->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    if (streams_.fetch_add(1) >= settings_.max_streams) {
      --streams_;
      response.set_header("Retry-After", "5");
      return error(response, 503, "too many event streams");
    }
    auto stream = std::make_shared<EventStream>(hub_);
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          const std::optional<std::string> event = stream->next();
          if (!event) {
            sink.done();
            return true;
          }
          return sink.write(event->data(), event->size());
        },
        [this](bool) { --streams_; });
  });

  // Every write passes the same checks, then its handler turns the request into a WriteRequest.
  const auto post =
      [this](const std::string& pattern,
             std::function<std::optional<WriteRequest>(const httplib::Request&, httplib::Response&)>
                 parse) {
        server_->Post(
            pattern, [this, parse](const httplib::Request& request, httplib::Response& response) {
              if (!settings_.writes)
                return error(response, 403, "writes are disabled in qevad's configuration");
              const std::string origin = request.get_header_value("Origin");
              const std::string site = request.get_header_value("Sec-Fetch-Site");
              if ((request.has_header("Origin") &&
                   origin != "http://" + request.get_header_value("Host")) ||
                  (!site.empty() && site != "same-origin" && site != "none"))
                return error(response, 403, "cross-site request refused");
              const std::string authorization = request.get_header_value("Authorization");
              const std::string_view scheme = "Bearer ";
              if (!authorization.starts_with(scheme) ||
                  !token_matches(settings_.token,
                                 std::string_view(authorization).substr(scheme.size()))) {
                response.set_header("WWW-Authenticate", "Bearer");
                return error(response, 401, "the write token is missing or wrong");
              }
              std::optional<WriteRequest> write = parse(request, response);
              if (!write) return;
              write->peer = peer_of(request);
              const WriteReply reply = write_(*write);
              response.status = reply.status;
              response.set_content(reply.body.dump(), "application/json");
            });
      };
  const auto channel_action = [](WriteKind kind) {
    return [kind](const httplib::Request& request,
                  httplib::Response& response) -> std::optional<WriteRequest> {
      const auto channel = channel_of(request);
      if (!channel) {
        error(response, 404, "no such channel");
        return std::nullopt;
      }
      return WriteRequest{kind, *channel, false, {}};
    };
  };

  post(R"(/api/outputs/([^/]+))",
       [](const httplib::Request& request,
          httplib::Response& response) -> std::optional<WriteRequest> {
         const auto channel = channel_of(request);
         if (!channel) {
           error(response, 404, "no such channel");
           return std::nullopt;
         }
         if (request.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
           error(response, 415, "the body must be application/json");
           return std::nullopt;
         }
         const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
         const auto value = body.is_object() ? body.find("value") : body.end();
         if (!body.is_object() || value == body.end() ||
             !(value->is_boolean() || (value->is_number_unsigned() && *value <= 1))) {
           error(response, 400, R"(the body must be {"value": 0} or {"value": 1})");
           return std::nullopt;
         }
         return WriteRequest{WriteKind::output,
                             *channel,
                             value->is_boolean() ? value->get<bool>() : *value == 1,
                             {}};
       });
  post(R"(/api/counters/([^/]+)/start)", channel_action(WriteKind::counter_start));
  post(R"(/api/counters/([^/]+)/stop)", channel_action(WriteKind::counter_stop));
  post(R"(/api/counters/([^/]+)/clear)", channel_action(WriteKind::counter_clear));
  post(R"(/api/latches/([^/]+)/clear)", channel_action(WriteKind::latch_clear));
}

int Server::start() {
  int port = settings_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(settings_.host);
    if (port < 0) port = 0;
  } else if (!server_->bind_to_port(settings_.host, port)) {
    port = 0;
  }
  if (port == 0)
    throw std::runtime_error("http: cannot listen on " + settings_.host + ":" +
                             std::to_string(settings_.port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port;
}

void Server::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace qevad::http
