/*
 * Plays the host for one plug-in inside the process: it loads the library, gives it a context
 * record, serves the calls the plug-in makes through that record and calls the filters, routes and
 * change callbacks it registered. LoadPlugin comes first, then Initialize, then the calls, and
 * last Finalize, which the destructor makes up for if needed. State lives in impl_ behind its
 * mutex. Methods that call plug-in functions, sinks or overrides copy the pointer or function
 * under the lock and call it after release, since that code may call back into the host and need
 * the same mutex.
 */
#include "StandInHost.h"

#include "HostServiceTable.h"
#include "StandInHostState.h"

#include <boost/regex.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace HostStandIn
{
  namespace
  {
    // What InvokeServiceThunk answers when the context is null or its host is already destroyed.
    const VantiroPluginErrorCode ERROR_BAD_SEQUENCE_OF_CALLS = 6;

    /** Context records of destroyed hosts stay valid (with no host behind them) for a plug-in
     *  that keeps its pointer until exit. Never destroyed, for the same reason. */
    struct RetiredContexts
    {
      // Shared by the hosts of the process, which may be destroyed on different threads, so it has
      // a lock of its own.
      std::mutex mutex;
      std::vector<std::unique_ptr<VantiroPluginContext> > contexts;
    };

    RetiredContexts& GetRetiredContexts()
    {
      static RetiredContexts* retired = new RetiredContexts;  // intentionally never deleted
      return *retired;
    }

  }


  // Gives the built-in REST API its links to the rest of the host. The last lambda keeps a
  // reference to owner, which is still under construction here, so it must not run before the host
  // is complete.
  StandInHostState::StandInHostState(StandInHost& owner) :
    builtinApi(store,
               [this]() {
                 // Returns a copy made under the lock, since SetVersion may change the string at
                 // the same time. The caller must not hold the mutex already.
                 std::lock_guard<std::mutex> lock(mutex);
                 return version;
               },
               [&owner](Level level, const std::string& id) {
                 // The cast relies on Level and the plug-in's resource types having the same
                 // numbers in the same order. Through this call a deletion in the built-in API
                 // reaches the plug-in's change callbacks.
                 owner.NotifyChange(VantiroPluginChangeType_Deleted, static_cast<VantiroPluginResourceType>(level), id);
               })
  {
  }


  // A line goes either to the sink or into logs, not to both, so HasLog and CountLogs do not see
  // what a sink received.
  void StandInHostState::AddLog(const LogLine& line)
  {
    std::function<void(const LogLine&)> sink;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!logSink)
      {
        logs.push_back(line);
        return;
      }
      sink = logSink;
    }
    // Called on a copy and without the lock, so the sink may log, query the host or be replaced
    // meanwhile without a deadlock.
    sink(line);
  }


  StandInHost::StandInHost() :
    impl_(std::make_unique<StandInHostState>(*this))
  {
    // Held through its own pointer and not as part of the state, so that the destructor can hand
    // it on and its address outlives the host.
    impl_->context = std::make_unique<VantiroPluginContext>();
    // InvokeServiceThunk casts this back to the host, so the object must stay at the same address
    // for its lifetime.
    impl_->context->hostData = this;
    // Borrows the string's buffer, so code that assigns version has to set this pointer again, as
    // SetVersion and Reset do.
    impl_->context->vantiroVersion = impl_->version.c_str();
    impl_->context->Free = HostMemory::Free;
    impl_->context->InvokeService = InvokeServiceThunk;
  }


  // Finalizes a plug-in that was initialized but not finalized, then cuts the context off from the
  // host and keeps the record alive for the process.
  StandInHost::~StandInHost()
  {
    bool mustFinalize;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Decided under the lock, but Finalize is called after its release because it takes the same
      // mutex.
      mustFinalize = impl_->initialized && !impl_->finalized && impl_->finalize != nullptr;
    }
    if (mustFinalize)
    {
      // An exception that leaves a destructor ends the process, so whatever Finalize throws is
      // dropped.
      try
      {
        Finalize();
      }
      catch (...)
      {
      }
    }

    // The library stays loaded (see the header); its callbacks may keep the context pointer.
    impl_->context->hostData = nullptr;
    // The version string is destroyed with impl_, so the record is pointed at a literal, which
    // lasts until exit.
    impl_->context->vantiroVersion = "";
    RetiredContexts& retired = GetRetiredContexts();
    std::lock_guard<std::mutex> lock(retired.mutex);
    retired.contexts.push_back(std::move(impl_->context));
  }


  // Assigning may move the string's buffer, so the context's pointer is renewed under the same
  // lock. A version pointer that the plug-in read earlier must not be used after this.
  void StandInHost::SetVersion(const std::string& version)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->version = version;
    impl_->context->vantiroVersion = impl_->version.c_str();
  }


  // Stores the text as given; it is not parsed or checked here.
  void StandInHost::SetConfiguration(const std::string& jsonText)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->configuration = jsonText;
  }


  void StandInHost::SetDicomWebRoot(const std::string& root)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dicomWebRoot = root;
  }


  std::string StandInHost::GetDicomWebRoot() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->dicomWebRoot;
  }


  // The host owns the record. The pointer stays usable after the host is gone, but service calls
  // through it are then refused.
  VantiroPluginContext* StandInHost::GetContext()
  {
    return impl_->context.get();
  }


  // Needs no lock, because the store guards itself with its own mutex.
  DicomStore& StandInHost::GetStore()
  {
    return impl_->store;
  }


  // Puts data, settings, records and registrations back to their defaults but keeps the plug-in
  // loaded, along with its initialized and finalized flags and the count of outstanding memory
  // blocks. The plug-in's routes, filters and change callbacks are gone until it registers them
  // again.
  void StandInHost::Reset()
  {
    // Removing the patients empties the store, since a lower resource cannot exist without its
    // parent and Remove takes the descendants along. The plug-in is not told of these deletions.
    for (const std::string& id : impl_->store.List(Level_Patient))
    {
      impl_->store.Remove(Level_Patient, id);
    }

    std::lock_guard<std::mutex> lock(impl_->mutex);
    StandInHostState& state = *impl_;
    state.version = "mainline";
    // The assignment above may have moved the buffer that the context points to.
    state.context->vantiroVersion = state.version.c_str();
    state.configuration = "{}";
    state.dicomWebRoot = "/dicom-web/";
    state.logs.clear();
    state.logSink = nullptr;
    state.properties.clear();
    state.changeCallbacks.clear();
    state.routes.clear();
    state.filters.clear();
    state.serviceCounts.clear();
    state.uriRecords = false;
    state.getCounts.clear();
    state.postCounts.clear();
    state.postBodies.clear();
    state.serviceErrors.clear();
    state.serviceOverrides.clear();
  }


  // Counts the block on this host until it is released through HostMemory::Free, the function
  // behind the context's Free.
  void* StandInHost::Allocate(const void* data, size_t size)
  {
    return HostMemory::Allocate(impl_->outstanding, data, size);
  }


  char* StandInHost::AllocateText(const std::string& text)
  {
    return HostMemory::AllocateText(impl_->outstanding, text);
  }


  // Fills the four entry points together or not at all, so a failed load leaves the host empty and
  // ready for another try. The lock covers the whole load, so two threads cannot both find the
  // host empty.
  void StandInHost::LoadPlugin(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->library != nullptr)
    {
      throw std::logic_error("a plug-in is already loaded in this host");
    }

    // RTLD_NOW resolves the plug-in's functions at once, so a missing symbol fails here and not in
    // the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries
    // loaded afterwards.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
      // dlerror may return null, which must not be appended to a string.
      const char* error = dlerror();
      throw std::runtime_error("cannot load the plug-in " + path + ": " + (error ? error : "unknown error"));
    }

    void* initialize = dlsym(library, "VantiroPluginInitialize");
    void* finalize = dlsym(library, "VantiroPluginFinalize");
    void* getName = dlsym(library, "VantiroPluginGetName");
    void* getVersion = dlsym(library, "VantiroPluginGetVersion");
    if (initialize == nullptr || finalize == nullptr || getName == nullptr || getVersion == nullptr)
    {
      dlclose(library);
      throw std::runtime_error("the plug-in " + path + " does not export the four entry points");
    }

    impl_->library = library;
    impl_->initialize = reinterpret_cast<InitializeFunction>(initialize);
    impl_->finalize = reinterpret_cast<FinalizeFunction>(finalize);
    impl_->getName = reinterpret_cast<GetTextFunction>(getName);
    impl_->getVersion = reinterpret_cast<GetTextFunction>(getVersion);
  }


  // Returns the plug-in's own result without judging it. initialized is set before the call, so
  // the destructor also finalizes a plug-in whose initialization reported an error.
  int32_t StandInHost::Initialize()
  {
    InitializeFunction initialize;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->initialize == nullptr)
      {
        throw std::logic_error("no plug-in is loaded");
      }
      initialize = impl_->initialize;
      impl_->initialized = true;
    }
    // Runs without the lock, because a plug-in usually registers its callbacks from here and
    // InvokeService needs the mutex.
    return initialize(impl_->context.get());
  }


  // finalized is set before the call, so the destructor does not finalize a second time even if
  // the plug-in's function throws.
  void StandInHost::Finalize()
  {
    FinalizeFunction finalize;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->finalize == nullptr)
      {
        throw std::logic_error("no plug-in is loaded");
      }
      finalize = impl_->finalize;
      impl_->finalized = true;
    }
    finalize();
  }


  std::string StandInHost::GetPluginName()
  {
    GetTextFunction getName;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->getName == nullptr)
      {
        throw std::logic_error("no plug-in is loaded");
      }
      getName = impl_->getName;
    }
    const char* name = getName();
    // The text belongs to the plug-in, so it is copied. Null becomes an empty string, since
    // building a std::string from null is undefined.
    return name == nullptr ? std::string() : std::string(name);
  }


  std::string StandInHost::GetPluginVersion()
  {
    GetTextFunction getVersion;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->getVersion == nullptr)
      {
        throw std::logic_error("no plug-in is loaded");
      }
      getVersion = impl_->getVersion;
    }
    const char* version = getVersion();
    return version == nullptr ? std::string() : std::string(version);
  }


  bool StandInHost::HasFilter() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->filters.empty();
  }


  bool StandInHost::HasChangeCallback() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->changeCallbacks.empty();
  }


  // Lists the expressions in the order in which CallRoute tries them.
  std::vector<std::string> StandInHost::GetRestRoutes() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> result;
    for (const RegisteredRoute& route : impl_->routes)
    {
      result.push_back(route.expression);
    }
    return result;
  }


  // An unknown property and one stored as empty text both give an empty string.
  std::string StandInHost::GetProperty(const std::string& plugin, int32_t property) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->properties.find(std::make_pair(plugin, property));
    return found == impl_->properties.end() ? std::string() : found->second;
  }


  namespace
  {
    // Turns pairs into the two parallel C arrays that the plug-in interface takes: ("a", "1"),
    // ("b", "2") becomes keys a, b and values 1, 2 with a count of 2. The pointers lead into the
    // pairs, which must stay alive and unchanged while this object is in use.
    struct CArrays
    {
      std::vector<const char*> keys;
      std::vector<const char*> values;

      explicit CArrays(const Pairs& pairs)
      {
        for (const auto& pair : pairs)
        {
          keys.push_back(pair.first.c_str());
          values.push_back(pair.second.c_str());
        }
      }

      uint32_t Count() const { return static_cast<uint32_t>(keys.size()); }
      // data() of an empty vector need not be null, so null is returned explicitly.
      const char* const* Keys() const { return keys.empty() ? nullptr : keys.data(); }
      const char* const* Values() const { return values.empty() ? nullptr : values.data(); }
    };
  }


  // Asks the filters in turn and stops at the first answer other than 1, which it returns. With
  // the answers 1 and 0 the result is 0, and a third filter is not asked.
  int32_t StandInHost::CallFilter(VantiroPluginHttpMethod method, const std::string& uri,
                                  const Pairs& headers, const Pairs& getArguments, const std::string& ip)
  {
    std::vector<VantiroPluginIncomingHttpRequestFilter> filters;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      filters = impl_->filters;
    }
    if (filters.empty())
    {
      // Without a filter there is nothing to test, so this throws instead of answering 1, which
      // would look like an accepted request.
      throw std::logic_error("the plug-in registered no request filter");
    }

    const CArrays h(headers);
    const CArrays g(getArguments);
    for (VantiroPluginIncomingHttpRequestFilter filter : filters)
    {
      int32_t result = filter(method, uri.c_str(), ip.c_str(),
                              h.Count(), h.Keys(), h.Values(),
                              g.Count(), g.Keys(), g.Values());
      if (result != 1)
      {
        return result;
      }
    }
    return 1;
  }


  // Finds the first route that matches the URI, calls it with a request built from the arguments
  // and returns what the plug-in wrote to the output record. The pointers in the request lead into
  // locals and arguments, so they are valid just during the callback.
  RestAnswer StandInHost::CallRoute(VantiroPluginHttpMethod method, const std::string& uri,
                                    const std::string& body, const Pairs& headers, const Pairs& getArguments)
  {
    VantiroPluginRestCallback callback = nullptr;
    std::vector<std::string> groups;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      for (const RegisteredRoute& route : impl_->routes)
      {
        boost::smatch what;
        // regex_match requires the whole URI to match, so a route for "/a" does not catch "/a/b".
        // Later routes are not tried after a match.
        if (boost::regex_match(uri, what, route.regex))
        {
          callback = route.callback;
          // Entry 0 is the whole match and is skipped: "/a/([0-9]+)" on "/a/12" gives the one
          // group "12". An optional group that took no part becomes empty text, so the groups
          // after it keep their positions.
          for (size_t i = 1; i < what.size(); i++)
          {
            groups.push_back(what[i].matched ? what[i].str() : std::string());
          }
          break;
        }
      }
    }

    if (callback == nullptr)
    {
      // A default answer, in which routeFound has not been set, tells an unknown URI from a route
      // that failed.
      return RestAnswer();
    }

    // Built in a second pass, because adding to groups may move its strings and leave earlier
    // pointers dangling.
    std::vector<const char*> groupPointers;
    for (const std::string& group : groups)
    {
      groupPointers.push_back(group.c_str());
    }

    const CArrays h(headers);
    const CArrays g(getArguments);

    VantiroPluginHttpRequest request;
    memset(&request, 0, sizeof(request));
    request.method = method;
    request.groupsCount = static_cast<uint32_t>(groupPointers.size());
    request.groups = groupPointers.empty() ? nullptr : groupPointers.data();
    request.getCount = g.Count();
    request.getKeys = g.Keys();
    request.getValues = g.Values();
    request.body = body.c_str();
    // The size goes along so that a body with zero bytes inside is passed whole. The field has 32
    // bits, so the body has to be smaller than 4 GiB.
    request.bodySize = static_cast<uint32_t>(body.size());
    request.headersCount = h.Count();
    request.headersKeys = h.Keys();
    request.headersValues = h.Values();

    // The plug-in receives the address of this local record as its opaque output handle.
    // liveOutputs lists that address while the callback runs, and it must be taken out before the
    // record goes out of scope.
    OutputRecord record;
    record.answer.routeFound = true;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->liveOutputs.insert(&record);
    }

    // The lock is free here, since the plug-in gives its answer through service calls that take
    // it.
    VantiroPluginErrorCode result = callback(reinterpret_cast<VantiroPluginRestOutput*>(&record), uri.c_str(), &request);

    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->liveOutputs.erase(&record);
    record.answer.result = result;
    return record.answer;
  }


  // Calls the callbacks even after one has failed, and returns the first code that is not success:
  // success, 3 and 5 give 3.
  VantiroPluginErrorCode StandInHost::NotifyChange(VantiroPluginChangeType changeType,
                                                   VantiroPluginResourceType resourceType,
                                                   const std::string& resourceId)
  {
    std::vector<VantiroPluginOnChangeCallback> callbacks;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      callbacks = impl_->changeCallbacks;
    }

    VantiroPluginErrorCode result = VantiroPluginErrorCode_Success;
    for (VantiroPluginOnChangeCallback callback : callbacks)
    {
      VantiroPluginErrorCode code = callback(changeType, resourceType, resourceId.c_str());
      if (result == VantiroPluginErrorCode_Success)
      {
        result = code;
      }
    }
    return result;
  }


  // Goes directly to the built-in API, so this call is not counted as a service call, and
  // SetServiceError and SetServiceOverride do not affect it. The lock must not be held, because
  // the API's lambdas take it.
  BuiltinAnswer StandInHost::BuiltinRest(VantiroPluginHttpMethod method, const std::string& uri,
                                         const std::string& body, const Pairs& getArguments)
  {
    return impl_->builtinApi.Handle(method, uri, body, getArguments);
  }


  std::vector<LogLine> StandInHost::GetLogs() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->logs;
  }


  void StandInHost::ClearLogs()
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->logs.clear();
  }


  bool StandInHost::HasLog(const std::string& substring) const
  {
    // CountLogs takes the lock; locking here as well would block the thread on itself.
    return CountLogs(substring) > 0;
  }


  // Counts lines, not occurrences: a line that contains the text twice adds 1. An empty substring
  // counts every recorded line.
  size_t StandInHost::CountLogs(const std::string& substring) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    size_t count = 0;
    for (const LogLine& line : impl_->logs)
    {
      if (line.message.find(substring) != std::string::npos)
      {
        count++;
      }
    }
    return count;
  }


  // Takes lines of exactly this level, not of higher or lower ones.
  std::vector<std::string> StandInHost::GetLogMessages(uint32_t level) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> result;
    for (const LogLine& line : impl_->logs)
    {
      if (line.level == level)
      {
        result.push_back(line.message);
      }
    }
    return result;
  }


  // An empty function ends the forwarding, and lines are recorded again. Lines recorded earlier
  // stay in logs.
  void StandInHost::SetLogSink(std::function<void(const LogLine&)> sink)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->logSink = std::move(sink);
  }


  // Counts calls as they arrive in InvokeService, including those that fail, are overridden or ask
  // for an unknown service.
  unsigned int StandInHost::GetServiceCount(VantiroPluginService service) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->serviceCounts.find(service);
    return found == impl_->serviceCounts.end() ? 0 : found->second;
  }


  namespace
  {
    // Throws because a count of 0 would otherwise look like "no calls" when in fact nothing was
    // recorded. The caller must hold the state's mutex.
    void CheckUriRecords(const StandInHostState& state)
    {
      if (!state.uriRecords)
      {
        throw std::logic_error("this host keeps no records per URI: call SetUriRecords(true) before the calls");
      }
    }
  }


  // Recording starts with the next call, and switching it off drops what was kept. Switching it on
  // again while it is on keeps the records.
  void StandInHost::SetUriRecords(bool on)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->uriRecords = on;
    if (!on)
    {
      impl_->getCounts.clear();
      impl_->postCounts.clear();
      impl_->postBodies.clear();
    }
  }


  // Adds the distinct GET URIs, the distinct POST URIs and the stored bodies: 2 GET URIs and one
  // POST URI called 3 times give 2 + 1 + 3 = 6.
  size_t StandInHost::CountUriRecords() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    size_t count = impl_->getCounts.size() + impl_->postCounts.size();
    for (const auto& bodies : impl_->postBodies)
    {
      count += bodies.second.size();
    }
    return count;
  }


  unsigned int StandInHost::GetRestGetCount(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CheckUriRecords(*impl_);
    auto found = impl_->getCounts.find(uri);
    return found == impl_->getCounts.end() ? 0 : found->second;
  }


  unsigned int StandInHost::GetRestPostCount(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CheckUriRecords(*impl_);
    auto found = impl_->postCounts.find(uri);
    return found == impl_->postCounts.end() ? 0 : found->second;
  }


  unsigned int StandInHost::GetTotalRestCount() const
  {
    // The total comes from the counts per service, so it works without SetUriRecords.
    static const int32_t services[] = {
      HostService_RestApiGet, HostService_RestApiPost, HostService_LookupPatient,
      HostService_LookupStudy, HostService_LookupSeries, HostService_LookupInstance
    };

    std::lock_guard<std::mutex> lock(impl_->mutex);
    unsigned int total = 0;
    for (int32_t service : services)
    {
      auto found = impl_->serviceCounts.find(service);
      if (found != impl_->serviceCounts.end())
      {
        total += found->second;
      }
    }
    return total;
  }


  // Returns the bodies in the order of the calls, one entry per call, with empty text for a call
  // without a body.
  std::vector<std::string> StandInHost::GetRestPostBodies(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    CheckUriRecords(*impl_);
    auto found = impl_->postBodies.find(uri);
    return found == impl_->postBodies.end() ? std::vector<std::string>() : found->second;
  }


  // Clears the numbers alone: recording per URI stays on or off as it was, and logs, errors and
  // overrides are kept.
  void StandInHost::ResetCounts()
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->serviceCounts.clear();
    impl_->getCounts.clear();
    impl_->postCounts.clear();
    impl_->postBodies.clear();
  }


  // The counter is atomic and shared with HostMemory, so the mutex is not needed.
  long StandInHost::GetOutstandingAllocations() const
  {
    return impl_->outstanding->load();
  }


  // One number for the whole process, not for one host.
  long StandInHost::GetInvalidFrees()
  {
    return HostMemory::GetInvalidFrees();
  }


  // Makes the service fail with code on later calls until it is set to success, which removes the
  // entry. It takes precedence over an override.
  void StandInHost::SetServiceError(VantiroPluginService service, VantiroPluginErrorCode code)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (code == VantiroPluginErrorCode_Success)
    {
      impl_->serviceErrors.erase(service);
    }
    else
    {
      impl_->serviceErrors[service] = code;
    }
  }


  // The plain function stored in the context, which finds the host through hostData. Exceptions
  // are turned into an error code here, since they must not pass through the plug-in's C
  // interface.
  VantiroPluginErrorCode StandInHost::InvokeServiceThunk(VantiroPluginContext* context,
                                                         VantiroPluginService service,
                                                         const void* params)
  {
    if (context == nullptr || context->hostData == nullptr)
    {
      return ERROR_BAD_SEQUENCE_OF_CALLS;
    }

    try
    {
      return static_cast<StandInHost*>(context->hostData)->InvokeService(service, params);
    }
    catch (...)
    {
      return VantiroPluginErrorCode_InternalError;
    }
  }


  // An empty function removes the override. Since the function runs without the lock, it may use
  // the host's other methods.
  void StandInHost::SetServiceOverride(VantiroPluginService service, ServiceOverride serviceOverride)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (serviceOverride)
    {
      impl_->serviceOverrides[service] = std::move(serviceOverride);
    }
    else
    {
      impl_->serviceOverrides.erase(service);
    }
  }


  // Serves a call from the table without counting it or looking at errors and overrides, so an
  // override can use it for the normal answer without calling itself again.
  VantiroPluginErrorCode StandInHost::ServeDefault(VantiroPluginService service, const void* params)
  {
    if (params == nullptr)
    {
      // Serve needs parameters, so null is answered here, with a different code for a known
      // service than for an unknown one.
      return HostServiceTable::Find(service) != nullptr ? VantiroPluginErrorCode_ParameterOutOfRange :
        VantiroPluginErrorCode_UnknownPluginService;
    }
    return HostServiceTable::Serve(*impl_, service, params);
  }


  // Every call of the plug-in arrives here. It is counted and recorded first, then answered by a
  // set error, else by an override, else by ServeDefault.
  VantiroPluginErrorCode StandInHost::InvokeService(VantiroPluginService service, const void* params)
  {
    StandInHostState& state = *impl_;
    ServiceOverride serviceOverride;

    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.serviceCounts[service]++;

      if (params != nullptr && state.uriRecords)
      {
        if (service == HostService_RestApiGet)
        {
          const VantiroPluginRestApiGet* p = static_cast<const VantiroPluginRestApiGet*>(params);
          if (p->uri != nullptr)
          {
            state.getCounts[p->uri]++;
          }
        }
        else if (service == HostService_RestApiPost)
        {
          const VantiroPluginRestApiPost* p = static_cast<const VantiroPluginRestApiPost*>(params);
          if (p->uri != nullptr)
          {
            state.postCounts[p->uri]++;
            // Built from pointer and size, so zero bytes inside the body are kept. A null body
            // must be caught first, as it cannot be passed to the string constructor.
            state.postBodies[p->uri].push_back(
              p->body == nullptr ? std::string() : std::string(static_cast<const char*>(p->body), p->bodySize));
          }
        }
      }

      auto error = state.serviceErrors.find(service);
      if (error != state.serviceErrors.end())
      {
        // Returned after the counting, so calls that are made to fail still show up in the counts.
        return error->second;
      }

      auto found = state.serviceOverrides.find(service);
      if (found != state.serviceOverrides.end())
      {
        // Copied, so that SetServiceOverride can replace or remove the entry while this call still
        // runs the old function.
        serviceOverride = found->second;
      }
    }

    return serviceOverride ? serviceOverride(service, params) : ServeDefault(service, params);
  }
}
