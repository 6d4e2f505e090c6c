/**
 * The options of the decision log and of the metrics, read at start-up:
 *
 *   "DecisionLog": { "Path": "/var/log/vantiro/decisions.log", "QueueSize": 10000,
 *                    "FingerprintSecret": "...", "TrustedProxies": [ "10.0.0.1" ], "LogMonitoring": false }
 *   "Metrics": { "Enabled": true, "HealthWindowSeconds": 60 }
 *
 * Both are off when absent. Enabling the metrics also appends, at the end of the
 * permission table, the rules that give GET "/auth/metrics" and "/auth/health"
 * to the permission "all"; a rule of the table that matches them first wins.
 * Start-up code only (one thread).
 */
#pragma once

#include "../Decision/Authorizer.h"

#include "../../PluginWrapper/VantiroConfiguration.h"

#include <string>
#include <vector>

namespace VantiroPlugins
{
  class PermissionParser;

  struct MonitoringOptions
  {
    bool hasDecisionLog = false;
    std::string decisionLogPath;
    unsigned int decisionLogQueueSize = 10000;
    std::string fingerprintSecret;              // empty: the shared layer's secret, else a key of this start
    std::vector<std::string> trustedProxies;
    bool logMonitoring = false;

    bool metricsEnabled = false;
    unsigned int healthWindowSeconds = 60;

    /** A value of the wrong type raises BadFileFormat naming the option. */
    static MonitoringOptions Read(const VantiroConfiguration& section);

    /** Into parts: the metrics first (the caches built next register with them), then the
     *  decision log, its key of token fingerprints (from sharedSecret, the shared layer's, when
     *  no "FingerprintSecret" is given and it is not empty) and its trusted proxies; a log that
     *  cannot be opened raises InexistentFile (logged at ERROR). */
    void Apply(Authorizer::Parts& parts, const std::string& sharedSecret) const;

    /** The rules of the monitoring routes, when the metrics are on (parser may be null). */
    void AddPermissions(PermissionParser* parser) const;
  };
}
