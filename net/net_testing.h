// Helpers for tests on real loopback sockets: a plain blocking client that
// can pick its source address (127.0.0.x are all loopback), hand-made frame
// bytes, and polling with a limit so that a fault fails a test instead of
// hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_addr.h"
#include "proto/bytes.h"
#include "proto/wire_layout.h"

namespace quorvel::net::testing {

inline SocketAddr loopback(std::uint16_t port, std::uint8_t last = 1) {
  return SocketAddr::v4({127, 0, 0, last}, port);
}

// Polls `done` every 2 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A blocking TCP client; the descriptor closes with the object.
class Client {
 public:
  // Connects to `to` from 127.0.0.`source_last`.
  Client(const SocketAddr& to, std::uint8_t source_last = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000000u | source_last);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    sockaddr_storage target{};
    const socklen_t length = to_sockaddr(to, target);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target), length) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(proto::Bytes bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the peer closes or `limit` passes. `reset` tells a reset
  // from an orderly close; `timed_out` a peer that never closed.
  struct Received {
    proto::ByteBuffer bytes;
    bool closed = false;
    bool reset = false;
    bool timed_out = false;
  };
  Received read_to_end(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    Received received;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        received.timed_out = true;
        return received;
      }
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) {
        received.closed = true;
        return received;
      }
      if (n < 0) {
        received.reset = errno == ECONNRESET;
        received.closed = true;
        return received;
      }
      received.bytes.insert(received.bytes.end(), chunk, chunk + n);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline constexpr std::array<std::uint8_t, 4> TEST_LABEL_TAG{1, 2, 3, 4};

// A frame of `packet_len` bytes whose first 8 packet bytes pass the
// pre-check of a plaintext node with TEST_LABEL_TAG; the rest is filler.
inline proto::ByteBuffer plain_frame(std::uint32_t packet_len, std::uint8_t filler = 0xAB) {
  proto::ByteBuffer frame(4 + std::size_t{packet_len}, filler);
  proto::store_be<std::uint32_t>(frame.data(), packet_len);
  const std::uint8_t header[8] = {proto::PACKET_MAGIC[0], proto::PACKET_MAGIC[1], proto::WIRE_VERSION,
                                  proto::FLAG_STREAM,     TEST_LABEL_TAG[0],      TEST_LABEL_TAG[1],
                                  TEST_LABEL_TAG[2],      TEST_LABEL_TAG[3]};
  for (std::size_t i = 0; i < 8 && i < packet_len; ++i) frame[4 + i] = header[i];
  return frame;
}

// A datagram sealed under key id `id` whose tag cannot authenticate: a node
// without that key refuses it as an unknown key, one with it as a failed
// authentication.
inline proto::ByteBuffer sealed_under(std::uint32_t id) {
  proto::ByteBuffer packet(proto::SEALED_OVERHEAD + 8, 0x5A);
  packet[0] = proto::PACKET_MAGIC[0];
  packet[1] = proto::PACKET_MAGIC[1];
  packet[2] = proto::WIRE_VERSION;
  packet[3] = proto::FLAG_SEALED;
  proto::store_be<std::uint32_t>(packet.data() + proto::KEY_ID_OFFSET, id);
  proto::store_be<std::uint64_t>(packet.data() + proto::NONCE_OFFSET, 1);
  return packet;
}

}  // namespace quorvel::net::testing
