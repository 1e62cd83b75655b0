// The MQTT front end's reload, in process and without a broker (its connection attempts go to
// a port that is bound but not listening, on 127.0.0.1): what check() read is what reload()
// applies, so a file that changes between the two cannot fail the reload half way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <string>

#include "board.hpp"
#include "config.hpp"
#include "core/board_core.hpp"
#include "front_end.hpp"
#include "mqtt/publisher.hpp"
#include "qevaapi.h"

namespace qevad {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that refuses connections while this lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no port on 127.0.0.1";
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool write_secret(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

TEST(MqttPublisherReload, TheCheckedPasswordIsAppliedWithoutReadingTheFileAgain) {
  QevaIO_SetLogHandler([](const char*, std::size_t, void*) {}, nullptr);
  sim::board().reset("QEVA-3140");
  sim::board().set_fast_sleep(true);
  {
    BoardCore core(20ms);
    asio::io_context io;
    Context context{io, core};
    const RefusingPort broker;
    Config config;
    config.mqtt.enabled = true;
    config.mqtt.port = broker.port();
    config.mqtt.device = "press";
    mqtt::Publisher publisher(context, config);
    publisher.start();

    const std::string password = testing::TempDir() + "qevad-mqtt-password";
    ASSERT_TRUE(write_secret(password, "s3cret"));
    Config next = config;
    next.mqtt.prefix = "line";
    next.mqtt.username = "plant";
    next.mqtt.password_file = password;
    publisher.check(next);
    // Gone between the check and the reload: the reload still applies what was checked.
    ASSERT_EQ(::unlink(password.c_str()), 0);
    EXPECT_NO_THROW(publisher.reload(next));
    EXPECT_NE(publisher.describe().find(" as line/press"), std::string::npos)
        << publisher.describe();

    // Missing at the check: refused there, before anything stops.
    Config after = next;
    after.mqtt.prefix = "hall";
    EXPECT_THROW(publisher.check(after), ConfigError);
    EXPECT_NE(publisher.describe().find(" as line/press"), std::string::npos)
        << publisher.describe();
    publisher.stop();
  }
  QevaIO_SetLogHandler(nullptr, nullptr);
}

}  // namespace
}  // namespace qevad
