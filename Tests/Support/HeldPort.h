#pragma once
/**
 * Keeps a port of 127.0.0.1 taken while nothing listens on it: a socket bound
 * to it and never listening, so that a connection to the port is refused and
 * no other process that asks for a free port gets this one in the meantime.
 * A test that stops its service and brings it back on the same port holds the
 * port in between; a test that needs a port where nothing listens takes one
 * that the system chooses (port 0) and holds it for as long as it uses it.
 * Throws when the port is taken already.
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
    int port_;

  public:
    /** port 0: a free port that the system chooses (GetPort() tells which). */
    explicit HeldPort(int port = 0) :
      socket_(::socket(AF_INET, SOCK_STREAM, 0)),
      port_(port)
    {
      int yes = 1;
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof(address);
      if (socket_ < 0 ||
          ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
          ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
          ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      {
        if (socket_ >= 0)
        {
          ::close(socket_);
        }
        throw std::runtime_error("cannot hold port " + std::to_string(port));
      }
      port_ = ntohs(address.sin_port);
    }

    ~HeldPort()
    {
      ::close(socket_);
    }

    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int GetPort() const { return port_; }
  };
}
