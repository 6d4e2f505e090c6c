/**
 * One-line texts of accessed resources, so that tests compare whole lists
 * with tables: "study bbbb0001 1.2.3.1 [cardio,neuro]", or "system /path"
 * at the system level.
 */
#pragma once

#include "Plugin/Request/AccessedResource.h"

#include <string>
#include <vector>

inline std::string DescribeResource(const VantiroPlugins::AccessedResource& resource)
{
  if (resource.GetLevel() == VantiroPlugins::AccessLevel_System)
  {
    return "system " + resource.GetVantiroId();
  }

  std::string labels;
  for (const std::string& label : resource.GetLabels())
  {
    labels += (labels.empty() ? "" : ",") + label;
  }

  return (VantiroPlugins::EnumerationToString(resource.GetLevel()) + " " + resource.GetVantiroId() + " " +
          resource.GetDicomUid() + " [" + labels + "]");
}

inline std::vector<std::string> DescribeResources(const VantiroPlugins::AccessedResource::List& resources)
{
  std::vector<std::string> result;
  for (const VantiroPlugins::AccessedResource& resource : resources)
  {
    result.push_back(DescribeResource(resource));
  }
  return result;
}
