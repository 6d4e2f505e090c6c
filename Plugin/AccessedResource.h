/**
 * One resource that a request touches: level, host identifier (or, at the
 * system level, the request path), DICOM UID and its own labels. A plain
 * value; a request yields a list of them, parents first.
 */
#pragma once

#include "AccessLevel.h"
#include "../Framework/Enumerations.h"

#include <list>
#include <set>
#include <string>

namespace VantiroPlugins
{
  class AccessedResource
  {
  private:
    AccessLevel level_;
    std::string vantiroId_;
    std::string dicomUid_;
    std::set<std::string> labels_;

  public:
    /** At AccessLevel_System, a non-empty UID or label set raises ParameterOutOfRange. */
    AccessedResource(AccessLevel level,
                     std::string vantiroId,
                     std::string dicomUid,
                     std::set<std::string> labels);

    /** Level = type - 1; a type outside 1..4 raises ParameterOutOfRange. */
    AccessedResource(Vantiro::ResourceType level,
                     std::string vantiroId,
                     std::string dicomUid,
                     std::set<std::string> labels);

    AccessLevel GetLevel() const { return level_; }
    const std::string& GetVantiroId() const { return vantiroId_; }

    /** Raises BadSequenceOfCalls at the system level. */
    const std::string& GetDicomUid() const;

    const std::set<std::string>& GetLabels() const { return labels_; }

    typedef std::list<AccessedResource> List;
  };
}
