#pragma once
/**
 * The listening options of every HTTP server of the project (the dev host, the
 * sample web service, the test servers): SO_REUSEADDR only. The server
 * library's default sets SO_REUSEPORT alone, with which a server bound to a
 * given port silently shares it with any other listener of the same user, and
 * the system then hands each new connection to one of them at random (a test
 * that restarts its service on the port it had would take half the
 * connections of a dev host that got that port meanwhile). Without it, such a
 * bind fails instead.
 */
#include <httplib.h>
#include <sys/socket.h>

namespace HostStandIn
{
  inline void ListenExclusively(httplib::Server& server)
  {
    server.set_socket_options([] (socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
  }
}
