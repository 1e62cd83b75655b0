// The web panel as a front end of qevad: the board core's snapshots become board documents
// for the event hub, and the server's write requests become the core's commands, answered
// with the value read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board_document.hpp"
#include "event_stream.hpp"
#include "front_end.hpp"
#include "server.hpp"

namespace qevad::http {

class WebPanel final : public FrontEnd {
 public:
  WebPanel(Context& context, const Config& config);
  ~WebPanel() override;

  void start() override;
  void stop() override;
  void reload(const Config& config) override;
  std::string describe() const override;

 private:
  WriteReply write(const WriteRequest& request);

  BoardCore& core_;
  HttpConfig config_;
  PanelFacts facts_;
  std::shared_ptr<EventHub> hub_;  // shared with the poller's callback, which may outlive stop()
  std::unique_ptr<Server> server_;
  Subscription subscription_;
  int port_ = 0;
};

}  // namespace qevad::http
