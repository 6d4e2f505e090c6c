#pragma once
/**
 * Keeps a port of 127.0.0.1 taken while nothing listens on it: a socket bound
 * to it and never listening, so that a connection to the port is refused and
 * no other process that asks for a free port gets this one in the meantime.
 * A test that stops its service and brings it back on the same port holds the
 * port in between. Throws when the port is taken already.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdexcept>
#include <string>

namespace VantiroTests
{
  class HeldPort
  {
  private:
    int socket_;

  public:
    explicit HeldPort(int port) :
      socket_(::socket(AF_INET, SOCK_STREAM, 0))
    {
      int yes = 1;
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (socket_ < 0 ||
          ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
          ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      {
        if (socket_ >= 0)
        {
          ::close(socket_);
        }
        throw std::runtime_error("cannot hold port " + std::to_string(port));
      }
    }

    ~HeldPort()
    {
      ::close(socket_);
    }

    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
  };
}
