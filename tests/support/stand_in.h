#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavrel::test {

/// `value`'s low `bytes` bytes, least significant first, as the protocol
/// writes integers.
std::string littleEndian(std::uint32_t value, int bytes);

/// One protocol packet: a 3-byte length, the sequence number, the payload.
std::string protocolPacket(std::uint8_t sequence, std::string_view payload);

/// A server's greeting (protocol 10, sequence 0) that announces `version`,
/// the 20-byte challenge `scramble` and the login method `method`, and does
/// not offer TLS.
std::string serverGreeting(std::string_view version, std::string_view scramble,
                           std::string_view method);

/// A stand-in server on 127.0.0.1 for one connection. It sends `greeting`,
/// then hands each complete packet the client sends to `answer` (its
/// sequence number and payload) and sends back what that returns. It keeps
/// every byte it receives, and stops when the client closes the connection
/// or ten seconds after it started.
/// A socket listening on 127.0.0.1 on a port the kernel chose, with room
/// for one pending connection; -1 when it cannot be made. `port` gets the
/// port.
int listenOnLoopback(unsigned int& port);

class StandInServer {
 public:
  using Answer = std::function<std::string(std::uint8_t sequence, const std::string& payload)>;

  StandInServer(std::string greeting, Answer answer);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  /// The port it listens on; 0 when it could not listen (the test fails).
  unsigned int port() const { return port_; }

  /// Everything the client sent, once the connection has ended.
  const std::string& received();

  /// The payloads of the packets the client sent, once the connection has
  /// ended; bytes that did not make up a whole packet come last.
  const std::vector<std::string>& payloads();

 private:
  void serveOne();

  std::string greeting_;
  Answer answer_;
  int listener_ = -1;
  unsigned int port_ = 0;
  std::thread thread_;
  std::string received_;
  std::vector<std::string> payloads_;
};

}  // namespace kavrel::test
