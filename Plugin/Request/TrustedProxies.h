/**
 * The reverse proxies whose "X-Forwarded-For" the decision log believes: a
 * list of IPv4 and IPv6 addresses and networks ("10.0.0.1", "10.0.0.0/8",
 * "::1", "fd00::/8"). Walking the header from the right (the entry that the
 * nearest proxy appended first), the origin of a request is the first address
 * that is not a trusted proxy; a request whose peer is not a trusted proxy
 * has no origin other than its peer, whatever the header says.
 *
 * Immutable after construction: any number of threads may use one object.
 */
#pragma once

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <vector>

namespace VantiroPlugins
{
  class TrustedProxies
  {
  private:
    std::vector<boost::asio::ip::network_v4> networks4_;
    std::vector<boost::asio::ip::network_v6> networks6_;

  public:
    /** Raises BadFileFormat naming option for an entry that is no address or network. */
    TrustedProxies(const std::vector<std::string>& entries, const std::string& option);

    bool IsEmpty() const { return networks4_.empty() && networks6_.empty(); }

    /** Whether address (as the host or the header writes it) is one of the proxies. */
    bool IsTrusted(const std::string& address) const;

    /** The origin of a request from peer that carries forwardedFor (null: no such header):
     *  the peer itself when it is not trusted; otherwise the first untrusted address of the
     *  header from the right, or the leftmost one when all are trusted. Empty for an entry
     *  that is no address (the header then tells nothing that can be believed). */
    std::string GetOrigin(const std::string& peer, const char* forwardedFor) const;
  };
}
