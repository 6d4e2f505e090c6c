/**
 * One resource that a request touches: level, host identifier (or, at the
 * system level, the request path), DICOM UID and its own labels. A plain
 * value; a request yields a list of them, parents first.
 *
 * The texts and labels are immutable once built and shared by the copies of
 * one resource (a copy takes a reference, not the strings), so that a chain
 * read from the hierarchy cache is appended to a request's list without
 * copying them. Copies may live on any thread: what they share is never
 * written.
 */
#pragma once

#include "AccessLevel.h"
#include "../../Framework/Enumerations.h"

#include <list>
#include <memory>
#include <set>
#include <string>

namespace VantiroPlugins
{
  class AccessedResource
  {
  private:
    struct Payload
    {
      std::string vantiroId;
      std::string dicomUid;
      std::set<std::string> labels;
    };

    AccessLevel level_;
    std::shared_ptr<const Payload> payload_;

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

    // Copies share the payload; there is no move, which would leave an object without one
    AccessedResource(const AccessedResource&) = default;
    AccessedResource& operator=(const AccessedResource&) = default;

    AccessLevel GetLevel() const { return level_; }
    const std::string& GetVantiroId() const { return payload_->vantiroId; }

    /** Raises BadSequenceOfCalls at the system level. */
    const std::string& GetDicomUid() const;

    const std::set<std::string>& GetLabels() const { return payload_->labels; }

    typedef std::list<AccessedResource> List;
  };
}
