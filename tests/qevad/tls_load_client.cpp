// The Modbus load client over TLS (secure Modbus), or over plain TCP with the same framing for
// a like-for-like comparison; one thread and connection per client. Every answer is checked;
// a summary goes to standard output as one JSON object (the fields of qevad_load, and the TLS
// sessions' version and resumptions).
//
//   qevad_tls_load HOST PORT CLIENTS REQUESTS MIX SLOTS [CERTIFICATE CA]
//
// MIX as qevad_load's: "fc2", "fc4" or "mixed" (per client a round of a 32-bit write to its own
// holding register pair, read discrete inputs 0-3, read input registers 100-101, read its pair
// back and check it holds the count of its writes so far), SLOTS as qevad_load's ("-": none).
// With CERTIFICATE (CERTIFICATE.crt and CERTIFICATE.key) and CA, TLS: each client first makes
// one session and then measures on a connection that resumes it. Two more mixes measure the
// handshakes themselves: "handshakes" (REQUESTS full handshakes per client, one read each) and
// "resumptions" (the same, each resuming the session of the client's connection before).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load_totals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Totals : load::Totals {
  long resumed = 0;
  long sessions = 0;
  std::string version;
};

struct Options {
  const char* host;
  int port;
  int requests;
  std::string mix;
  SSL_CTX* tls = nullptr;  // null: plain TCP
};

using load::parse_slots;

// One connection: a socket, with TLS over it when the options say so.
class Link {
 public:
  Link(const Options& options, SSL_SESSION* resume) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    inet_pton(AF_INET, options.host, &address.sin_addr);
    const timeval timeout{load::answer_timeout_seconds(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (options.tls == nullptr) {
      up_ = true;
      return;
    }
    ssl_ = SSL_new(options.tls);
    SSL_set_fd(ssl_, fd_);
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    up_ = SSL_connect(ssl_) == 1;
  }
  ~Link() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool up() const { return up_; }
  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  std::string version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : "plain"; }
  SSL_SESSION* session() const { return ssl_ != nullptr ? SSL_get1_session(ssl_) : nullptr; }

  // Sends one request PDU, returns the response PDU (empty when the link broke).
  std::vector<std::uint8_t> ask(const std::vector<std::uint8_t>& pdu) {
    ++transaction_;
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(transaction_ >> 8),
                                       static_cast<std::uint8_t>(transaction_),
                                       0,
                                       0,
                                       static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
                                       static_cast<std::uint8_t>(pdu.size() + 1),
                                       1};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    if (!send_all(frame.data(), frame.size())) return {};
    std::uint8_t header[7];
    if (!receive(header, sizeof header)) return {};
    const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
    if (((header[0] << 8) | header[1]) != transaction_ || length < 2 || length > 254) return {};
    std::vector<std::uint8_t> body(length - 1);
    if (!receive(body.data(), body.size())) return {};
    return body;
  }

 private:
  bool send_all(const std::uint8_t* data, std::size_t size) {
    if (ssl_ != nullptr)
      return SSL_write(ssl_, data, static_cast<int>(size)) == static_cast<int>(size);
    while (size > 0) {
      const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool receive(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const int n = ssl_ != nullptr ? SSL_read(ssl_, data, static_cast<int>(size))
                                    : static_cast<int>(recv(fd_, data, size, 0));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool up_ = false;
  std::uint16_t transaction_ = 0;
};

std::vector<std::uint8_t> read_pdu(std::uint8_t function, int address, int count) {
  return {function, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
          static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
}

void run_client(const Options& o, int slot, int index, Totals& totals) {
  std::vector<double> latencies;
  std::map<std::string, long> exceptions;
  long ok = 0, wrong = 0, errors = 0, writes = 0, resumed = 0, sessions = 0;
  std::string version;
  SSL_SESSION* first = nullptr;
  if (o.tls != nullptr) {  // the session to resume
    Link warm(o, nullptr);
    if (warm.up() && !warm.ask(read_pdu(2, 0, 1)).empty()) first = warm.session();
  }
  const bool handshakes = o.mix == "handshakes" || o.mix == "resumptions";
  if (handshakes) {
    for (int i = 0; i < o.requests; ++i) {
      const auto start = Clock::now();
      Link link(o, o.mix == "resumptions" ? first : nullptr);
      const bool answered = link.up() && link.ask(read_pdu(2, 0, 1)).size() == 3;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // A TLS 1.3 session is resumed once: the next connection takes the newest one.
      if (o.mix == "resumptions" && answered) {
        if (first != nullptr) SSL_SESSION_free(first);
        first = link.session();
      }
      ++sessions;
      resumed += link.resumed() ? 1 : 0;
      version = link.version();
      answered ? ++ok : ++errors;
    }
  } else {
    Link link(o, first);
    ++sessions;
    resumed += link.resumed() ? 1 : 0;
    version = link.version();
    for (int i = 0; i < o.requests && link.up(); ++i) {
      const int step = o.mix == "mixed" ? i % 4 : (o.mix == "fc2" ? 1 : 2);
      std::vector<std::uint8_t> pdu;
      std::size_t expected = 0;
      const std::uint32_t value = static_cast<std::uint32_t>(writes + 1);
      switch (step) {
        case 0:
          pdu = {0x10,
                 static_cast<std::uint8_t>(slot >> 8),
                 static_cast<std::uint8_t>(slot),
                 0,
                 2,
                 4,
                 static_cast<std::uint8_t>(value >> 24),
                 static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value)};
          expected = 5;
          break;
        case 1:
          pdu = read_pdu(2, 0, 4);
          expected = 3;
          break;
        case 2:
          pdu = read_pdu(4, o.mix == "mixed" ? 100 : 0, 2);
          expected = 6;
          break;
        default:
          pdu = read_pdu(3, slot, 2);
          expected = 6;
          break;
      }
      const auto start = Clock::now();
      const std::vector<std::uint8_t> answer = link.ask(pdu);
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (answer.size() == 2 && answer[0] == (pdu[0] | 0x80)) {
        ++exceptions[std::to_string(pdu[0]) + ":" + std::to_string(answer[1])];
      } else if (answer.size() == expected && answer[0] == pdu[0]) {
        if (step == 0) ++writes;
        const std::uint32_t got = answer.size() == 6
                                      ? (std::uint32_t{answer[2]} << 24) |
                                            (std::uint32_t{answer[3]} << 16) |
                                            (std::uint32_t{answer[4]} << 8) | answer[5]
                                      : 0;
        (step == 3 && got != static_cast<std::uint32_t>(writes)) ? ++wrong : ++ok;
      } else {
        ++errors;
        break;  // a broken connection ends this client: counted, never retried
      }
    }
  }
  if (first != nullptr) SSL_SESSION_free(first);
  std::lock_guard lock(totals.mutex);
  totals.latencies_us.insert(totals.latencies_us.end(), latencies.begin(), latencies.end());
  for (const auto& [key, count] : exceptions) totals.exceptions[key] += count;
  totals.ok += ok;
  totals.wrong += wrong;
  totals.errors += errors;
  totals.resumed += resumed;
  totals.sessions += sessions;
  totals.version = version;
  totals.writes[static_cast<std::size_t>(index)] = writes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT CLIENTS REQUESTS fc2|fc4|mixed|handshakes|resumptions "
                 "SLOTS [CERTIFICATE CA]\n",
                 argv[0]);
    return 2;
  }
  Options o{argv[1], std::atoi(argv[2]), std::atoi(argv[4]), argv[5]};
  const int clients = std::atoi(argv[3]);
  const std::vector<int> slots = parse_slots(argv[6]);
  if (o.mix == "mixed" && static_cast<int>(slots.size()) < clients) {
    std::fprintf(stderr, "%d clients need as many slots, %zu given\n", clients, slots.size());
    return 2;
  }
  if (argc == 9) {
    o.tls = SSL_CTX_new(TLS_client_method());
    const std::string certificate = argv[7];
    if (SSL_CTX_use_certificate_chain_file(o.tls, (certificate + ".crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(o.tls, (certificate + ".key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(o.tls, argv[8], nullptr) != 1) {
      ERR_print_errors_fp(stderr);
      return 2;
    }
    SSL_CTX_set_verify(o.tls, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(o.tls, SSL_SESS_CACHE_CLIENT);
  }
  Totals totals;
  totals.writes.assign(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(run_client, std::cref(o),
                         o.mix == "mixed" ? slots[static_cast<std::size_t>(c)] : 0, c,
                         std::ref(totals));
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load::print_summary(clients, seconds, totals,
                      "\"version\": \"" + totals.version +
                          "\", \"sessions\": " + std::to_string(totals.sessions) +
                          ", \"resumed\": " + std::to_string(totals.resumed) + ", ");
  if (o.tls != nullptr) SSL_CTX_free(o.tls);
  return 0;
}
