/**
 * The failure of an exchange that was not sent because its web service fails
 * fast (CircuitBreaker), in a request that has not asked the service in vain
 * yet: NetworkProtocol, without details. The breaker logs these refusals as a
 * count per window, so the decision that meets one refuses without a line of
 * its own. A value, like the exception it extends.
 */
#pragma once

#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  class FailFastRefusal : public Vantiro::VantiroException
  {
  public:
    FailFastRefusal() :
      VantiroException(Vantiro::ErrorCode_NetworkProtocol)
    {
    }
  };
}
