/*
 * Answers two GET requests from the Metrics object of the running Authorizer, one with plain text
 * and one with JSON. Each handler refuses other methods first, then gets the object through a
 * shared helper that throws when there is none. The health body has the same members whatever the
 * verdict, and only the HTTP status differs.
 */
#include "MonitoringRoutes.h"

#include "../Audit/Metrics.h"
#include "../Decision/Authorizer.h"
#include "../Boundary/RouteAnswers.h"

#include "../../Framework/VantiroException.h"
#include "../../PluginWrapper/HostRestApi.h"
#include "../../PluginWrapper/PluginContext.h"

#include <json/value.h>

#include <limits>
#include <string>

namespace VantiroPlugins
{
  namespace
  {
    Metrics& GetEnabledMetrics()
    {
      Metrics* metrics = Authorizer::GetRunningOrThrow().GetMetrics();
      if (metrics == nullptr)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
      }

      return *metrics;
    }

    // A negative age becomes JSON null, so a client can tell it from 0, which stays a number.
    Json::Value Age(int64_t seconds)
    {
      return seconds < 0 ? Json::Value(Json::nullValue) : Json::Value(Json::Int64(seconds));
    }
  }


  void GetMetrics(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    std::string text;
    GetEnabledMetrics().Format(text);

    // The answer's size field holds 32 bits, so a longer text is refused here rather than cut
    // short by the cast below.
    if (text.size() > std::numeric_limits<uint32_t>::max())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NotEnoughMemory);
    }

    VantiroPluginContext* context = GetGlobalContext();

    VantiroPluginAnswerBuffer params;
    params.output = output;
    params.answer = text.c_str();
    params.answerSize = static_cast<uint32_t>(text.size());
    params.mimeType = "text/plain; version=0.0.4; charset=utf-8";

    context->InvokeService(context, HostService_AnswerBuffer, &params);
  }


  void GetHealth(VantiroPluginRestOutput* output, const char* url, const VantiroPluginHttpRequest* request)
  {
    if (request->method != VantiroPluginHttpMethod_Get)
    {
      SendMethodNotAllowed(output, "GET");
      return;
    }

    const Metrics& metrics = GetEnabledMetrics();
    // The verdict is asked for with the same window that the answer reports as "window-seconds",
    // so a client can relate the two ages to it.
    const Metrics::Health health = metrics.GetHealth(metrics.GetHealthWindow());

    Json::Value answer;
    answer["status"] = health.state;
    answer["healthy"] = health.healthy;
    answer["web-service"]["last-answer-seconds-ago"] = Age(health.lastAnswerAge);
    answer["web-service"]["last-failure-seconds-ago"] = Age(health.lastFailureAge);
    answer["web-service"]["window-seconds"] = metrics.GetHealthWindow();

    if (health.healthy)
    {
      AnswerJson(answer, output);
    }
    else
    {
      std::string body;
      WriteStyledJson(body, answer);
      SendHttpStatus(output, 503, body);
    }
  }
}
