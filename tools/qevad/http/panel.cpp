#include "panel.hpp"

#include "log.hpp"
#include "write_token.hpp"

namespace qevad::http {
namespace {

using nlohmann::json;

}  // namespace

WebPanel::WebPanel(Context& context, const Config& config)
    : core_(context.core), config_(config.http), facts_{config_.writes, config_.heartbeat} {}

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
  const Identity& identity = core_.identity();
  hub_->publish(board_document(identity, *core_.refresh(Families::all()), facts_));
  subscription_ = core_.subscribe(Families::all(),
                                  [hub = hub_, facts = facts_, &identity](const Update& update) {
                                    hub->publish(board_document(identity, *update.snapshot, facts));
                                  });
  server_ = std::make_unique<Server>(
      settings, *hub_, [this](const WriteRequest& request) { return write(request); });
  port_ = server_->start();
  log::info("http: web panel on " + describe().substr(5));
}

void WebPanel::stop() {
  if (!server_) return;
  subscription_.reset();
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
  const unsigned ch = request.channel;
  Command command{Kind::output, ch, request.value ? 1 : 0};
  const char* key = "output";
  const char* value_key = "value";
  switch (request.kind) {
    case WriteKind::output:
      break;
    case WriteKind::counter_start:
    case WriteKind::counter_stop:
      command = {Kind::counting, ch, request.kind == WriteKind::counter_start ? 1 : 0};
      key = "counter";
      value_key = "running";
      break;
    case WriteKind::counter_clear:
      command = {Kind::counter_clear, ch, 0};
      key = "counter";
      break;
    case WriteKind::latch_clear:
      command = {Kind::latch_clear, ch, 0};
      key = "latch";
      value_key = "latched";
      break;
  }
  const Origin origin{"http", request.peer, "token",
                      WriteAreas{config_.writes, config_.writes, false}};
  const CommandResult result = core_.apply(command, origin);
  switch (result.outcome) {
    case Outcome::applied:
      break;
    case Outcome::no_such_channel:
      return {404, json{{"error", "no such channel on this board"}}};
    case Outcome::stopping:
      return {503, json{{"error", "qevad is stopping"}}};
    case Outcome::writes_off:
      return {403, json{{"error", "writes are disabled in qevad's configuration"}}};
    case Outcome::out_of_range:
      return {400, json{{"error", outcome_text(result.outcome)}}};
    case Outcome::failed:
      return {502, json{{"error", failure_text(result.failure)}}};
  }
  json value = result.read_back;
  if (command.kind != Kind::counter_clear) value = result.read_back != 0;
  return {200, json{{key, ch}, {value_key, value}}};
}

}  // namespace qevad::http
