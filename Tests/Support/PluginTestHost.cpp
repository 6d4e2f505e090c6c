#include "PluginTestHost.h"

namespace Sample
{
  // The extern declarations in the header give these constants external linkage; without them a
  // const defined here would be local to this file and the tests would not link.
  const char* const PATIENT_1 = "aaaa0001";
  const char* const PATIENT_2 = "aaaa0002";
  const char* const STUDY_CARDIO = "bbbb0001";
  const char* const STUDY_NEURO = "bbbb0002";
  const char* const STUDY_BOTH = "bbbb0003";
  const char* const STUDY_PLAIN = "bbbb0004";
  const char* const SERIES_CARDIO = "cccc0001";
  const char* const SERIES_NEURO = "cccc0002";
  const char* const SERIES_BOTH = "cccc0003";
  const char* const SERIES_PLAIN = "cccc0004";
  // Two instances share the cardio series, so the numbers shift from there on: STUDY_NEURO is
  // bbbb0002 but its instance is dddd0003.
  const char* const INSTANCE_CARDIO_1 = "dddd0001";
  const char* const INSTANCE_CARDIO_2 = "dddd0002";
  const char* const INSTANCE_NEURO = "dddd0003";
  const char* const INSTANCE_BOTH = "dddd0004";
  const char* const INSTANCE_PLAIN = "dddd0005";

  const char* const PATIENT_ID_1 = "P1";
  const char* const PATIENT_ID_2 = "P2";
  const char* const STUDY_UID_CARDIO = "1.2.3.1";
  const char* const STUDY_UID_NEURO = "1.2.3.2";
  const char* const STUDY_UID_BOTH = "1.2.3.3";
  const char* const STUDY_UID_PLAIN = "1.2.3.4";
  const char* const SERIES_UID_CARDIO = "1.2.3.1.1";
  const char* const SERIES_UID_NEURO = "1.2.3.2.1";
  const char* const SERIES_UID_BOTH = "1.2.3.3.1";
  const char* const SERIES_UID_PLAIN = "1.2.3.4.1";
  const char* const INSTANCE_UID_CARDIO_1 = "1.2.3.1.1.1";
  const char* const INSTANCE_UID_CARDIO_2 = "1.2.3.1.1.2";
  const char* const INSTANCE_UID_NEURO = "1.2.3.2.1.1";
  const char* const INSTANCE_UID_BOTH = "1.2.3.3.1.1";
  const char* const INSTANCE_UID_PLAIN = "1.2.3.4.1.1";
}


namespace
{
  Json::Value Tag(const char* name, const char* value)
  {
    Json::Value tags(Json::objectValue);
    tags[name] = value;
    return tags;
  }
}


void FillSampleStore(HostStandIn::DicomStore& store)
{
  using namespace Sample;

  // Goes down level by level, so the parent id that a call names is already in the store.
  store.AddPatient(PATIENT_1, PATIENT_ID_1, {}, Tag("PatientName", "Doe^One"));
  store.AddPatient(PATIENT_2, PATIENT_ID_2, {}, Tag("PatientName", "Doe^Two"));

  // The four studies cover the label cases: cardio only, neuro only, both, and none.
  store.AddStudy(STUDY_CARDIO, PATIENT_1, STUDY_UID_CARDIO, {"cardio"}, Tag("StudyDescription", "Cardio 1"));
  store.AddStudy(STUDY_NEURO, PATIENT_1, STUDY_UID_NEURO, {"neuro"}, Tag("StudyDescription", "Neuro 1"));
  store.AddStudy(STUDY_BOTH, PATIENT_2, STUDY_UID_BOTH, {"cardio", "neuro"}, Tag("StudyDescription", "Both"));
  store.AddStudy(STUDY_PLAIN, PATIENT_2, STUDY_UID_PLAIN, {}, Tag("StudyDescription", "Plain"));

  store.AddSeries(SERIES_CARDIO, STUDY_CARDIO, SERIES_UID_CARDIO);
  store.AddSeries(SERIES_NEURO, STUDY_NEURO, SERIES_UID_NEURO);
  store.AddSeries(SERIES_BOTH, STUDY_BOTH, SERIES_UID_BOTH);
  store.AddSeries(SERIES_PLAIN, STUDY_PLAIN, SERIES_UID_PLAIN);

  store.AddInstance(INSTANCE_CARDIO_1, SERIES_CARDIO, INSTANCE_UID_CARDIO_1);
  store.AddInstance(INSTANCE_CARDIO_2, SERIES_CARDIO, INSTANCE_UID_CARDIO_2);
  store.AddInstance(INSTANCE_NEURO, SERIES_NEURO, INSTANCE_UID_NEURO);
  store.AddInstance(INSTANCE_BOTH, SERIES_BOTH, INSTANCE_UID_BOTH);
  store.AddInstance(INSTANCE_PLAIN, SERIES_PLAIN, INSTANCE_UID_PLAIN);
}


PluginTestHost::PluginTestHost() :
  host_(new HostStandIn::StandInHost)
{
}


void PluginTestHost::Load()
{
  if (!loaded_)
  {
    host_->LoadPlugin(VANTIRO_PLUGIN_LIBRARY);
    // Set after LoadPlugin() returns, so a load that throws is tried again by the next call.
    loaded_ = true;
  }
}


int32_t PluginTestHost::Start(const std::string& configurationJson)
{
  Load();
  // Comes before Initialize(), so that the configuration is in place when the plug-in starts.
  host_->SetConfiguration(configurationJson);
  return host_->Initialize();
}
