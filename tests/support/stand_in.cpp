#include "support/stand_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kavrel::test {
namespace {

using Clock = std::chrono::steady_clock;

bool waitReadable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
}

}  // namespace

std::string littleEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return out;
}

std::string protocolPacket(std::uint8_t sequence, std::string_view payload) {
  std::string out = littleEndian(static_cast<std::uint32_t>(payload.size()), 3);
  out += static_cast<char>(sequence);
  return out.append(payload);
}

std::string serverGreeting(std::string_view version, std::string_view scramble,
                           std::string_view method) {
  constexpr std::uint32_t kLongPassword = 1, kConnectWithDb = 8, kProtocol41 = 512,
                          kSecureConnection = 32768, kPluginAuth = 1u << 19, kLenencData = 1u << 21;
  const std::uint32_t capabilities =
      kLongPassword | kConnectWithDb | kProtocol41 | kSecureConnection | kPluginAuth | kLenencData;
  std::string payload(1, '\x0a');
  payload.append(version).append(1, '\0');
  payload += littleEndian(7, 4);  // connection id
  payload.append(scramble.substr(0, 8)).append(1, '\0');
  payload += littleEndian(capabilities & 0xffff, 2);
  payload += '\x21';              // utf8_general_ci
  payload += littleEndian(2, 2);  // autocommit
  payload += littleEndian(capabilities >> 16, 2);
  payload += static_cast<char>(scramble.size() + 1);
  payload.append(10, '\0');  // reserved
  payload.append(scramble.substr(8)).append(1, '\0');
  payload.append(method).append(1, '\0');
  return protocolPacket(0, payload);
}

int listenOnLoopback(unsigned int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener >= 0) {
      ::close(listener);
    }
    return -1;
  }
  port = ntohs(addr.sin_port);
  return listener;
}

StandInServer::StandInServer(std::string greeting, Answer answer)
    : greeting_(std::move(greeting)), answer_(std::move(answer)) {
  listener_ = listenOnLoopback(port_);
  if (listener_ < 0) {
    ADD_FAILURE() << "the stand-in server cannot listen on 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { serveOne(); });
}

StandInServer::~StandInServer() {
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

const std::string& StandInServer::received() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return received_;
}

const std::vector<std::string>& StandInServer::payloads() {
  received();
  return payloads_;
}

void StandInServer::serveOne() {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  if (!waitReadable(listener_, deadline)) {
    return;
  }
  int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    return;
  }
  ::send(conn, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
  std::string pending;
  char buffer[4096];
  while (waitReadable(conn, deadline)) {
    ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    received_.append(buffer, static_cast<size_t>(got));
    pending.append(buffer, static_cast<size_t>(got));
    while (pending.size() >= 4) {
      size_t length = size_t{static_cast<unsigned char>(pending[0])} |
                      (size_t{static_cast<unsigned char>(pending[1])} << 8) |
                      (size_t{static_cast<unsigned char>(pending[2])} << 16);
      if (pending.size() < 4 + length) {
        break;
      }
      auto sequence = static_cast<std::uint8_t>(pending[3]);
      payloads_.push_back(pending.substr(4, length));
      pending.erase(0, 4 + length);
      const std::string reply = answer_(sequence, payloads_.back());
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  if (!pending.empty()) {
    payloads_.push_back(pending);
  }
  ::close(conn);
}

}  // namespace kavrel::test
