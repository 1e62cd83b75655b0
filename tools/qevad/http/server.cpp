/*
 * Routes the panel's HTTP requests and keeps its event streams supplied with board state. Each
 * request reaches handle(), which checks the Host name and then passes it to write(), events() or
 * page_or_document(). The first stream makes follow() load a document into the feed and subscribe
 * to the core; later updates are posted to on_update(), and the feed's empty callback undoes the
 * subscription. The flag following_, the subscription and the reloadable TLS settings belong to
 * the io_context's thread once it runs, so stop(), reload_tls() and the core's callback post their
 * work there instead of touching them directly.
 */
#include "server.hpp"

#include <asio/post.hpp>

#include <stdexcept>

#include "core/channel.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "page_files.hpp"
#include "write_token.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

Reply json_reply(const json& body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = json_text(body);
  return reply;
}

// HTTP expects a 405 to name the permitted methods, so callers pass the Allow value that fits the
// path.
Reply not_allowed(const char* allow) {
  Reply reply = Reply::error(405, "method not allowed");
  reply.headers.push_back({"Allow", allow});
  return reply;
}

// The name in a Host header without its port; an IPv6 literal keeps its brackets.
std::string host_name(const std::string& host) {
  // "[::1]:8080" gives "[::1]"; cutting at the first colon would leave "[". Without a closing
  // bracket, npos + 1 wraps to 0 and the name comes out empty.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool ip_literal(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

// The parts are views into the caller's string, which must outlive them. The path must be empty or
// start with '/', since the first character is dropped unseen. "/api/outputs/3" gives "api",
// "outputs", "3"; a trailing slash adds an empty last part.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    path.remove_prefix(1);  // the '/'
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

// application/json, with parameters or none; not application/jsonp or application/json-seq.
bool json_media_type(const std::string* type) {
  if (type == nullptr) return false;
  std::string media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json";
}

// The write a path names, whatever its channel: /api/outputs/N, /api/counters/N/ACTION,
// /api/latches/N/clear.
std::optional<Kind> write_kind(const std::vector<std::string_view>& path) {
  // A returned kind guarantees at least three parts, which lets write() index path[2] unchecked.
  // The channel text itself is left to write(), so a bad channel is still recognised as a write
  // path.
  if (path.size() < 3 || path[0] != "api") return std::nullopt;
  const std::string_view family = path[1];
  if (path.size() == 3) return family == "outputs" ? std::optional(Kind::output) : std::nullopt;
  if (path.size() != 4) return std::nullopt;
  const std::string_view action = path[3];
  if (family == "counters" && (action == "start" || action == "stop")) return Kind::counting;
  if (family == "counters" && action == "clear") return Kind::counter_clear;
  if (family == "latches" && action == "clear") return Kind::latch_clear;
  return std::nullopt;
}

std::optional<bool> output_value(const std::string& body) {
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in nullopt like any other wrong body.
  const json parsed = json::parse(body, nullptr, false);
  const auto value = parsed.is_object() ? parsed.find("value") : parsed.end();
  if (!parsed.is_object() || value == parsed.end()) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // Accepts the integers 0 and 1; -1, 1.0 and "1" are not unsigned numbers and fall through to
  // nullopt.
  if (value->is_number_unsigned() && *value <= 1) return *value == 1;
  return std::nullopt;
}

}  // namespace

// Members are initialised in their declared order, so settings_ must stay first: the parameter has
// been moved from, and the later members read settings_. The work guard keeps io_.run() from
// returning while nothing is pending.
Server::Server(Settings settings, BoardCore& core)
    : settings_(std::move(settings)),
      core_(core),
      facts_{settings_.writes, settings_.heartbeat, settings_.confirm_outputs},
      work_(asio::make_work_guard(io_)),
      feed_(io_.get_executor(), {settings_.min_interval, settings_.heartbeat},
            settings_.max_streams),
      listener_(
          io_, settings_.limits, settings_.connection,
          [this](const Request& request, const Peer& peer) { return handle(request, peer); }) {
  if (settings_.writes && settings_.token.empty())
    throw std::logic_error("writes enabled without a token");
  // The last stream gone, the board is no longer polled for the panel.
  feed_.when_empty([this] {
    // From here GET /api/board reads the board on request again, and the next stream starts over
    // in follow().
    subscription_.reset();
    following_ = false;
  });
}

Server::~Server() { stop(); }

std::vector<asio::ip::tcp::endpoint> Server::start() {
  std::vector<asio::ip::tcp::endpoint> bound;
  // Listening comes first so that a failed bind throws while there is still no thread to join.
  bound.push_back(listener_.listen(settings_.listen, nullptr, settings_.loopback_only));
  if (settings_.https && settings_.tls)
    bound.push_back(listener_.listen(*settings_.https, settings_.tls));
  // Everything above is done before the thread exists; stop() only ever posts to it.
  thread_ = std::thread([this] { io_.run(); });
  return bound;
}

void Server::stop() {
  // Covers a server that never started, a start() that threw, and the destructor running after an
  // explicit stop(). The call must come from another thread, because a thread cannot join itself.
  if (!thread_.joinable()) return;
  asio::post(io_, [this] {
    // On this thread, as every other use of the subscription.
    subscription_.reset();
    // Updates the core posted earlier may still be queued; on_update() drops them once this is
    // false.
    following_ = false;
    feed_.stop();
    listener_.stop();
  });
  // Without the guard, run() returns as soon as its remaining handlers are done. The shutdown was
  // posted beforehand, so it still counts as work and runs before the join completes.
  work_.reset();
  thread_.join();
}

void Server::reload_tls(std::shared_ptr<asio::ssl::context> tls, RoleAreas roles) {
  asio::post(io_, [this, tls = std::move(tls), roles = std::move(roles)]() mutable {
    // The one before goes with the last connection that uses it.
    listener_.use_tls(tls);
    // Moved only now, because the listener had to be given the pointer first. The roles change in
    // the same handler, so no request is handled between the two assignments.
    settings_.tls = std::move(tls);
    settings_.role_areas = std::move(roles);
  });
}

bool Server::host_allowed(const std::string& host) const {
  // Names other than these would let a page of another site reach the panel by rebinding its
  // own name to this address.
  const std::string name = host_name(host);
  if (ip_literal(name) || name == "localhost") return true;
  for (const std::string& allowed : settings_.host_names)
    if (name == allowed) return true;
  return false;
}

Reply Server::handle(const Request& request, const Peer& peer) {
  // The reader lets an HTTP/1.0 request through without a Host; it counts as an empty name here,
  // which is neither an address nor localhost.
  const std::string* host = request.header("host");
  if (!host_allowed(host != nullptr ? *host : std::string()))
    return Reply::error(403, "host name not allowed (see [http] host_names)");
  // A named copy, since the parts point into it and write() uses them.
  const std::string path = request.path();
  const std::vector<std::string_view> parts = segments(path);
  if (const std::optional<Kind> kind = write_kind(parts)) {
    if (request.method != "POST") return not_allowed("POST");
    return write(request, peer, parts, *kind);
  }
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (path == "/events") return read ? events(request) : not_allowed("GET, HEAD");
  Reply reply = page_or_document(request);
  // Checked after the lookup so that an unknown path answers 404 whatever the method, and 405 is
  // kept for paths that exist.
  if (reply.status != 404 && !read) return not_allowed("GET, HEAD");
  return reply;
}

Reply Server::page_or_document(const Request& request) {
  const std::string path = request.path();
  if (path == "/api/board") {
    if (following_) {
      if (!feed_.has_document()) return Reply::error(503, "the board has not been read yet");
      Reply reply;
      reply.body = feed_.document_text();
      return reply;
    }
    // Nobody follows the board: read it now rather than poll it for nobody.
    const auto snapshot = core_.refresh(Families::all());
    return json_reply(board_document(core_.identity(), *snapshot, facts_));
  }
  for (const PageFile& file : page_files()) {
    if (file.path != path) continue;
    Reply reply;
    reply.content_type = file.content_type;
    reply.body = file.body;
    return reply;
  }
  return Reply::error(404, "not found");
}

void Server::follow() {
  // Later streams share the subscription of the first.
  if (following_) return;
  feed_.replace(board_document(core_.identity(), *core_.refresh(Families::all()), facts_));
  // Set once the feed holds a document, so a refresh that throws leaves the panel not following
  // and the next stream tries again.
  following_ = true;
  subscription_ = core_.subscribe(Families::all(), [this](const Update& update) {
    // The core's thread: the update goes to the panel's own.
    asio::post(io_, [this, update] { on_update(update); });
  });
}

void Server::on_update(const Update& update) {
  if (!following_ || !update.snapshot) return;
  // An initial update replaces the whole document; the others carry just what changed.
  if (update.initial)
    feed_.replace(board_document(core_.identity(), *update.snapshot, facts_));
  else
    // A command's outcome goes out at once, whatever the event rate.
    feed_.change(document_changes(*update.snapshot, update.changes), update.origin.has_value());
}

Reply Server::events(const Request& request) {
  // Tested before follow(), so a refused stream does not start the polling.
  if (feed_.full()) {
    Reply reply = Reply::error(503, "too many event streams");
    reply.headers.push_back({"Retry-After", "5"});
    return reply;
  }
  Reply reply;
  reply.content_type = "text/event-stream";
  // A HEAD request gets the headers alone and must not subscribe, as it opens no stream that could
  // later end.
  if (request.method == "HEAD") return reply;
  follow();
  reply.headers.push_back({"X-Accel-Buffering", "no"});
  // Runs later, when the connection is ready to stream; follow() has by then given the feed its
  // document.
  reply.stream = [this](const std::shared_ptr<Connection>& connection) { feed_.add(connection); };
  return reply;
}

Reply Server::write(const Request& request, const Peer& peer,
                    const std::vector<std::string_view>& path, Kind kind) {
  const std::string_view action = path.size() == 4 ? path[3] : std::string_view();
  Origin origin;
  const bool secure = peer.tls != nullptr;
  origin.protocol = secure ? "https" : "http";
  origin.peer = peer.text;
  // Reports the refusal to the core along with the origin as filled in so far. Malformed requests
  // below answer with Reply::error directly and are not reported.
  const auto refuse = [&](int status, const std::string& reason) {
    core_.refused(origin, reason);
    return Reply::error(status, reason);
  };
  if (!settings_.writes) return refuse(403, "writes are disabled in qevad's configuration");
  const std::string* origin_header = request.header("origin");
  const std::string* site = request.header("sec-fetch-site");
  const std::string* host = request.header("host");
  // An Origin that is sent, even empty, must be this very server.
  if ((origin_header != nullptr &&
       *origin_header !=
           (secure ? "https://" : "http://") + (host != nullptr ? *host : std::string())) ||
      (site != nullptr && *site != "same-origin" && *site != "none"))
    return refuse(403, "cross-site request refused");

  const std::optional<unsigned> channel = parse_channel(path[2]);
  if (!channel) return Reply::error(404, "no such channel");
  Command command{kind, *channel, 0};
  if (kind == Kind::output) {
    if (!json_media_type(request.header("content-type")))
      return Reply::error(415, "the body must be application/json");
    const std::optional<bool> value = output_value(request.body);
    if (!value) return Reply::error(400, R"(the body must be {"value": 0} or {"value": 1})");
    command.value = *value ? 1 : 0;
  } else if (kind == Kind::counting) {
    command.value = action == "start" ? 1 : 0;
  }

  // A client certificate's role that may make this write stands for the token.
  const auto role = secure && settings_.role_areas ? settings_.role_areas(peer.tls) : std::nullopt;
  const Area area = area_of(kind);
  // A role without this area is not refused outright: the request falls through and may still
  // present the token.
  if (role && role->second.allows(area)) {
    origin.principal = "role " + role->first;
    origin.writes = role->second;
  } else {
    const std::string* authorization = request.header("authorization");
    // The trailing space is part of the prefix, so "Bearer abc" leaves "abc" to compare.
    const std::string_view scheme = "Bearer ";
    if (authorization == nullptr || !authorization->starts_with(scheme) ||
        !token_matches(settings_.token, std::string_view(*authorization).substr(scheme.size()))) {
      Reply reply = refuse(401, "the write token is missing or wrong");
      reply.headers.push_back({"WWW-Authenticate", "Bearer"});
      return reply;
    }
    origin.principal = "token";
    // The token carries a fixed set of areas, whereas a role hands on its own.
    origin.writes = {true, true, false};
  }

  // The core can still refuse the command; each outcome but applied returns its own status here.
  const CommandResult result = core_.apply(command, origin);
  switch (result.outcome) {
    case Outcome::applied:
      break;
    case Outcome::writes_off:
      return Reply::error(403, outcome_text(result.outcome));
    case Outcome::no_such_channel:
      return Reply::error(404, "no such channel on this board");
    case Outcome::out_of_range:
      return Reply::error(400, outcome_text(result.outcome));
    case Outcome::stopping:
      return Reply::error(503, "qevad is stopping");
    // 502 because the failure lies in the call behind this server, not in the request.
    case Outcome::failed:
      return Reply::error(502, call_failure_text(result.failure));
  }
  const unsigned n = *channel;
  // Replies report what was read back, not what was asked for. A cleared counter returns the
  // number itself; the other kinds reduce it to true or false.
  const bool on = result.read_back != 0;
  switch (kind) {
    case Kind::output:
      return json_reply({{"output", n}, {"value", on}});
    case Kind::counting:
      return json_reply({{"counter", n}, {"running", on}});
    case Kind::counter_clear:
      return json_reply({{"counter", n}, {"value", result.read_back}});
    default:
      return json_reply({{"latch", n}, {"latched", on}});
  }
}

}  // namespace qevad::http
