#include "MonitoringOptions.h"

#include "../Boundary/AuditTrail.h"
#include "../Audit/DecisionLog.h"
#include "../Audit/Metrics.h"
#include "../Decision/PermissionParser.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    [[noreturn]] void RaiseBadOption(const VantiroConfiguration& section, const std::string& key, const char* expected)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "The configuration option \"" + section.GetPath(key) + "\" must be " + expected,
                                      true);
    }


    unsigned int ReadPositiveInteger(const VantiroConfiguration& section, const std::string& key,
                                     unsigned int defaultValue, unsigned int maximum)
    {
      const Json::Value& json = section.GetJson();
      if (!json.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = json[key];
      if (!value.isIntegral() ||
          value.isBool() ||
          value.asLargestInt() < 1 ||
          value.asLargestInt() > static_cast<Json::LargestInt>(maximum))
      {
        RaiseBadOption(section, key, ("an integer between 1 and " + std::to_string(maximum)).c_str());
      }

      return static_cast<unsigned int>(value.asLargestInt());
    }
  }


  MonitoringOptions MonitoringOptions::Read(const VantiroConfiguration& section)
  {
    MonitoringOptions options;

    if (section.GetJson().isMember("DecisionLog"))
    {
      VantiroConfiguration log;
      section.GetSection(log, "DecisionLog");

      if (!log.LookupStringValue(options.decisionLogPath, "Path") ||
          options.decisionLogPath.empty())
      {
        RaiseBadOption(log, "Path", "the path of the decision log file");
      }

      options.hasDecisionLog = true;
      options.decisionLogQueueSize = ReadPositiveInteger(log, "QueueSize", 10000, 1000000);
    }

    if (section.GetJson().isMember("Metrics"))
    {
      VantiroConfiguration metrics;
      section.GetSection(metrics, "Metrics");
      options.metricsEnabled = metrics.GetBooleanValue("Enabled", false);
      options.healthWindowSeconds = ReadPositiveInteger(metrics, "HealthWindowSeconds", 60, 86400);
    }

    return options;
  }


  void MonitoringOptions::Apply() const
  {
    if (metricsEnabled)
    {
      Metrics::Enable(healthWindowSeconds);
      LOG(WARNING) << "Authorization plugin: metrics enabled on /auth/metrics and /auth/health";
    }

    if (hasDecisionLog)
    {
      AuditTrail::SetDecisionLog(std::make_unique<DecisionLog>(decisionLogPath, decisionLogQueueSize));
      LOG(WARNING) << "Authorization plugin: decision log written to " << decisionLogPath;
    }
  }


  void MonitoringOptions::AddPermissions(PermissionParser* parser) const
  {
    if (metricsEnabled &&
        parser != nullptr)
    {
      parser->Add("get", "^/auth/metrics$", "all|metrics");
      parser->Add("get", "^/auth/health$", "all|metrics");
    }
  }
}
