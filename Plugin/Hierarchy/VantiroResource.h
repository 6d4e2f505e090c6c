/**
 * One resource of the host, named by its level and its host identifier, that
 * reads its own description from the host's built-in REST API: its DICOM
 * UID, its parent, its children and its labels. Also the reverse lookup from
 * a DICOM UID to a host identifier through the host's lookup services.
 *
 * A plain copyable value without shared state: any thread may use it. Every
 * call is one blocking request to the host; nothing here caches.
 *
 * Results: false means that the host does not know the resource; other host
 * errors raise VantiroException with the host's error code; an answer of an
 * unexpected shape raises PluginError.
 */
#pragma once

#include "../../Framework/Enumerations.h"
#include "../../PluginWrapper/IRestCallObserver.h"

#include <json/value.h>

#include <list>
#include <set>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class VantiroResource
  {
  private:
    bool valid_;
    Vantiro::ResourceType level_;
    std::string identifier_;

  public:
    /** An invalid resource. */
    VantiroResource();

    VantiroResource(Vantiro::ResourceType level, const std::string& identifier);

    bool IsValid() const { return valid_; }

    /** Both raise BadSequenceOfCalls on an invalid resource. */
    Vantiro::ResourceType GetLevel() const;
    const std::string& GetIdentifier() const;

    /** GET "/<level word>/<identifier>" into content. Each method below reports its host calls to
     *  observer, if any. */
    bool GetContent(Json::Value& content, IRestCallObserver* observer = nullptr) const;

    /** The UID member of "MainDicomTags"; empty when the member is absent. dicomUid untouched on false. */
    bool GetDicomUid(std::string& dicomUid, IRestCallObserver* observer = nullptr) const;

    /** One read of the resource. parent is written for every level but the patient; children and labels
     *  are replaced. Every output is untouched on false and when an exception is raised. */
    bool GetHierarchy(std::string& dicomUid,
                      VantiroResource& parent,
                      std::list<VantiroResource>& children,
                      std::set<std::string>& labels,
                      IRestCallObserver* observer = nullptr) const;

    /** Host identifier of the resource with this DICOM UID (the PatientID for a patient), through the host's
     *  lookup service of the level. identifier untouched on false; a host error also gives false. */
    static bool LookupVantiroId(std::string& identifier,
                                Vantiro::ResourceType level,
                                const std::string& dicomUid,
                                IRestCallObserver* observer = nullptr);

    /** Host identifiers of every patient with this PatientID, through the host's "/tools/lookup" (a
     *  PatientID may be shared by several patients, while the lookup service gives one). Empty when the
     *  host knows none or has no such route. */
    static std::vector<std::string> LookupPatients(const std::string& patientId,
                                                   IRestCallObserver* observer = nullptr);

    /** The word of the level in host REST routes ("patients", "studies", "series", "instances"). */
    static const char* GetRouteWord(Vantiro::ResourceType level);

    /** The UID member of "MainDicomTags" in a host answer; PluginError when the answer is malformed. */
    static void GetDicomUidInternal(std::string& dicomUid,
                                    Vantiro::ResourceType level,
                                    const Json::Value& content);
  };
}
