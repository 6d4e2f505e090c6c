/**
 * A host of our own for the plug-in: a real VantiroPluginContext whose
 * services are implemented over an in-memory DICOM store. It loads the
 * plug-in's shared library with dlopen, so the real exported entry points
 * run, records what the plug-in does (log lines, properties, registrations,
 * answers, calls per service, and on request calls per URI), and calls the
 * plug-in's callbacks the way the host does.
 *
 * The services themselves are rows of HostServiceTable; a test may replace one
 * (SetServiceOverride) and forward to the others.
 *
 * Thread-safe: one mutex guards the recorded state; it is never held while
 * the plug-in runs, since the plug-in calls back into the services.
 * Memory handed to the plug-in is allocated with malloc and released through
 * the context's Free (GetOutstandingAllocations shows leaks).
 */
#pragma once

#include "DicomStore.h"
#include "../PluginWrapper/VantiroPluginInterface.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace HostStandIn
{
  typedef std::vector<std::pair<std::string, std::string> > Pairs;

  struct StandInHostState;

  struct LogLine
  {
    uint32_t level = 0;     // 0 ERROR, 1 WARNING, 2 INFO, 3 TRACE
    std::string message;
    bool structured = false; // through HostService_LogMessage
    std::string plugin;
    std::string file;
    uint32_t line = 0;
    uint32_t category = 0;
  };

  /** What the plug-in did with one REST output handle, and what its callback returned. */
  struct RestAnswer
  {
    bool routeFound = false;            // a registered plug-in route matched
    VantiroPluginErrorCode result = 0;  // the callback's result
    bool answered = false;              // one of the services 2000, 2003, 2005, 2010 was called
    int status = 0;                     // 200 for AnswerBuffer, else the status sent (405 for 2005)
    std::string body;
    std::string mimeType;
    std::string allowedMethods;         // service 2005
    bool hasErrorDetails = false;       // service 2013
    std::string errorDetails;
  };

  /** An answer of the built-in REST API. */
  struct BuiltinAnswer
  {
    VantiroPluginErrorCode code = 0;    // 0, 17 (unknown resource), 7, 8 (bad request), ...
    int status = 200;                   // HTTP status for the dev host
    std::string body;
    std::string mimeType = "application/json";
  };

  class StandInHost
  {
  public:
    StandInHost();

    /** Finalises the plug-in when it was initialised and not finalised yet. The library stays
     *  loaded, and the context record stays valid (its services then answer 6), because the
     *  plug-in may hold it until the process ends. */
    ~StandInHost();

    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    // ---- set-up
    void SetVersion(const std::string& version);              // default "mainline"
    void SetConfiguration(const std::string& jsonText);       // served as is by HostService_GetConfiguration
    void SetDicomWebRoot(const std::string& root);            // root of the built-in DICOMweb subset ("/dicom-web/")
    std::string GetDicomWebRoot() const;
    VantiroPluginContext* GetContext();
    DicomStore& GetStore();

    /** Back to the state of a new host, keeping its context record and the loaded library: the
     *  store emptied; registrations, properties, log lines and sink, counts, records per URI
     *  (turned off), injected errors, overrides, version, configuration and DICOMweb root
     *  forgotten. For a host that one process reuses test after test; call it while the plug-in
     *  runs on no other thread. */
    void Reset();

    /** A copy of size bytes handed out as the host's own memory (counted in
     *  GetOutstandingAllocations, released through the context's Free); for service overrides. */
    void* Allocate(const void* data, size_t size);
    char* AllocateText(const std::string& text);   // NUL-terminated

    // ---- the plug-in's shared library (throws std::runtime_error when it cannot be loaded)
    void LoadPlugin(const std::string& path);
    int32_t Initialize();                                     // VantiroPluginInitialize(GetContext())
    void Finalize();
    std::string GetPluginName();
    std::string GetPluginVersion();

    // ---- what the plug-in registered
    bool HasFilter() const;
    bool HasChangeCallback() const;
    std::vector<std::string> GetRestRoutes() const;           // path expressions, in registration order
    std::string GetProperty(const std::string& plugin, int32_t property) const;

    // ---- calling the plug-in as the host does (never with the host's mutex held)
    /** Calls the registered filters in order; the first result other than 1 is returned.
     *  Throws std::logic_error when the plug-in registered no filter. */
    int32_t CallFilter(VantiroPluginHttpMethod method, const std::string& uri,
                       const Pairs& headers = Pairs(), const Pairs& getArguments = Pairs(),
                       const std::string& ip = "127.0.0.1");

    /** Finds the first registered route whose expression fully matches uri and calls it with its groups. */
    RestAnswer CallRoute(VantiroPluginHttpMethod method, const std::string& uri,
                         const std::string& body = std::string(),
                         const Pairs& headers = Pairs(), const Pairs& getArguments = Pairs());

    /** Calls every registered change callback; answers the first error, 0 when none is registered. */
    VantiroPluginErrorCode NotifyChange(VantiroPluginChangeType changeType,
                                        VantiroPluginResourceType resourceType,
                                        const std::string& resourceId);

    // ---- the host's built-in REST API (what services 3001 and 3002 reach; the dev host serves it too)
    // The routes are listed in BuiltinRestApi.h; a DELETE of a resource tells the change callbacks.
    BuiltinAnswer BuiltinRest(VantiroPluginHttpMethod method, const std::string& uri,
                              const std::string& body = std::string(),
                              const Pairs& getArguments = Pairs());

    // ---- observation
    std::vector<LogLine> GetLogs() const;
    void ClearLogs();
    bool HasLog(const std::string& substring) const;
    size_t CountLogs(const std::string& substring) const;
    std::vector<std::string> GetLogMessages(uint32_t level) const;
    /** When set, lines go to the sink instead of being stored (benchmarks count them). The sink
     *  runs on the plug-in's threads, several at once, without the host's mutex held. */
    void SetLogSink(std::function<void(const LogLine&)> sink);

    unsigned int GetServiceCount(VantiroPluginService service) const;
    unsigned int GetTotalRestCount() const;                        // 3001 + 3002 + 3005..3008

    /** Records per URI: while on, each call of services 3001 and 3002 is counted under its URI
     *  and each body POSTed is kept. Off in a new host and after Reset(), since a long run
     *  would keep one entry per URI for ever; a test that reads them turns them on first.
     *  Turning them off forgets what was recorded. */
    void SetUriRecords(bool on);
    size_t CountUriRecords() const;                                // URIs counted and bodies kept
    // The three readers throw std::logic_error while the records are off.
    unsigned int GetRestGetCount(const std::string& uri) const;   // calls of service 3001 for this URI
    unsigned int GetRestPostCount(const std::string& uri) const;  // calls of service 3002 for this URI
    std::vector<std::string> GetRestPostBodies(const std::string& uri) const;
    void ResetCounts();
    long GetOutstandingAllocations() const;
    /** Process-wide count of Free calls on memory that no host handed out, or released twice
     *  (such memory is left alone). */
    static long GetInvalidFrees();

    // ---- fault injection: every later call of this service answers code (0 restores normal service)
    void SetServiceError(VantiroPluginService service, VantiroPluginErrorCode code);

    /** Replaces one service: every later call (counted as usual, after an injected error) goes to
     *  the override, which may forward to ServeDefault. An empty function restores the table's
     *  own service. The override runs without the host's mutex held, on the plug-in's threads. */
    typedef std::function<VantiroPluginErrorCode(VantiroPluginService service, const void* params)> ServiceOverride;
    void SetServiceOverride(VantiroPluginService service, ServiceOverride serviceOverride);

    /** The host's own answer to one call (HostServiceTable), whatever the overrides. */
    VantiroPluginErrorCode ServeDefault(VantiroPluginService service, const void* params);

  private:
    std::unique_ptr<StandInHostState> impl_;

    static VantiroPluginErrorCode InvokeServiceThunk(VantiroPluginContext* context,
                                                     VantiroPluginService service,
                                                     const void* params);
    VantiroPluginErrorCode InvokeService(VantiroPluginService service, const void* params);
  };
}
