/**
 * Built-in routes that the dev host serves on top of the stand-in host's REST
 * API: "/system", "/tools/create-archive" (a JSON listing of what would be
 * archived), "/instances/{id}/file" and a small DICOMweb subset under the
 * configured root (study search by StudyInstanceUID or PatientID, with
 * "limit" and "offset", answering the study level's default attributes; the series
 * of a study, the metadata of a study, a series or an instance as DICOM JSON,
 * and the one frame of an instance). The store holds no pixel data: a file and
 * a frame are FILE_SIZE bytes made up from the instance's identifier, so that
 * a viewer's load has the size of a small image.
 *
 * Thread-safe: it holds only immutable settings and reads the store, which
 * locks itself.
 */
#pragma once

#include "DicomStore.h"
#include "StandInHost.h"

#include <json/value.h>

#include <string>

namespace HostStandIn
{
  class DevHostRoutes
  {
  public:
    /** systemInfo is answered as is by "/system"; dicomWebRoot is normalised to "/root/". */
    DevHostRoutes(const DicomStore& store, const std::string& dicomWebRoot, const Json::Value& systemInfo);

    /** False when uri is none of these routes (the caller goes on to the REST API). */
    bool Handle(BuiltinAnswer& answer, VantiroPluginHttpMethod method, const std::string& uri,
                const Pairs& getArguments) const;

    const std::string& GetDicomWebRoot() const { return dicomWebRoot_; }

    /** Bytes of each instance's file and frame. */
    static constexpr size_t FILE_SIZE = 16384;

    /** DICOM JSON of the main tags of a resource ({"0020000D": {"vr": "UI", "Value": [...]}}). */
    static void AddDicomJson(Json::Value& target, const Json::Value& mainDicomTags);

  private:
    const DicomStore& store_;
    std::string dicomWebRoot_;
    Json::Value systemInfo_;

    void HandleArchive(BuiltinAnswer& answer, const Pairs& getArguments) const;
    bool HandleInstanceFile(BuiltinAnswer& answer, const std::string& uri) const;
    bool HandleDicomWeb(BuiltinAnswer& answer, const std::string& path, const Pairs& getArguments) const;
    void SearchStudies(BuiltinAnswer& answer, const Pairs& getArguments) const;

    /** The study level's default attributes: the patient's and the study's main tags, the
     *  modalities of its series and its counts of series and instances. */
    void AddStudyAttributes(Json::Value& target, const DicomStore::Resource& study,
                            const DicomStore::Resource& patient) const;
    bool FindByUid(DicomStore::Resource& target, Level level, const std::string& uid) const;
    void AddInstanceMetadata(Json::Value& target, const DicomStore::Resource& instance) const;
    void AddSeriesMetadata(Json::Value& target, const DicomStore::Resource& series) const;

    /** The instance of that UID in the series; otherwise answers 404 and gives false. */
    bool FindInstanceInSeries(DicomStore::Resource& instance, BuiltinAnswer& answer,
                              const DicomStore::Resource& series, const std::string& uid) const;
  };
}
