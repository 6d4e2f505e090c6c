/*
 * Takes a request from the host's raw arrays to a verdict: wrap the arguments, decide, write the
 * decision, then note label changes if it is served. Every path that does not reach a granted
 * decision returns 0, so a failure refuses the request.
 */
#include "RequestFilter.h"

#include "../Decision/Authorizer.h"
#include "DecisionWriter.h"
#include "LabelChangeListener.h"
#include "../Request/HttpRequestView.h"

#include "../../Framework/Logging.h"

namespace VantiroPlugins
{
  int32_t FilterHttpRequests(VantiroPluginHttpMethod method,
                             const char* uri,
                             const char* ip,
                             uint32_t headersCount,
                             const char* const* headersKeys,
                             const char* const* headersValues,
                             uint32_t getArgumentsCount,
                             const char* const* getArgumentsKeys,
                             const char* const* getArgumentsValues)
  {
    const Authorizer* authorizer = Authorizer::GetRunning();
    if (authorizer == nullptr)
    {
      return 0;
    }

    try
    {
      const HttpRequestView request(headersCount, headersKeys, headersValues,
                                    getArgumentsCount, getArgumentsKeys, getArgumentsValues);
      const Decision decision = authorizer->Decide(method, uri, ip, request);
      const int32_t served = DecisionWriter::WriteFilterDecision(*authorizer, decision, request);
      if (served == 1)
      {
        // Takes the path from the decision rather than the raw uri, so that the label check sees
        // the same path that was judged. A refused request never gets here, as it changes nothing
        // on the host.
        OnRequestLetThrough(*authorizer, method, decision.uri);
      }
      return served;
    }
    catch (...)
    {
      LOG_ERROR_NO_THROW("Unhandled internal exception");   // no memory for the decision
      return 0;
    }
  }
}
