/*
 * Keeps the configured proxies as IPv4 and IPv6 networks and uses them to work out where a request
 * came from. The constructor stores each network with its host bits cleared, and IsTrusted reduces
 * the tested address in the same way, so membership becomes a test for equality. GetOrigin asks
 * IsTrusted about the peer first, and only then about the header's entries.
 */
#include "TrustedProxies.h"

#include "../../Framework/VantiroException.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>

namespace VantiroPlugins
{
  namespace
  {
    bool ParseAddress(boost::asio::ip::address& target, const std::string& text)
    {
      boost::system::error_code error;
      target = boost::asio::ip::make_address(text, error);
      return !error;
    }
  }


  TrustedProxies::TrustedProxies(const std::vector<std::string>& entries, const std::string& option)
  {
    for (const std::string& entry : entries)
    {
      boost::system::error_code error;
      const size_t slash = entry.find('/');
      const std::string address = entry.substr(0, slash);

      boost::asio::ip::address parsed;
      // The address is parsed without its prefix first, because its family selects the network
      // parser and the list.
      if (ParseAddress(parsed, address))
      {
        const std::string prefix = (slash == std::string::npos ? std::string() : entry.substr(slash));
        if (parsed.is_v4())
        {
          // A bare address becomes a network of one address: /32 here, /128 for IPv6.
          const boost::asio::ip::network_v4 network = boost::asio::ip::make_network_v4(
            slash == std::string::npos ? address + "/32" : address + prefix, error);
          if (!error)
          {
            networks4_.push_back(network.canonical());
            continue;
          }
        }
        else
        {
          const boost::asio::ip::network_v6 network = boost::asio::ip::make_network_v6(
            slash == std::string::npos ? address + "/128" : address + prefix, error);
          if (!error)
          {
            networks6_.push_back(network.canonical());
            continue;
          }
        }
      }

      // Reached when the address or the prefix fails to parse, such as /33 for IPv4; a single bad
      // entry makes construction fail.
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "The configuration option \"" + option + "\" must list IP addresses or "
                                      "networks (\"10.0.0.0/8\"), not \"" + entry + "\"", true);
    }
  }


  bool TrustedProxies::IsTrusted(const std::string& text) const
  {
    boost::asio::ip::address address;
    if (!ParseAddress(address, text))
    {
      return false;
    }

    if (address.is_v6() &&
        address.to_v6().is_v4_mapped())
    {
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }

    if (address.is_v4())
    {
      const boost::asio::ip::address_v4 v4 = address.to_v4();
      for (const boost::asio::ip::network_v4& network : networks4_)
      {
        if (boost::asio::ip::network_v4(v4, network.prefix_length()).canonical() == network)
        {
          return true;
        }
      }
    }
    else
    {
      const boost::asio::ip::address_v6 v6 = address.to_v6();
      for (const boost::asio::ip::network_v6& network : networks6_)
      {
        if (boost::asio::ip::network_v6(v6, network.prefix_length()).canonical() == network)
        {
          return true;
        }
      }
    }

    return false;
  }


  std::string TrustedProxies::GetOrigin(const std::string& peer, const char* forwardedFor) const
  {
    if (forwardedFor == nullptr ||
        !IsTrusted(peer))
    {
      return peer;
    }

    const std::string header(forwardedFor);
    size_t end = header.size();
    std::string entry;
    for (;;)
    {
      // When the header starts with a comma, end reaches 0; without this test end - 1 would wrap
      // and rfind would find the same comma again.
      const size_t comma = (end == 0 ? std::string::npos : header.rfind(',', end - 1));
      const size_t begin = (comma == std::string::npos ? 0 : comma + 1);
      entry = header.substr(begin, end - begin);
      boost::algorithm::trim(entry);

      boost::asio::ip::address address;
      if (!ParseAddress(address, entry))
      {
        return std::string();
      }

      if (!IsTrusted(entry) ||
          comma == std::string::npos)
      {
        return entry;
      }

      end = comma;
    }
  }
}
