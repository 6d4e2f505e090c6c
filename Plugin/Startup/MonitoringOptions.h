/**
 * The options of the decision log and of the metrics, read at start-up:
 *
 *   "DecisionLog": { "Path": "/var/log/vantiro/decisions.log", "QueueSize": 10000 }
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

namespace VantiroPlugins
{
  class PermissionParser;

  struct MonitoringOptions
  {
    bool hasDecisionLog = false;
    std::string decisionLogPath;
    unsigned int decisionLogQueueSize = 10000;

    bool metricsEnabled = false;
    unsigned int healthWindowSeconds = 60;

    /** A value of the wrong type raises BadFileFormat naming the option. */
    static MonitoringOptions Read(const VantiroConfiguration& section);

    /** Into parts: the metrics first (the caches built next register with them), then the
     *  decision log; a log that cannot be opened raises InexistentFile (logged at ERROR). */
    void Apply(Authorizer::Parts& parts) const;

    /** The rules of the monitoring routes, when the metrics are on (parser may be null). */
    void AddPermissions(PermissionParser* parser) const;
  };
}
