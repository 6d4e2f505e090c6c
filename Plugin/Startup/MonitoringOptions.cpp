/*
 * Turns the sections "DecisionLog" and "Metrics" into a plain structure, then into running
 * objects. Read() checks the values and raises on a bad one before anything is built; Apply()
 * creates the objects in the parts of the Authorizer, and AddPermissions() adds the rules for the
 * monitoring routes. The two flags, hasDecisionLog and metricsEnabled, carry the decision from the
 * first step to the others.
 */
#include "MonitoringOptions.h"

#include "../Audit/DecisionLog.h"
#include "../Audit/Metrics.h"
#include "../Decision/PermissionParser.h"
#include "../Request/TrustedProxies.h"
#include "../SharedLayer/KeyedHash.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

#include <cstdint>
#include <random>

namespace VantiroPlugins
{
  namespace
  {
    // GetPath() puts the full path of the option into the message, so callers pass the section
    // that holds the key, not the outer one.
    [[noreturn]] void RaiseBadOption(const VantiroConfiguration& section, const std::string& key, const char* expected)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                      "The configuration option \"" + section.GetPath(key) + "\" must be " + expected,
                                      true);
    }


    // An absent key gives the default, but a present one must be an integer from 1 to maximum:
    // zero, a negative number or null raises instead of falling back.
    unsigned int ReadPositiveInteger(const VantiroConfiguration& section, const std::string& key,
                                     unsigned int defaultValue, unsigned int maximum)
    {
      const Json::Value& json = section.GetJson();
      if (!json.isMember(key))
      {
        return defaultValue;
      }

      const Json::Value& value = json[key];
      // The type is tested first, because asLargestInt() throws on a value such as a string and
      // the error would then not name the option.
      if (!value.isIntegral() ||
          value.isBool() ||
          value.asLargestInt() < 1 ||
          value.asLargestInt() > static_cast<Json::LargestInt>(maximum))
      {
        RaiseBadOption(section, key, ("an integer between 1 and " + std::to_string(maximum)).c_str());
      }

      return static_cast<unsigned int>(value.asLargestInt());
    }


    /** The key of the decision log's token fingerprints: the configured one; else one drawn from
     *  the shared layer's secret, so that the servers that share it write the same fingerprints
     *  (kept apart from the keys it signs Redis with); else a random one of this start. */
    std::string GetFingerprintKey(const std::string& configured, const std::string& sharedSecret)
    {
      if (!configured.empty())
      {
        return configured;
      }

      if (!sharedSecret.empty())
      {
        // The fixed text is part of the derivation: changing it changes the fingerprints, and
        // servers that run different texts no longer write the same ones for a token.
        return KeyedHash(sharedSecret).Compute("decision-log token fingerprints");
      }

      std::random_device device;
      std::string key;
      // Eight words of 4 bytes make a key of 32 bytes. They are raw bytes that may include zeros,
      // hence append() with a length. Fingerprints made with this key cannot be matched with those
      // of another start.
      for (int i = 0; i < 8; i++)
      {
        const uint32_t word = device();
        key.append(reinterpret_cast<const char*>(&word), sizeof(word));
      }
      return key;
    }
  }


  MonitoringOptions MonitoringOptions::Read(const VantiroConfiguration& section)
  {
    MonitoringOptions options;

    if (section.GetJson().isMember("DecisionLog"))
    {
      VantiroConfiguration log;
      section.GetSection(log, "DecisionLog");

      // Path is the one member without a default: a section "DecisionLog" that lacks it, or leaves
      // it empty, raises instead of leaving the log off.
      if (!log.LookupStringValue(options.decisionLogPath, "Path") ||
          options.decisionLogPath.empty())
      {
        RaiseBadOption(log, "Path", "the path of the decision log file");
      }

      options.hasDecisionLog = true;
      options.decisionLogQueueSize = ReadPositiveInteger(log, "QueueSize", 10000, 1000000);

      const Json::Value& json = log.GetJson();
      if (json.isMember("FingerprintSecret"))
      {
        // size() counts bytes, so a letter outside ASCII counts more than once in UTF-8. An absent
        // secret stays empty, which makes GetFingerprintKey() choose another source.
        if (!json["FingerprintSecret"].isString() ||
            json["FingerprintSecret"].asString().size() < 16)
        {
          RaiseBadOption(log, "FingerprintSecret", "a string of at least 16 characters");
        }
        options.fingerprintSecret = json["FingerprintSecret"].asString();
      }

      if (json.isMember("TrustedProxies"))
      {
        const Json::Value& proxies = json["TrustedProxies"];
        if (!proxies.isArray())
        {
          RaiseBadOption(log, "TrustedProxies", "a list of IP addresses or networks");
        }
        for (Json::Value::ArrayIndex i = 0; i < proxies.size(); i++)
        {
          if (!proxies[i].isString())
          {
            RaiseBadOption(log, "TrustedProxies", "a list of IP addresses or networks");
          }
          options.trustedProxies.push_back(proxies[i].asString());
        }
        // Built only for its checks and dropped at once, so that a bad entry stops the reading
        // with its full path; Apply() builds the one that is kept.
        TrustedProxies(options.trustedProxies, log.GetPath("TrustedProxies"));   // raises on a bad entry
      }

      if (json.isMember("LogMonitoring"))
      {
        if (!json["LogMonitoring"].isBool())
        {
          RaiseBadOption(log, "LogMonitoring", "true or false");
        }
        options.logMonitoring = json["LogMonitoring"].asBool();
      }
    }

    if (section.GetJson().isMember("Metrics"))
    {
      VantiroConfiguration metrics;
      section.GetSection(metrics, "Metrics");
      // The section alone does not turn the metrics on: "Enabled" is false unless given.
      options.metricsEnabled = metrics.GetBooleanValue("Enabled", false);
      options.healthWindowSeconds = ReadPositiveInteger(metrics, "HealthWindowSeconds", 60, 86400);
    }

    return options;
  }


  void MonitoringOptions::Apply(Authorizer::Parts& parts, const std::string& sharedSecret) const
  {
    if (metricsEnabled)
    {
      parts.metrics = std::make_unique<Metrics>(healthWindowSeconds);
      LOG(WARNING) << "Authorization plugin: metrics enabled on /auth/metrics and /auth/health";
    }

    if (hasDecisionLog)
    {
      parts.decisionLog = std::make_unique<DecisionLog>(decisionLogPath, decisionLogQueueSize);
      // The metrics get a plain pointer while parts keeps the ownership, and this is why they are
      // created before this block. Without metrics the log works alone.
      if (parts.metrics)
      {
        parts.metrics->SetDecisionLog(parts.decisionLog.get());
      }

      parts.tokenFingerprints = std::make_unique<KeyedHash>(GetFingerprintKey(fingerprintSecret, sharedSecret));
      // With no proxies listed, parts.trustedProxies is left as it was rather than given an empty
      // list.
      if (!trustedProxies.empty())
      {
        parts.trustedProxies = std::make_unique<TrustedProxies>(trustedProxies, "DecisionLog.TrustedProxies");
      }
      parts.logMonitoring = logMonitoring;

      std::random_device device;
      // Two 32-bit draws form the 64-bit number, the first in the upper half; the cast comes
      // before the shift, which would otherwise exceed the width of the type.
      parts.decisionLogId = (static_cast<uint64_t>(device()) << 32) | device();
      LOG(WARNING) << "Authorization plugin: decision log written to " << decisionLogPath;
    }
  }


  void MonitoringOptions::AddPermissions(PermissionParser* parser) const
  {
    if (metricsEnabled &&
        parser != nullptr)
    {
      // The anchors limit each rule to the exact path: "/auth/metrics/x" does not match.
      parser->Add("get", "^/auth/metrics$", "all|metrics");
      parser->Add("get", "^/auth/health$", "all|metrics");
    }
  }
}
