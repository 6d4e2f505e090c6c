#pragma once
/**
 * A port of 127.0.0.1 for a server that a test stops and starts again on the
 * same port while it cannot hold the port itself in between (redis-server binds
 * its own socket). The port lies outside the system's range of ephemeral ports,
 * which the system never hands out by itself (a bind to port 0, the local end
 * of an outgoing connection), and a lock file per port keeps every other test
 * process from picking it while this object lives
 * ("/tmp/vantiro-ports/PORT.lock", the same files as reserve_port in
 * scripts/lib/reserved-port.sh). Another program may still listen there: the
 * server's bind then fails and the caller reserves another port.
 * Throws std::runtime_error when no port can be reserved.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace VantiroTests
{
  class ReservedPort
  {
  private:
    int lock_;
    int port_;

    /** The ports outside "ip_local_port_range". */
    static void GetRange(int& first, int& last)
    {
      int low = 32768;
      int high = 60999;
      std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range >> low >> high;

      if (low - 1 >= 11000)
      {
        first = 10000;
        last = low - 1;
      }
      else if (65535 - high >= 1000)
      {
        first = high + 1;
        last = 65535;
      }
      else
      {
        first = 1024;   // no port is safe from the system: the server's bind may fail
        last = 65535;
      }
    }

  public:
    ReservedPort() :
      lock_(-1),
      port_(0)
    {
      const std::string directory = "/tmp/vantiro-ports";
      ::mkdir(directory.c_str(), 01777);

      int first, last;
      GetRange(first, last);
      std::random_device seed;
      std::mt19937 random(seed());
      std::uniform_int_distribution<int> pick(first, last);

      for (int attempt = 0; attempt < 100; attempt++)
      {
        const int port = pick(random);
        const std::string file = directory + "/" + std::to_string(port) + ".lock";
        const int lock = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
        {
          continue;
        }
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
        {
          lock_ = lock;
          port_ = port;
          return;
        }
        ::close(lock);
      }

      throw std::runtime_error("no port can be reserved in " + directory);
    }

    ~ReservedPort()
    {
      ::close(lock_);
    }

    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int GetPort() const { return port_; }
  };
}
