/**
 * The part of the URI parser that knows the host's resource hierarchy: it
 * owns the resource hierarchy cache and turns one identifier found in a URI
 * (a host identifier or a DICOM UID) into the chain of resources above it,
 * patient first, each with its DICOM UID and its own labels. Concrete parsers
 * add the mapping of request paths onto these operations.
 *
 * Every Add* operation appends to target and never removes; when it raises,
 * what it appended before stays there and the caller must treat the whole list
 * as invalid. Unknown resources raise UnknownResource where the level is
 * given, and add nothing where an identifier is only probed.
 *
 * Thread-safety: the base takes no lock. The hierarchy cache is safe for
 * concurrent use operation by operation, so the operations run on any number
 * of threads at once.
 */
#pragma once

#include "IAuthorizationParser.h"
#include "ResourceHierarchyCache.h"

#include <memory>

namespace VantiroPlugins
{
  class AuthorizationParserBase : public IAuthorizationParser
  {
  private:
    std::unique_ptr<ResourceHierarchyCache> resourceHierarchy_;
    IRestCallObserver* hostCalls_;   // null: not counted

    /** Appends a resource reached through parent links or a UID, with its own labels: when its UID cannot be read,
     *  the hierarchy changed under the request (a deletion), which raises UnknownResource instead of
     *  leaving a hole in the list that the label test would skip. */
    void AddLinkedResource(AccessedResource::List& target,
                           Vantiro::ResourceType level,
                           const std::string& vantiroId);

  protected:
    /** Appends (level, id, its UID, labels) when the host knows the UID; else appends nothing. */
    void AddResourceInternal(AccessedResource::List& target,
                             Vantiro::ResourceType level,
                             const std::string& vantiroId,
                             const std::set<std::string>& labels);

    /** An unknown patient adds nothing and raises nothing. */
    void AddVantiroPatient(AccessedResource::List& target, const std::string& patientId);

    void AddVantiroStudy(AccessedResource::List& target, const std::string& studyId);

    void AddVantiroSeries(AccessedResource::List& target, const std::string& seriesId);

    void AddVantiroInstance(AccessedResource::List& target, const std::string& instanceId);

    /** Dispatches to the Add operation of the level. */
    void AddVantiroResource(AccessedResource::List& target, Vantiro::ResourceType level, const std::string& id);

    /** Probes study, patient, series, instance (the caches first, then the host); returns the level found. */
    Vantiro::ResourceType AddVantiroUnknownResource(AccessedResource::List& target, const std::string& id);

    void AddDicomPatient(AccessedResource::List& target, const std::string& patientId);

    /** The series must be a child of the study named (and the instance of the series named), else
     *  UnknownResource is raised with nothing appended: a host that finds the series by its own UID
     *  would serve another study than the one judged. */
    void AddDicomSeries(AccessedResource::List& target,
                        const std::string& studyInstanceUid,
                        const std::string& seriesInstanceUid);

    void AddDicomInstance(AccessedResource::List& target,
                          const std::string& studyInstanceUid,
                          const std::string& seriesInstanceUid,
                          const std::string& sopInstanceUid);

  public:
    /** factory is used during construction only; the host calls are reported to hostCalls, if any;
     *  labels are kept labelsValidity seconds (0: never). */
    explicit AuthorizationParserBase(ICacheFactory& factory, IRestCallObserver* hostCalls = nullptr,
                                     uint32_t labelsValidity = 60);

    void Invalidate(Vantiro::ResourceType level, const std::string& vantiroId) override;

    void NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId) override;

    void NoteLabelChangeOfAll() override;

    void AddDicomStudy(AccessedResource::List& target, const std::string& studyInstanceUid) override;

    void AddChildren(AccessedResource::List& target, const AccessedResource& parent) override;

  protected:
    /** False when both resources are known to the host and the series is not a child of the study (and,
     *  for a non-empty SOPInstanceUID, when the instance is known and not a child of the series). */
    bool IsDicomHierarchyConsistent(const std::string& studyInstanceUid,
                                    const std::string& seriesInstanceUid,
                                    const std::string& sopInstanceUid);
  };
}
