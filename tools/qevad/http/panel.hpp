// The web panel as a front end of qevad: the board owner's snapshots become board documents
// for the event hub, and the server's write requests become the owner's write operations,
// answered with the value read back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "board_document.hpp"
#include "event_stream.hpp"
#include "front_end.hpp"
#include "server.hpp"

namespace qevad::http {

class WebPanel : public FrontEnd {
 public:
  WebPanel(Context& context, const Config& config);
  ~WebPanel() override;

  void start() override;
  void stop() override;
  void reload(const Config& config) override;
  std::string describe() const override;

 private:
  WriteReply write(const WriteRequest& request);

  BoardOwner& board_;
  HttpConfig config_;
  PanelFacts facts_;
  std::shared_ptr<EventHub> hub_;  // shared with the poller's callback, which may outlive stop()
  std::unique_ptr<Server> server_;
  std::uint64_t subscription_ = 0;
  int port_ = 0;
};

}  // namespace qevad::http
