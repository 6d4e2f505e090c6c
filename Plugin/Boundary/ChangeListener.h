/**
 * The host's change listener: a deletion reported by the host drops the
 * cached hierarchy entries of that resource and, with the shared layer,
 * queues the deletion for the other servers. The host calls it on its own
 * thread; it reads the process-wide parser pointer only (written at start-up)
 * and never lets an exception reach the host.
 */
#pragma once

#include "../../PluginWrapper/VantiroPluginInterface.h"

namespace VantiroPlugins
{
  /** Always returns success; failures are logged at ERROR. */
  VantiroPluginErrorCode OnChangeCallback(VantiroPluginChangeType changeType,
                                          VantiroPluginResourceType resourceType,
                                          const char* resourceId) noexcept;
}
