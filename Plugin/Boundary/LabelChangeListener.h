/**
 * The filter's view of label changes: a request that the filter lets through
 * and that changes labels on the host makes the hierarchy cache read those
 * labels from the host for a while (the host does not report label changes)
 * and, with the shared layer, tells the other servers. A label route of one
 * resource (PUT, POST or DELETE of /{level}/{id}/labels...) concerns that
 * resource; another request that changes labels without naming the resources
 * in its path (a path with a segment "labels", POST /tools/bulk-modify)
 * concerns every resource. Runs on the host's HTTP threads, after the decision
 * is written; reads the running Authorizer only.
 */
#pragma once

#include "../Decision/Authorizer.h"

namespace VantiroPlugins
{
  /** path: as the filter judged it; does nothing for a request that changes no label. Never throws. */
  void OnRequestLetThrough(const Authorizer& authorizer, VantiroPluginHttpMethod method,
                           const std::string& path) noexcept;
}
