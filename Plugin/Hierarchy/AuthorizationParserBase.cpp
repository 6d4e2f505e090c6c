/*
 * Resolves one identifier, or a set of nested DICOM UIDs, into access entries ordered from the
 * patient down, using the hierarchy cache for identifiers, parents and labels. The operations on
 * host identifiers look up the parents first and then append each level through AddLinkedResource.
 * The DICOM ones translate the UID into a host identifier, and for series and instances also build
 * the parent chain in a local list and compare its last entry with the real parent before touching
 * the target. AddChildren goes the other way, reading the children of a resource from the host.
 */
#include "AuthorizationParserBase.h"

#include "VantiroResource.h"

#include "../../Framework/Logging.h"
#include "../../Framework/VantiroException.h"

namespace VantiroPlugins
{
  namespace
  {
    void ThrowUnknownResource()
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_UnknownResource);
    }


    // The error raised is the same as for a resource the host does not know; only the log tells a
    // wrong parent from a missing resource.
    void ThrowNotInParent(const char* level, const std::string& uid,
                          const char* parentLevel, const std::string& parentUid)
    {
      LOG(WARNING) << "Authorization plugin: the " << level << " " << uid
                   << " is not in the " << parentLevel << " " << parentUid;
      ThrowUnknownResource();
    }


    // Appends a resource whose DICOM UID the caller already holds, with its own labels
    void AppendWithLabels(AccessedResource::List& target,
                          ResourceHierarchyCache& hierarchy,
                          Vantiro::ResourceType level,
                          const std::string& vantiroId,
                          const std::string& dicomUid)
    {
      // Nothing here checks that the resource exists: callers must have obtained vantiroId from a
      // successful UID lookup. The DICOM UID is stored as the caller gave it, which saves the
      // lookup AddLinkedResource makes.
      std::set<std::string> labels;
      hierarchy.GetLabels(labels, level, vantiroId);
      target.emplace_back(level, vantiroId, dicomUid, std::move(labels));
    }
  }


  // hostCalls is kept as a plain pointer and not owned, so it must outlive the parser. It goes to
  // the cache and is also stored here, because AddChildren queries the host without going through
  // the cache.
  AuthorizationParserBase::AuthorizationParserBase(ICacheFactory& factory, IRestCallObserver* hostCalls,
                                                   uint32_t labelsValidity) :
    resourceHierarchy_(std::make_unique<ResourceHierarchyCache>(factory, hostCalls, labelsValidity)),
    hostCalls_(hostCalls)
  {
  }


  void AuthorizationParserBase::NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId)
  {
    resourceHierarchy_->NoteLabelChange(level, vantiroId);
  }


  void AuthorizationParserBase::NoteLabelChangeOfAll()
  {
    resourceHierarchy_->NoteLabelChangeOfAll();
  }


  void AuthorizationParserBase::Invalidate(Vantiro::ResourceType level, const std::string& vantiroId)
  {
    resourceHierarchy_->Invalidate(level, vantiroId);
  }


  void AuthorizationParserBase::AddResourceInternal(AccessedResource::List& target,
                                                    Vantiro::ResourceType level,
                                                    const std::string& vantiroId,
                                                    const std::set<std::string>& labels)
  {
    std::string dicomUid;
    if (resourceHierarchy_->LookupDicomUid(dicomUid, level, vantiroId))
    {
      target.push_back(AccessedResource(level, vantiroId, dicomUid, labels));
    }
  }


  void AuthorizationParserBase::AddLinkedResource(AccessedResource::List& target,
                                                  Vantiro::ResourceType level,
                                                  const std::string& vantiroId)
  {
    // The target is touched only after both lookups, so one call appends either a complete entry
    // or nothing. Entries appended by earlier calls for the same chain stay when this one raises.
    std::set<std::string> labels;
    resourceHierarchy_->GetLabels(labels, level, vantiroId);

    std::string dicomUid;
    if (!resourceHierarchy_->LookupDicomUid(dicomUid, level, vantiroId))
    {
      ThrowUnknownResource();
    }

    target.emplace_back(level, vantiroId, std::move(dicomUid), std::move(labels));
  }


  void AuthorizationParserBase::AddVantiroPatient(AccessedResource::List& target, const std::string& patientId)
  {
    // Having no parent to look up, a patient has no step that would raise for an unknown
    // identifier: AddResourceInternal then leaves the target unchanged, where the study, series
    // and instance operations raise.
    std::set<std::string> labels;
    resourceHierarchy_->GetLabels(labels, Vantiro::ResourceType_Patient, patientId);
    AddResourceInternal(target, Vantiro::ResourceType_Patient, patientId, labels);
  }


  void AuthorizationParserBase::AddVantiroStudy(AccessedResource::List& target, const std::string& studyId)
  {
    // The parent lookup doubles as the existence test and comes before any append, so an unknown
    // study raises with the target still unchanged.
    std::string patientId;
    if (!resourceHierarchy_->LookupParent(patientId, Vantiro::ResourceType_Study, studyId))
    {
      ThrowUnknownResource();
    }

    AddLinkedResource(target, Vantiro::ResourceType_Patient, patientId);
    AddLinkedResource(target, Vantiro::ResourceType_Study, studyId);
  }


  void AuthorizationParserBase::AddVantiroSeries(AccessedResource::List& target, const std::string& seriesId)
  {
    // A single lookup fills both ancestors. The appends then run from the top down, and code that
    // takes the last entry of a chain as the requested resource relies on that order.
    std::string patientId, studyId;
    if (!resourceHierarchy_->LookupSeries(patientId, studyId, seriesId))
    {
      ThrowUnknownResource();
    }

    AddLinkedResource(target, Vantiro::ResourceType_Patient, patientId);
    AddLinkedResource(target, Vantiro::ResourceType_Study, studyId);
    AddLinkedResource(target, Vantiro::ResourceType_Series, seriesId);
  }


  void AuthorizationParserBase::AddVantiroInstance(AccessedResource::List& target, const std::string& instanceId)
  {
    // Yields four entries on success: patient, study, series, instance. If the series vanishes
    // between the lookup and its append, the patient and study are already in the target when
    // UnknownResource is raised.
    std::string patientId, studyId, seriesId;
    if (!resourceHierarchy_->LookupInstance(patientId, studyId, seriesId, instanceId))
    {
      ThrowUnknownResource();
    }

    AddLinkedResource(target, Vantiro::ResourceType_Patient, patientId);
    AddLinkedResource(target, Vantiro::ResourceType_Study, studyId);
    AddLinkedResource(target, Vantiro::ResourceType_Series, seriesId);
    AddLinkedResource(target, Vantiro::ResourceType_Instance, instanceId);
  }


  void AuthorizationParserBase::AddVantiroResource(AccessedResource::List& target,
                                                    Vantiro::ResourceType level,
                                                    const std::string& id)
  {
    switch (level)
    {
      case Vantiro::ResourceType_Patient:
        AddVantiroPatient(target, id);
        break;
      case Vantiro::ResourceType_Study:
        AddVantiroStudy(target, id);
        break;
      case Vantiro::ResourceType_Series:
        AddVantiroSeries(target, id);
        break;
      case Vantiro::ResourceType_Instance:
        AddVantiroInstance(target, id);
        break;
      default:
        // Reached only by a type outside the four levels, which is a programming error and not an
        // unknown resource, hence the different error code.
        throw Vantiro::VantiroException(Vantiro::ErrorCode_InternalError);
    }
  }


  Vantiro::ResourceType AuthorizationParserBase::AddVantiroUnknownResource(AccessedResource::List& target,
                                                                           const std::string& id)
  {
    // Both loops follow this order, so it sets the cost of an identifier that is not cached: a
    // study is found by the first lookup, an instance by the fourth after three failures.
    static const Vantiro::ResourceType PROBES[] = {
      Vantiro::ResourceType_Study,
      Vantiro::ResourceType_Patient,
      Vantiro::ResourceType_Series,
      Vantiro::ResourceType_Instance
    };

    // Only the success of the lookup matters: the UID it fills is dropped, and AddVantiroResource
    // resolves the identifier again at the level found, together with its parents.
    std::string dicomUid;

    // A level already known from an earlier request costs no host call; the levels that the host
    // does not know are never remembered, so asking it first would cost one call per failed probe
    for (Vantiro::ResourceType level : PROBES)
    {
      if (resourceHierarchy_->LookupCachedDicomUid(dicomUid, level, id))
      {
        AddVantiroResource(target, level, id);
        return level;
      }
    }

    // Runs only if no level was cached. The first level the host confirms ends the search, and an
    // identifier unknown at all four raises.
    for (Vantiro::ResourceType level : PROBES)
    {
      if (resourceHierarchy_->LookupDicomUid(dicomUid, level, id))
      {
        AddVantiroResource(target, level, id);
        return level;
      }
    }

    ThrowUnknownResource();
    // ThrowUnknownResource is an ordinary void function, so the compiler cannot tell that it does
    // not come back and expects a return value here.
    return Vantiro::ResourceType_Patient;  // not reached
  }


  void AuthorizationParserBase::AddDicomPatient(AccessedResource::List& target, const std::string& patientId)
  {
    // At least one patient must resolve, otherwise the search raises before anything is appended.
    std::string vantiroId;
    if (!resourceHierarchy_->LookupVantiroId(vantiroId, Vantiro::ResourceType_Patient, patientId))
    {
      ThrowUnknownResource();
    }

    AddLinkedResource(target, Vantiro::ResourceType_Patient, vantiroId);

    // A search by PatientID answers every patient that carries it: each is judged on its own
    std::vector<std::string> patients;
    resourceHierarchy_->LookupPatients(patients, patientId);
    for (const std::string& other : patients)
    {
      // The patient found first is already in the target, so it is skipped here. If h1 and h2 both
      // carry the PatientID and the first lookup gave h1, the loop adds h2 only and the result is
      // h1, h2.
      if (other != vantiroId)
      {
        AddLinkedResource(target, Vantiro::ResourceType_Patient, other);
      }
    }
  }


  void AuthorizationParserBase::AddDicomStudy(AccessedResource::List& target, const std::string& studyInstanceUid)
  {
    // Two lookups are needed because parents are linked by host identifier: the UID gives the
    // study, and the study gives its patient.
    std::string studyId;
    if (!resourceHierarchy_->LookupVantiroId(studyId, Vantiro::ResourceType_Study, studyInstanceUid))
    {
      ThrowUnknownResource();
    }

    std::string patientId;
    if (!resourceHierarchy_->LookupParent(patientId, Vantiro::ResourceType_Study, studyId))
    {
      ThrowUnknownResource();
    }

    AddLinkedResource(target, Vantiro::ResourceType_Patient, patientId);

    // The study goes last, which AddDicomSeries relies on when it reads the back of the list. Its
    // UID is known from the argument, whereas the UID of the patient has to be looked up.
    AppendWithLabels(target, *resourceHierarchy_, Vantiro::ResourceType_Study, studyId, studyInstanceUid);
  }


  void AuthorizationParserBase::AddDicomSeries(AccessedResource::List& target,
                                               const std::string& studyInstanceUid,
                                               const std::string& seriesInstanceUid)
  {
    std::string seriesId;
    if (!resourceHierarchy_->LookupVantiroId(seriesId, Vantiro::ResourceType_Series, seriesInstanceUid))
    {
      ThrowUnknownResource();
    }

    // The host may look the series up by its own UID: the study judged must be its real parent
    std::string patientId, parentStudyId;
    // Only parentStudyId is used afterwards. The patient entry comes from the chain built for the
    // study named in the request, which is the same patient once the studies are found equal.
    if (!resourceHierarchy_->LookupSeries(patientId, parentStudyId, seriesId))
    {
      ThrowUnknownResource();
    }

    // The chain is built aside so that a failed comparison leaves the target as it was. If the
    // series belongs to study A and the request names study B, the chain is the patient of B
    // followed by B; its last identifier differs from A and the call raises.
    AccessedResource::List chain;
    AddDicomStudy(chain, studyInstanceUid);

    if (chain.empty() ||
        chain.back().GetLevel() != AccessLevel_Study ||
        chain.back().GetVantiroId() != parentStudyId)
    {
      ThrowNotInParent("series", seriesInstanceUid, "study", studyInstanceUid);
    }

    // Moves the list nodes without copying the entries and leaves chain empty, so chain must not
    // be read after this.
    target.splice(target.end(), chain);

    AppendWithLabels(target, *resourceHierarchy_, Vantiro::ResourceType_Series, seriesId, seriesInstanceUid);
  }


  void AuthorizationParserBase::AddDicomInstance(AccessedResource::List& target,
                                                 const std::string& studyInstanceUid,
                                                 const std::string& seriesInstanceUid,
                                                 const std::string& sopInstanceUid)
  {
    std::string instanceId;
    if (!resourceHierarchy_->LookupVantiroId(instanceId, Vantiro::ResourceType_Instance, sopInstanceUid))
    {
      ThrowUnknownResource();
    }

    // The study found here is not compared: AddDicomSeries checks that the named series lies in
    // the named study, and the test below checks that the instance lies in that series, so both
    // links are covered.
    std::string patientId, studyId, parentSeriesId;
    if (!resourceHierarchy_->LookupInstance(patientId, studyId, parentSeriesId, instanceId))
    {
      ThrowUnknownResource();
    }

    AccessedResource::List chain;
    AddDicomSeries(chain, studyInstanceUid, seriesInstanceUid);

    // An instance of series X requested under series Y ends here: the chain closes with Y, which
    // is not the parent the host reports.
    if (chain.empty() ||
        chain.back().GetLevel() != AccessLevel_Series ||
        chain.back().GetVantiroId() != parentSeriesId)
    {
      ThrowNotInParent("instance", sopInstanceUid, "series", seriesInstanceUid);
    }

    target.splice(target.end(), chain);

    AppendWithLabels(target, *resourceHierarchy_, Vantiro::ResourceType_Instance, instanceId, sopInstanceUid);
  }


  void AuthorizationParserBase::AddChildren(AccessedResource::List& target, const AccessedResource& parent)
  {
    // Instances are the lowest level and the system level stands for a path, so neither has
    // children to add. The system level must also be gone before the cast below, which maps only
    // the four resource levels.
    if (parent.GetLevel() == AccessLevel_System ||
        parent.GetLevel() == AccessLevel_Instance)
    {
      return;
    }

    // The resource types are numbered from 1, the access levels from 0
    const Vantiro::ResourceType parentType = static_cast<Vantiro::ResourceType>(parent.GetLevel() + 1);

    std::string dicomUid;
    VantiroResource grandParent;
    std::list<VantiroResource> children;
    std::set<std::string> labels;
    // The UID, grandparent and labels are outputs the call requires but nothing here uses. The
    // children come from the resource itself and not from resourceHierarchy_, so this read is
    // reported to hostCalls_ directly.
    if (!VantiroResource(parentType, parent.GetVantiroId()).GetHierarchy(dicomUid, grandParent, children, labels, hostCalls_))
    {
      ThrowUnknownResource();
    }

    for (const VantiroResource& child : children)
    {
      // The parent itself is not appended. A child deleted since the list was read raises
      // UnknownResource for the whole call, and the children added before it remain in the target.
      AddLinkedResource(target, child.GetLevel(), child.GetIdentifier());
    }
  }


  bool AuthorizationParserBase::IsDicomHierarchyConsistent(const std::string& studyInstanceUid,
                                                           const std::string& seriesInstanceUid,
                                                           const std::string& sopInstanceUid)
  {
    std::string seriesId;
    // True means that no contradiction was found, not that the resources exist. Without a known
    // series neither link can be compared, so the instance is not looked at either.
    if (!resourceHierarchy_->LookupVantiroId(seriesId, Vantiro::ResourceType_Series, seriesInstanceUid))
    {
      return true;
    }

    std::string studyId, patientId, parentStudyId;
    // The comparison stands last because its operands are filled only once both lookups have
    // succeeded. For a series whose parent is study B, naming study A gives false, while naming a
    // study the host does not know moves on to the instance test.
    if (resourceHierarchy_->LookupVantiroId(studyId, Vantiro::ResourceType_Study, studyInstanceUid) &&
        resourceHierarchy_->LookupSeries(patientId, parentStudyId, seriesId) &&
        parentStudyId != studyId)
    {
      return false;
    }

    std::string instanceId, parentSeriesId;
    // patientId and parentStudyId serve only as outputs this time; the link tested is the one
    // between the instance and the series named. An instance the host does not know leaves the
    // answer true.
    if (!sopInstanceUid.empty() &&
        resourceHierarchy_->LookupVantiroId(instanceId, Vantiro::ResourceType_Instance, sopInstanceUid) &&
        resourceHierarchy_->LookupInstance(patientId, parentStudyId, parentSeriesId, instanceId) &&
        parentSeriesId != seriesId)
    {
      return false;
    }

    return true;
  }
}
