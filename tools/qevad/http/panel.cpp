#include "panel.hpp"

#include "log.hpp"
#include "write_token.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

const char* action_name(WriteKind kind) {
  switch (kind) {
    case WriteKind::output:
      return "output";
    case WriteKind::counter_start:
      return "counter start";
    case WriteKind::counter_stop:
      return "counter stop";
    case WriteKind::counter_clear:
      return "counter clear";
    case WriteKind::latch_clear:
      return "latch clear";
  }
  return "write";
}

}  // namespace

WebPanel::WebPanel(Context& context, const Config& config)
    : board_(context.board), config_(config.http), facts_{config_.writes, config_.heartbeat} {}

WebPanel::~WebPanel() { stop(); }

void WebPanel::start() {
  Settings settings;
  settings.host = config_.listen.host;
  settings.port = config_.listen.port;
  settings.host_names = config_.host_names;
  settings.writes = config_.writes;
  settings.max_streams = config_.max_streams;
  if (config_.writes) {
    const WriteToken token = load_write_token(config_.token_file, config_.generated_token_file);
    settings.token = token.value;
    log::notice("http: writes enabled; the write token " +
                std::string(token.generated ? "was generated into " : "is read from ") +
                token.file);
  }
  hub_ = std::make_shared<EventHub>(EventHub::Timing{
      std::chrono::milliseconds(1000 / config_.max_event_rate), config_.heartbeat});
  const Identity& identity = board_.identity();
  hub_->publish(board_document(identity, board_.snapshot(), facts_));
  subscription_ =
      board_.subscribe([hub = hub_, facts = facts_, &identity](const Snapshot& snapshot) {
        hub->publish(board_document(identity, snapshot, facts));
      });
  server_ = std::make_unique<Server>(
      settings, *hub_, [this](const WriteRequest& request) { return write(request); });
  port_ = server_->start();
  log::info("http: web panel on " + describe().substr(5));
}

void WebPanel::stop() {
  if (!server_) return;
  board_.unsubscribe(subscription_);
  hub_->stop();
  server_->stop();
  server_.reset();
}

void WebPanel::reload(const Config& config) {
  const HttpConfig& next = config.http;
  if (next.enabled != config_.enabled || next.listen.host != config_.listen.host ||
      next.listen.port != config_.listen.port || next.writes != config_.writes ||
      next.token_file != config_.token_file || next.host_names != config_.host_names ||
      next.max_streams != config_.max_streams || next.max_event_rate != config_.max_event_rate ||
      next.heartbeat != config_.heartbeat)
    log::warning("http: the changed [http] settings take effect when qevad restarts");
}

std::string WebPanel::describe() const {
  const std::string& host = config_.listen.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "http http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_) + "/";
}

WriteReply WebPanel::write(const WriteRequest& request) {
  const Identity& identity = board_.identity();
  const unsigned total =
      request.kind == WriteKind::output ? identity.digital_outputs : identity.digital_inputs;
  if (request.channel >= total) return {404, json{{"error", "no such channel on this board"}}};
  const unsigned ch = request.channel;
  WriteReply reply{200, json::object()};
  CallStatus status;
  switch (request.kind) {
    case WriteKind::output: {
      const auto result = board_.set_output(ch, request.value);
      status = result;
      reply.body = {{"output", ch}, {"value", result.value}};
      break;
    }
    case WriteKind::counter_start:
    case WriteKind::counter_stop: {
      const auto result = board_.set_counting(ch, request.kind == WriteKind::counter_start);
      status = result;
      reply.body = {{"counter", ch}, {"running", result.value}};
      break;
    }
    case WriteKind::counter_clear: {
      const auto result = board_.clear_counter(ch);
      status = result;
      reply.body = {{"counter", ch}, {"value", result.value}};
      break;
    }
    case WriteKind::latch_clear: {
      const auto result = board_.clear_latch(ch);
      status = result;
      reply.body = {{"latch", ch}, {"latched", result.value}};
      break;
    }
  }
  if (!status.ok()) {
    log::warning(std::string("http: ") + action_name(request.kind) + " " + std::to_string(ch) +
                 ": " + failure_text(status));
    return {502, json{{"error", failure_text(status)}}};
  }
  log::info(std::string("http: ") + action_name(request.kind) + " " + std::to_string(ch) +
            " done, reads back " + reply.body.dump());
  board_.poll_now();
  return reply;
}

}  // namespace qevad::http
