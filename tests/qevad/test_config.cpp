// The configuration file: good files give their values, every bad one is refused with its
// file, line and reason; networks match the addresses they should.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config.hpp"
#include "config/start_only.hpp"
#include "host_port.hpp"

namespace qevad {
namespace {

// What a log line writes for an address reads back as that address; the bad forms are refused.
TEST(HostPortTest, TextReadsBackAndBadFormsAreRefused) {
  // Ports 0 and 65535 are the two ends of the range; 65536 is among the refused forms below.
  for (const auto& [host, port] : {std::pair{"127.0.0.1", 502}, {"::1", 0}, {"fe80::1", 65535}}) {
    const auto parts = qeva::text::parse_host_port(qeva::text::host_port_text(host, port));
    ASSERT_TRUE(parts) << host;
    EXPECT_EQ(parts->host, host);
    EXPECT_EQ(parts->port, port);
  }
  // An IPv6 address needs the brackets, because its own colons would hide where the port begins.
  // For the same reason "::1:502" is refused.
  EXPECT_EQ(qeva::text::host_port_text("::1", 502), "[::1]:502");
  for (const char* bad : {"", ":502", "::1:502", "[]:502", "[::1:502", "1.2.3.4",
                          "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "[::1]502"})
    EXPECT_FALSE(qeva::text::parse_host_port(bad)) << bad;
}

// Each test writes its text to one file whose path is fixed for the process, and loads it from
// there. Writing again replaces the earlier text.
class ConfigFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  const std::string& write(const std::string& text) {
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before anyone loads it.
    std::ofstream(path_) << text;
    return path_;
  }
  // Turns the outcome into a string, so that a table row can compare either the message or
  // "(accepted)". An exception of another type is not caught here and fails the test.
  std::string refusal(const std::string& text) {
    try {
      load_config(write(text));
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "(accepted)";
  }
  // The process id keeps test programs that run at the same time from using each other's file.
  std::string path_ = ::testing::TempDir() + "qevad-" + std::to_string(getpid()) + ".toml";
};

TEST_F(ConfigFile, GoodFileGivesItsValues) {
  const Config c = load_config(write(R"(
[board]
poll_interval_ms = 250
[modbus]
listen = "[::1]:1502"
allow = ["127.1.0.0/16", "fd00::/8"]
max_connections = 3
unit_id = 7
word_order = "CDAB"
[modbus.writes]
outputs = true
[modbus.fail_safe]
after_ms = 1500
[[modbus.fail_safe.output]]
channel = 2
value = true
)"));
  EXPECT_EQ(c.board.poll_interval, Milliseconds(250));
  EXPECT_EQ(c.modbus.listen.host, "::1");
  EXPECT_EQ(c.modbus.listen.port, 1502);
  // The list in the file replaces the default one and is not added to it: two networks are given
  // and two are found.
  ASSERT_EQ(c.modbus.allow.size(), 2U);
  EXPECT_EQ(c.modbus.allow[1].text(), "fd00::/8");
  EXPECT_EQ(c.modbus.max_connections, 3U);
  EXPECT_EQ(c.modbus.unit_id, std::optional<std::uint8_t>(7));
  EXPECT_EQ(c.modbus.word_order, WordOrder::cdab);
  EXPECT_TRUE(c.modbus.writes.outputs);
  // A key left out of a section that is present still has its default.
  EXPECT_FALSE(c.modbus.writes.configuration);
  EXPECT_EQ(c.modbus.fail_safe.after, Milliseconds(1500));
  ASSERT_EQ(c.modbus.fail_safe.outputs.size(), 1U);
  EXPECT_EQ(c.modbus.fail_safe.outputs[0], (std::pair<int, bool>{2, true}));
}

// With an empty file the daemon listens on the loopback address, accepts loopback peers and allows
// no writes.
TEST_F(ConfigFile, EmptyFileIsTheSafeDefaults) {
  const Config c = load_config(write(""));
  EXPECT_EQ(c.modbus.listen.host, "127.0.0.1");
  EXPECT_EQ(c.modbus.listen.port, 502);
  ASSERT_EQ(c.modbus.allow.size(), 2U);
  EXPECT_EQ(c.modbus.allow[0].text(), "127.0.0.0/8");
  EXPECT_FALSE(c.modbus.writes.outputs || c.modbus.writes.counters ||
               c.modbus.writes.configuration);
  EXPECT_FALSE(c.modbus.unit_id);
}

TEST_F(ConfigFile, BadFilesAreRefusedWithLineAndReason) {
  const struct {
    const char* text;
    const char* where;  // after the file name
    const char* reason;
  } rows[] = {
      {"[modbus]\nmax_conections = 3\n", ":2:", "unknown key modbus.max_conections"},
      {"[modbs]\n", ":1:", "unknown key modbs"},
      {"[modbus]\nmax_connections = \"8\"\n", ":2:", "must be an integer"},
      {"[modbus]\nmax_connections = 0\n", ":2:", "0 is out of range 1 to 4096"},
      {"[modbus]\nlisten = \"localhost:502\"\n", ":2:", "is not ADDRESS:PORT"},
      {"[modbus]\nlisten = \"::1:502\"\n", ":2:", "is not ADDRESS:PORT"},
      {"[modbus]\nallow = [\"127.0.0.0/33\"]\n", ":2:", "is not a network"},
      {"[modbus]\nunit_id = \"all\"\n", ":2:", "must be \"any\" or an integer"},
      {"[modbus]\nword_order = \"BADC\"\n", ":2:", "must be \"ABCD\" or \"CDAB\""},
      {"[modbus.writes]\noutputs = 1\n", ":2:", "must be true or false"},
      {"[modbus.fail_safe]\n[[modbus.fail_safe.output]]\nvalue = true\n", ":",
       "channel: is required"},
      {"[modbus.fail_safe]\n[[modbus.fail_safe.output]]\nchannel = 2\nvalue = true\n"
       "[[modbus.fail_safe.output]]\nchannel = 2\nvalue = false\n",
       ":6:", "output 2 is given twice"},
      {"[modbus]\nenabled = true\nenabled = false\n", ":3:", ""},
      {"[modbus\n", ":1:", ""},
  };
  for (const auto& row : rows) {
    const std::string message = refusal(row.text);
    // rfind with position 0 can match at the start alone, which makes this a test for a prefix.
    EXPECT_EQ(message.rfind(path_ + row.where, 0), 0U) << row.text << " gave: " << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << row.text << " gave: " << message;
  }
}

// What start checks without the board, --check-config and SIGHUP check too: the files the
// configuration names, and the configuration itself, must be regular files, secrets private.
TEST_F(ConfigFile, NamedFilesAreCheckedWithoutBlocking) {
  const std::string dir = ::testing::TempDir() + "qevad-files-" + std::to_string(getpid());
  ::mkdir(dir.c_str(), 0700);
  // The mode is set after the file is written, because the mode at creation depends on the umask
  // of whoever runs the tests.
  const auto file = [&](const char* name, const char* text, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Opening a FIFO to read normally waits until someone opens it to write, and nobody does here. A
  // check that simply opened the file would hang the test instead of failing it.
  const std::string fifo = dir + "/fifo";
  ::mkfifo(fifo.c_str(), 0600);
  const std::string good_token = file("token", "0123456789abcdef0123\n", 0600);
  // Ten characters, where at least 16 are wanted; the good token has 20.
  const std::string short_token = file("short", "0123456789\n", 0600);
  const std::string open_token = file("open", "0123456789abcdef0123\n", 0644);
  const std::string group_token = file("group", "0123456789abcdef0123\n", 0640);
  // Each line alone is 16 characters, long enough for a token, so the refusal can be about nothing
  // but the second line.
  const std::string two_lines = file("lines", "0123456789abcdef\n0123456789abcdef\n", 0600);
  const std::string password = file("password", "s3cret\n", 0600);
  const std::string empty = file("empty", "", 0600);
  // Writes are switched on because the token is checked with them. The row with writes off names
  // the FIFO and is still accepted.
  const auto http = [](const std::string& token) {
    return "[http]\nenabled = true\nwrites = true\ntoken_file = \"" + token + "\"\n";
  };
  const auto mqtt = [](const std::string& password_file) {
    return "[mqtt]\nenabled = true\nusername = \"u\"\npassword_file = \"" + password_file + "\"\n";
  };
  const struct {
    const char* name;
    std::string text;
    const char* reason;  // empty: accepted
  } rows[] = {
      {"a good token", http(good_token), ""},
      {"a missing token", http(dir + "/absent"), "No such file or directory"},
      {"a short token", http(short_token), "shorter than 16 characters"},
      {"a token every user may read", http(open_token), "is open to every user"},
      {"a token its group may read", http(group_token), "is open to its group"},
      {"a token of two lines", http(two_lines), "more than one line"},
      {"a FIFO as the token", http(fifo), "not a regular file"},
      {"a directory as the token", http(dir), "not a regular file"},
      {"a token with writes off is not read",
       "[http]\nenabled = true\ntoken_file = \"" + fifo + "\"\n", ""},
      {"a good password", mqtt(password), ""},
      {"an empty password", mqtt(empty), "empty"},
      {"a FIFO as the password", mqtt(fifo), "not a regular file"},
      {"a CA file that is missing",
       "[mqtt]\nenabled = true\n[mqtt.tls]\nenabled = true\nca_file = \"" + dir + "/ca\"\n",
       "mqtt.tls.ca_file"},
  };
  for (const auto& row : rows) {
    const std::string message = refusal(row.text);
    // An accepted file is compared with the whole string, a refused one is searched for its
    // reason.
    if (*row.reason == '\0') {
      EXPECT_EQ(message, "(accepted)") << row.name;
    } else {
      EXPECT_NE(message.find(row.reason), std::string::npos) << row.name << " gave: " << message;
    }
  }
  // The same rule for the configuration file itself. The whole message is compared, since no line
  // number applies before anything is read.
  for (const std::string& path : {fifo, dir}) {
    try {
      load_config(path);
      // Records the failure and goes on, so the second path is tried even if the first was
      // accepted.
      ADD_FAILURE() << path << " accepted as the configuration";
    } catch (const ConfigError& error) {
      EXPECT_EQ(std::string(error.what()), path + ": not a regular file");
    }
  }
  // A directory can be removed only when it is empty, so any file added to this test must be added
  // to this list too.
  for (const char* name : {"token", "short", "open", "group", "lines", "password", "empty", "fifo"})
    std::remove((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

// The port depends on TLS when the file does not give one: 1883 without it and 8883 with it. A
// port that is given wins, as the last check shows with 1884 and TLS on.
TEST_F(ConfigFile, MqttSectionGivesItsValues) {
  const Config defaults = load_config(write(""));
  EXPECT_FALSE(defaults.mqtt.enabled);
  EXPECT_EQ(defaults.mqtt.broker_port(), 1883);
  EXPECT_FALSE(defaults.mqtt.writes.outputs || defaults.mqtt.writes.counters);
  // The files it names are checked too: here they exist, private where they hold a secret.
  const std::string password = path_ + ".password";
  const std::string ca = path_ + ".ca";
  std::ofstream(password) << "s3cret\n";
  std::ofstream(ca) << "a certificate\n";
  ::chmod(password.c_str(), 0600);
  // The raw string is interrupted twice to put in the paths of the two files written above.
  const Config c = load_config(write(R"(
[mqtt]
enabled = true
host = "broker.plant.example"
prefix = "plant/hall2"
device = "press-7"
username = "qevad"
password_file = ")" + password + R"("
analog_deadband = 0.05
republish_interval_ms = 0
[mqtt.tls]
enabled = true
ca_file = ")" + ca + R"("
[mqtt.qos]
analog = 2
[mqtt.writes]
outputs = true
)"));
  EXPECT_TRUE(c.mqtt.enabled);
  EXPECT_EQ(c.mqtt.host, "broker.plant.example");
  EXPECT_EQ(c.mqtt.broker_port(), 8883);  // TLS without a port
  EXPECT_EQ(c.mqtt.prefix, "plant/hall2");
  EXPECT_EQ(c.mqtt.analog_deadband, 0.05);
  EXPECT_EQ(c.mqtt.republish_interval, Milliseconds(0));
  EXPECT_EQ(c.mqtt.qos.analog, 2);
  // One level set in the section leaves the others at their defaults.
  EXPECT_EQ(c.mqtt.qos.status, 1);
  EXPECT_TRUE(c.mqtt.writes.outputs);
  EXPECT_FALSE(c.mqtt.writes.counters);
  // TearDown removes the configuration file alone, so the test takes away these two itself.
  std::remove(password.c_str());
  std::remove(ca.c_str());
  EXPECT_EQ(
      load_config(write("[mqtt]\nport = 1884\n[mqtt.tls]\nenabled = true\n")).mqtt.broker_port(),
      1884);
}

// Compares the whole MQTT section, so a changed default has to be changed in the shipped file as
// well, if the file gives that key.
TEST(ShippedConfig, MqttKeysShowTheirDefaults) {
  EXPECT_EQ(load_config(QEVAD_SHIPPED_CONFIG).mqtt, default_config().mqtt);
}

// Two rows name files this test does not create. The reasons expected there concern the key that
// should accompany them, not the files.
TEST_F(ConfigFile, MqttBadValuesAreRefused) {
  const struct {
    const char* text;
    const char* reason;
  } rows[] = {
      {"[mqtt]\nprefix = \"plant/+\"\n", "is not a topic prefix"},
      {"[mqtt]\nprefix = \"plant/\"\n", "is not a topic prefix"},
      {"[mqtt]\nprefix = \"$SYS\"\n", "is not a topic prefix"},
      {"[mqtt]\ndevice = \"a/b\"\n", "is not a topic level"},
      {"[mqtt]\ndevice = \"#\"\n", "is not a topic level"},
      {"[mqtt]\nhost = \"\"\n", "must not be empty"},
      {"[mqtt]\nport = 0\n", "0 is out of range 1 to 65535"},
      {"[mqtt]\nanalog_deadband = -0.5\n", "-0.5 is out of range 0 to 1000000"},
      {"[mqtt]\nanalog_deadband = \"0.5\"\n", "must be a number"},
      {"[mqtt]\npassword_file = \"/etc/qevad/mqtt\"\n", "needs a username"},
      {"[mqtt]\npassword = \"s3cret\"\n", "unknown key mqtt.password"},
      {"[mqtt]\nreconnect_min_s = 30\nreconnect_max_s = 10\n", "must be at least reconnect_min_s"},
      {"[mqtt.qos]\ndigital = 3\n", "3 is out of range 0 to 2"},
      {"[mqtt.tls]\ncertificate_file = \"/etc/qevad/client.pem\"\n", "go together"},
      {"[mqtt.writes]\noutputs = \"yes\"\n", "must be true or false"},
  };
  for (const auto& row : rows) {
    const std::string message = refusal(row.text);
    // These rows ask for the file name alone; which line is named is left to the other table.
    EXPECT_EQ(message.rfind(path_ + ":", 0), 0U) << row.text << " gave: " << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << row.text << " gave: " << message;
  }
}

// The path is followed directly by the reason, with no line number, because there was no text to
// point into.
TEST_F(ConfigFile, MissingFileNamesIt) {
  try {
    load_config(path_ + ".absent");
    FAIL() << "accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(path_ + ".absent: ", 0), 0U) << error.what();
  }
}

// What a reload cannot apply is named; what it can, or what changes where nothing runs, is not.
TEST(StartOnlyTest, NamesWhatNeedsARestart) {
  Config running = default_config();
  // These two are switched on because a moved listener counts as needing a restart where the
  // listener runs. MQTT stays off, so the changed broker host in the second row is not reported.
  running.http.enabled = true;
  running.mbaps.enabled = true;
  // The last row switches Modbus off and moves its listener at once. Only the switch is reported,
  // since the new address means nothing to a listener that will not run.
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> keys;
  } rows[] = {
      {"nothing", [](Config&) {}, {}},
      {"writes and the poll",
       [](Config& c) {
         c.modbus.writes.outputs = true;
         c.board.poll_interval = Milliseconds(100);
         c.mqtt.host = "broker";
       },
       {}},
      {"the panel off, MQTT on",
       [](Config& c) {
         c.http.enabled = false;
         c.mqtt.enabled = true;
       },
       {"http.enabled", "mqtt.enabled"}},
      {"listeners moved",
       [](Config& c) {
         c.modbus.listen.port = 1502;
         c.mbaps.port = 1802;
         c.http.listen.host = "::1";
       },
       {"modbus.listen", "mbaps.listen", "http.listen"}},
      {"panel settings",
       [](Config& c) {
         c.http.writes = true;
         c.http.max_streams = 4;
         c.https.enabled = true;
       },
       {"http.writes", "http.max_streams", "https"}},
      {"Modbus off and moved",
       [](Config& c) {
         c.modbus.enabled = false;
         c.modbus.listen.port = 1502;
       },
       {"modbus.enabled"}},
  };
  for (const auto& row : rows) {
    // Every row starts from its own copy, so the changes do not add up.
    Config next = running;
    row.change(next);
    // The lists are compared in order, so the order in which the keys are reported is part of what
    // is tested.
    EXPECT_EQ(start_only_changes(running, next), row.keys) << row.name;
  }
  // Where the panel does not run, its settings are free to change.
  Config off = default_config();
  Config next = off;
  next.http.listen.port = 1;
  next.http.writes = true;
  EXPECT_TRUE(start_only_changes(off, next).empty());
}

TEST(NetworkTest, ContainsWhatItShould) {
  // Gives the address as bytes in network order, the form contains() takes.
  const auto v4 = [](const char* text) {
    std::array<std::uint8_t, 4> b{};
    inet_pton(AF_INET, text, b.data());
    return b;
  };
  const auto v6 = [](const char* text) {
    std::array<std::uint8_t, 16> b{};
    inet_pton(AF_INET6, text, b.data());
    return b;
  };
  const struct {
    const char* network;
    // Chooses the parser and with it the length given to contains(): 16 bytes for IPv6, 4 for
    // IPv4.
    bool v6_address;
    const char* address;
    bool inside;
  } rows[] = {
      {"127.0.0.0/8", false, "127.4.5.6", true},
      {"127.0.0.0/8", false, "128.0.0.1", false},
      {"127.1.2.3", false, "127.1.2.3", true},
      {"127.1.2.3", false, "127.1.2.4", false},
      {"127.0.0.0/9", false, "127.127.255.255", true},
      {"127.0.0.0/9", false, "127.128.0.0", false},
      {"127.0.0.1/0", false, "128.0.0.1", true},  // a /0 network holds every IPv4 peer
      {"::1/128", true, "::1", true},
      {"::1/128", true, "::2", false},
      {"fd00::/8", true, "fdff::1", true},
      {"127.0.0.0/8", true, "::ffff:127.0.0.1", true},  // IPv4-mapped
      {"::/0", false, "127.0.0.1", false},              // an IPv6 network holds no IPv4 peer
  };
  for (const auto& row : rows) {
    const auto network = Network::parse(row.network);
    ASSERT_TRUE(network) << row.network;
    const bool inside = row.v6_address ? network->contains(v6(row.address).data(), 16)
                                       : network->contains(v4(row.address).data(), 4);
    EXPECT_EQ(inside, row.inside) << row.network << " / " << row.address;
  }
  // A negative prefix length and an address of three octets are both refused outright.
  EXPECT_FALSE(Network::parse("127.0.0.0/-1"));
  EXPECT_FALSE(Network::parse("127.0.0/8"));
}

}  // namespace
}  // namespace qevad
