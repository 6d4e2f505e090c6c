// The origin of a request behind reverse proxies, as the decision log gives it.

#include "Plugin/Request/TrustedProxies.h"
#include "Framework/VantiroException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using VantiroPlugins::TrustedProxies;

namespace
{
  struct OriginCase
  {
    const char* what;
    const char* peer;
    const char* forwardedFor;   // null: no header
    const char* origin;
  };

  const OriginCase ORIGIN_CASES[] = {
    { "one proxy", "10.1.1.1", "203.0.113.7", "203.0.113.7" },
    { "the first untrusted from the right", "10.1.1.1", "198.51.100.1, 203.0.113.7 ,10.2.2.2", "203.0.113.7" },
    { "a peer that is no proxy is believed alone", "192.0.2.5", "203.0.113.7", "192.0.2.5" },
    { "a proxy without the header", "10.1.1.1", nullptr, "10.1.1.1" },
    { "every entry a proxy: the leftmost", "10.1.1.1", "10.3.3.3, 10.2.2.2", "10.3.3.3" },
    { "an entry that is no address", "10.1.1.1", "203.0.113.7, unknown", "" },
    { "an empty header", "10.1.1.1", "", "" },
    { "a network of its own", "192.168.7.9", "203.0.113.7", "203.0.113.7" },
    { "a neighbour of that network", "192.168.8.1", "203.0.113.7", "192.168.8.1" },
    { "IPv6", "::1", "2001:db8::1", "2001:db8::1" },
    { "IPv6 network", "fd00::17", "2001:db8::2, fd00::3", "2001:db8::2" },
    { "an IPv4 peer written as IPv6", "::ffff:10.1.1.1", "203.0.113.7", "203.0.113.7" },
  };
}


TEST(TrustedProxiesTest, TheOriginIsTheFirstUntrustedAddressFromTheRight)
{
  const TrustedProxies proxies({ "10.0.0.0/8", "192.168.7.0/24", "::1", "fd00::/8" }, "DecisionLog.TrustedProxies");

  for (const OriginCase& c : ORIGIN_CASES)
  {
    EXPECT_EQ(c.origin, proxies.GetOrigin(c.peer, c.forwardedFor)) << c.what;
  }
}


TEST(TrustedProxiesTest, AnEntryThatIsNoAddressNamesTheOption)
{
  for (const char* entry : { "10.0.0.0/33", "proxy.example.org", "10.0.0.1/", "", "::1/129" })
  {
    try
    {
      TrustedProxies proxies({ "10.0.0.1", entry }, "DecisionLog.TrustedProxies");
      ADD_FAILURE() << entry;
    }
    catch (const Vantiro::VantiroException& e)
    {
      EXPECT_EQ(Vantiro::ErrorCode_BadFileFormat, e.GetErrorCode());
      EXPECT_NE(std::string::npos, std::string(e.GetDetails()).find("DecisionLog.TrustedProxies")) << entry;
    }
  }
}
