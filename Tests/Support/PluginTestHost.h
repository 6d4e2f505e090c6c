/**
 * Test helpers around the stand-in host: a fixture that loads the real
 * plug-in library (VANTIRO_PLUGIN_LIBRARY) into a StandInHost with a given
 * configuration, and a small sample store that tests share.
 *
 * Sample store (FillSampleStore), ids are lower-case hex as the host's:
 *
 *   patient aaaa0001 (PatientID "P1", no labels)
 *     study bbbb0001 (StudyInstanceUID "1.2.3.1", labels {"cardio"})
 *       series cccc0001 (SeriesInstanceUID "1.2.3.1.1")
 *         instance dddd0001 (SOPInstanceUID "1.2.3.1.1.1")
 *         instance dddd0002 (SOPInstanceUID "1.2.3.1.1.2")
 *     study bbbb0002 (StudyInstanceUID "1.2.3.2", labels {"neuro"})
 *       series cccc0002 (SeriesInstanceUID "1.2.3.2.1")
 *         instance dddd0003 (SOPInstanceUID "1.2.3.2.1.1")
 *   patient aaaa0002 (PatientID "P2", no labels)
 *     study bbbb0003 (StudyInstanceUID "1.2.3.3", labels {"cardio", "neuro"})
 *       series cccc0003 (SeriesInstanceUID "1.2.3.3.1")
 *         instance dddd0004 (SOPInstanceUID "1.2.3.3.1.1")
 *     study bbbb0004 (StudyInstanceUID "1.2.3.4", no labels)
 *       series cccc0004 (SeriesInstanceUID "1.2.3.4.1")
 *         instance dddd0005 (SOPInstanceUID "1.2.3.4.1.1")
 *
 * Studies also carry "StudyDescription" ("Cardio 1", "Neuro 1", "Both", "Plain")
 * and patients "PatientName" ("Doe^One", "Doe^Two").
 * The constants of namespace Sample below name these ids and UIDs.
 */
#pragma once

#include "HostStandIn/StandInHost.h"
#include "Tests/Support/LogLines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Sample
{
  extern const char* const PATIENT_1;        // "aaaa0001"
  extern const char* const PATIENT_2;        // "aaaa0002"
  extern const char* const STUDY_CARDIO;     // "bbbb0001", patient 1
  extern const char* const STUDY_NEURO;      // "bbbb0002", patient 1
  extern const char* const STUDY_BOTH;       // "bbbb0003", patient 2
  extern const char* const STUDY_PLAIN;      // "bbbb0004", patient 2
  extern const char* const SERIES_CARDIO;    // "cccc0001"
  extern const char* const SERIES_NEURO;     // "cccc0002"
  extern const char* const SERIES_BOTH;      // "cccc0003"
  extern const char* const SERIES_PLAIN;     // "cccc0004"
  extern const char* const INSTANCE_CARDIO_1;  // "dddd0001"
  extern const char* const INSTANCE_CARDIO_2;  // "dddd0002"
  extern const char* const INSTANCE_NEURO;     // "dddd0003"
  extern const char* const INSTANCE_BOTH;      // "dddd0004"
  extern const char* const INSTANCE_PLAIN;     // "dddd0005"

  extern const char* const PATIENT_ID_1;       // "P1"
  extern const char* const PATIENT_ID_2;       // "P2"
  extern const char* const STUDY_UID_CARDIO;   // "1.2.3.1"
  extern const char* const STUDY_UID_NEURO;    // "1.2.3.2"
  extern const char* const STUDY_UID_BOTH;     // "1.2.3.3"
  extern const char* const STUDY_UID_PLAIN;    // "1.2.3.4"
  extern const char* const SERIES_UID_CARDIO;  // "1.2.3.1.1"
  extern const char* const SERIES_UID_NEURO;   // "1.2.3.2.1"
  extern const char* const SERIES_UID_BOTH;    // "1.2.3.3.1"
  extern const char* const SERIES_UID_PLAIN;   // "1.2.3.4.1"
  extern const char* const INSTANCE_UID_CARDIO_1;  // "1.2.3.1.1.1"
  extern const char* const INSTANCE_UID_CARDIO_2;  // "1.2.3.1.1.2"
  extern const char* const INSTANCE_UID_NEURO;     // "1.2.3.2.1.1"
  extern const char* const INSTANCE_UID_BOTH;      // "1.2.3.3.1.1"
  extern const char* const INSTANCE_UID_PLAIN;     // "1.2.3.4.1.1"
}

/** Short names of the host's HTTP methods, for the calls of tests (`using namespace Methods;`). */
namespace Methods
{
  const VantiroPluginHttpMethod GET = VantiroPluginHttpMethod_Get;
  const VantiroPluginHttpMethod POST = VantiroPluginHttpMethod_Post;
  const VantiroPluginHttpMethod PUT = VantiroPluginHttpMethod_Put;
  const VantiroPluginHttpMethod DELETE = VantiroPluginHttpMethod_Delete;
}

/** Fills store with the sample hierarchy above (the store must not hold these ids yet). */
void FillSampleStore(HostStandIn::DicomStore& store);

/**
 * Owns a StandInHost and the plug-in loaded into it. Typical use:
 *
 *   PluginTestHost plugin;
 *   FillSampleStore(plugin.GetStore());
 *   ASSERT_EQ(0, plugin.Start(R"({"Authorization": {...}})"));
 *   plugin.GetHost().CallFilter(...);
 *
 * The plug-in accepts one initialisation per process (tests run one per process).
 * The destructor finalises the plug-in when it was started and not stopped.
 */
class PluginTestHost
{
private:
  std::unique_ptr<HostStandIn::StandInHost> host_;
  bool loaded_ = false;

public:
  PluginTestHost();

  HostStandIn::StandInHost& GetHost() { return *host_; }
  const HostStandIn::StandInHost& GetHost() const { return *host_; }
  HostStandIn::DicomStore& GetStore() { return host_->GetStore(); }

  /** Loads the library when not loaded yet (an exception when it cannot be loaded). */
  void Load();

  /** Load(), SetConfiguration(configurationJson), Initialize(); returns the plug-in's result. */
  int32_t Start(const std::string& configurationJson);

  void Stop() { host_->Finalize(); }
};

/** A GoogleTest fixture that holds a PluginTestHost named plugin_ (with the sample store filled
 *  when FillSample() is called) and checks, after each test, that the plug-in released all the
 *  memory the host handed out (set checkAllocations_ to false to skip). */
class PluginTest : public ::testing::Test
{
protected:
  PluginTestHost plugin_;
  bool checkAllocations_ = true;

  HostStandIn::StandInHost& Host() { return plugin_.GetHost(); }
  void FillSample() { FillSampleStore(plugin_.GetStore()); }

  /** Starts the plug-in and asserts that initialisation succeeded. */
  void StartPlugin(const std::string& configurationJson)
  {
    ASSERT_EQ(0, plugin_.Start(configurationJson));
  }

  /** Searches in the lines the plug-in logged at level (Tests/Support/LogLines.h). */
  bool HasLine(uint32_t level, const std::string& line) const
  {
    return VantiroTests::HasLine(plugin_.GetHost(), level, line);
  }

  size_t CountLinesContaining(uint32_t level, const std::string& text) const
  {
    return VantiroTests::CountLinesContaining(plugin_.GetHost(), level, text);
  }

  bool HasLineContaining(uint32_t level, const std::string& text) const
  {
    return CountLinesContaining(level, text) > 0;
  }

  std::vector<std::string> LinesStartingWith(uint32_t level, const std::string& prefix) const
  {
    return VantiroTests::LinesStartingWith(plugin_.GetHost(), level, prefix);
  }

  void TearDown() override
  {
    if (checkAllocations_)
    {
      EXPECT_EQ(0, Host().GetOutstandingAllocations()) << "memory handed to the plug-in was not released";
    }
  }
};
