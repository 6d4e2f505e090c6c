#include "StandInHost.h"

#include <json/reader.h>
#include <json/writer.h>

#include <boost/regex.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace HostStandIn
{
  namespace
  {
    typedef int32_t (*InitializeFunction)(VantiroPluginContext*);
    typedef void (*FinalizeFunction)();
    typedef const char* (*GetTextFunction)();

    const VantiroPluginErrorCode ERROR_BAD_SEQUENCE_OF_CALLS = 6;

    /** Which host handed out each block of memory, so that Free can account for it even after
     *  the host is gone. Process-wide and never destroyed: the plug-in may release memory while
     *  static objects are destroyed at exit. */
    struct AllocationRegistry
    {
      std::mutex mutex;
      std::unordered_map<void*, std::shared_ptr<std::atomic<long> > > owners;
      std::atomic<long> invalidFrees{0};
    };

    AllocationRegistry& GetAllocationRegistry()
    {
      static AllocationRegistry* registry = new AllocationRegistry;  // intentionally never deleted
      return *registry;
    }

    /** Context records of destroyed hosts stay valid (with no host behind them) for a plug-in
     *  that keeps its pointer until exit. Never destroyed, like the registry above. */
    struct RetiredContexts
    {
      std::mutex mutex;
      std::vector<std::unique_ptr<VantiroPluginContext> > contexts;
    };

    RetiredContexts& GetRetiredContexts()
    {
      static RetiredContexts* retired = new RetiredContexts;  // intentionally never deleted
      return *retired;
    }

    void* Allocate(const std::shared_ptr<std::atomic<long> >& counter, const void* data, size_t size)
    {
      void* block = malloc(size == 0 ? 1 : size);
      if (block == nullptr)
      {
        throw std::bad_alloc();
      }
      if (size != 0)
      {
        memcpy(block, data, size);
      }

      AllocationRegistry& registry = GetAllocationRegistry();
      {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.owners[block] = counter;
      }
      (*counter)++;
      return block;
    }

    char* AllocateText(const std::shared_ptr<std::atomic<long> >& counter, const std::string& text)
    {
      return static_cast<char*>(Allocate(counter, text.c_str(), text.size() + 1));
    }

    void FreeThunk(void* buffer)
    {
      if (buffer == nullptr)
      {
        return;
      }

      AllocationRegistry& registry = GetAllocationRegistry();
      std::shared_ptr<std::atomic<long> > counter;
      {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.owners.find(buffer);
        if (found == registry.owners.end())
        {
          // Not ours, or released twice: count it and leave the memory alone.
          registry.invalidFrees++;
          return;
        }
        counter = found->second;
        registry.owners.erase(found);
      }
      (*counter)--;
      free(buffer);
    }

    std::string UrlDecode(const std::string& text)
    {
      std::string result;
      for (size_t i = 0; i < text.size(); i++)
      {
        if (text[i] == '%' && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 1])) && isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
          result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        else
        {
          result += text[i];
        }
      }
      return result;
    }

    std::vector<std::string> SplitPath(const std::string& path)
    {
      std::vector<std::string> segments;
      if (path.empty() || path[0] != '/')
      {
        return segments;
      }
      size_t start = 1;
      for (;;)
      {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
        {
          segments.push_back(path.substr(start));
          break;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
      }
      return segments;
    }

    std::string WriteJson(const Json::Value& value)
    {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "   ";
      return Json::writeString(builder, value);
    }

    bool ParseJson(Json::Value& target, const std::string& text)
    {
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      return reader->parse(text.data(), text.data() + text.size(), &target, &errors);
    }

    std::string Trim(const std::string& text)
    {
      const char* spaces = " \t\r\n";
      size_t first = text.find_first_not_of(spaces);
      if (first == std::string::npos)
      {
        return std::string();
      }
      size_t last = text.find_last_not_of(spaces);
      return text.substr(first, last - first + 1);
    }

    BuiltinAnswer MakeError(VantiroPluginErrorCode code, int status, const std::string& message)
    {
      BuiltinAnswer answer;
      answer.code = code;
      answer.status = status;
      Json::Value body(Json::objectValue);
      body["HttpStatus"] = status;
      body["Message"] = message;
      answer.body = WriteJson(body);
      return answer;
    }

    BuiltinAnswer MakeJsonAnswer(const Json::Value& value)
    {
      BuiltinAnswer answer;
      answer.body = WriteJson(value);
      return answer;
    }

    BuiltinAnswer MakeEmptyAnswer()
    {
      BuiltinAnswer answer;
      answer.mimeType = "text/plain";
      return answer;
    }

    Json::Value ToJsonArray(const std::vector<std::string>& items)
    {
      Json::Value result(Json::arrayValue);
      for (const std::string& item : items)
      {
        result.append(item);
      }
      return result;
    }

    Json::Value ToJsonArray(const std::set<std::string>& items)
    {
      return ToJsonArray(std::vector<std::string>(items.begin(), items.end()));
    }

    struct Route
    {
      std::string expression;
      boost::regex regex;
      VantiroPluginRestCallback callback;
    };

    /** What VantiroPluginRestOutput* points to during one CallRoute. */
    struct OutputRecord
    {
      RestAnswer answer;
    };
  }


  struct StandInHost::Impl
  {
    mutable std::mutex mutex;

    std::string version = "mainline";
    std::string configuration = "{}";
    std::string dicomWebRoot = "/dicom-web/";
    std::unique_ptr<VantiroPluginContext> context;
    DicomStore store;
    std::shared_ptr<std::atomic<long> > outstanding = std::make_shared<std::atomic<long> >(0);

    void* library = nullptr;
    InitializeFunction initialize = nullptr;
    FinalizeFunction finalize = nullptr;
    GetTextFunction getName = nullptr;
    GetTextFunction getVersion = nullptr;
    bool initialized = false;
    bool finalized = false;

    std::vector<LogLine> logs;
    std::function<void(const LogLine&)> logSink;

    std::map<std::pair<std::string, int32_t>, std::string> properties;
    std::vector<VantiroPluginOnChangeCallback> changeCallbacks;
    std::vector<Route> routes;
    std::vector<VantiroPluginIncomingHttpRequestFilter> filters;
    std::set<OutputRecord*> liveOutputs;

    std::map<int32_t, unsigned int> serviceCounts;
    std::map<std::string, unsigned int> getCounts;
    std::map<std::string, unsigned int> postCounts;
    std::map<std::string, std::vector<std::string> > postBodies;
    std::map<int32_t, VantiroPluginErrorCode> serviceErrors;

    void AddLog(const LogLine& line)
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
      sink(line);
    }

    /** Runs f on the live record of output under the mutex; 3 when the handle is not a live one. */
    template <typename F>
    VantiroPluginErrorCode WithOutput(VantiroPluginRestOutput* output, F f)
    {
      OutputRecord* record = reinterpret_cast<OutputRecord*>(output);
      std::lock_guard<std::mutex> lock(mutex);
      if (liveOutputs.count(record) == 0)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      return f(record->answer);
    }
  };


  StandInHost::StandInHost() :
    impl_(new Impl)
  {
    impl_->context.reset(new VantiroPluginContext);
    impl_->context->hostData = this;
    impl_->context->vantiroVersion = impl_->version.c_str();
    impl_->context->Free = FreeThunk;
    impl_->context->InvokeService = InvokeServiceThunk;
  }


  StandInHost::~StandInHost()
  {
    bool mustFinalize;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      mustFinalize = impl_->initialized && !impl_->finalized && impl_->finalize != nullptr;
    }
    if (mustFinalize)
    {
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
    impl_->context->vantiroVersion = "";
    RetiredContexts& retired = GetRetiredContexts();
    std::lock_guard<std::mutex> lock(retired.mutex);
    retired.contexts.push_back(std::move(impl_->context));
  }


  void StandInHost::SetVersion(const std::string& version)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->version = version;
    impl_->context->vantiroVersion = impl_->version.c_str();
  }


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


  VantiroPluginContext* StandInHost::GetContext()
  {
    return impl_->context.get();
  }


  DicomStore& StandInHost::GetStore()
  {
    return impl_->store;
  }


  void StandInHost::LoadPlugin(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->library != nullptr)
    {
      throw std::logic_error("a plug-in is already loaded in this host");
    }

    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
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
    return initialize(impl_->context.get());
  }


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


  std::vector<std::string> StandInHost::GetRestRoutes() const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> result;
    for (const Route& route : impl_->routes)
    {
      result.push_back(route.expression);
    }
    return result;
  }


  std::string StandInHost::GetProperty(const std::string& plugin, int32_t property) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->properties.find(std::make_pair(plugin, property));
    return found == impl_->properties.end() ? std::string() : found->second;
  }


  namespace
  {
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
      const char* const* Keys() const { return keys.empty() ? nullptr : keys.data(); }
      const char* const* Values() const { return values.empty() ? nullptr : values.data(); }
    };
  }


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


  RestAnswer StandInHost::CallRoute(VantiroPluginHttpMethod method, const std::string& uri,
                                    const std::string& body, const Pairs& headers, const Pairs& getArguments)
  {
    VantiroPluginRestCallback callback = nullptr;
    std::vector<std::string> groups;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      for (const Route& route : impl_->routes)
      {
        boost::smatch what;
        if (boost::regex_match(uri, what, route.regex))
        {
          callback = route.callback;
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
      return RestAnswer();
    }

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
    request.bodySize = static_cast<uint32_t>(body.size());
    request.headersCount = h.Count();
    request.headersKeys = h.Keys();
    request.headersValues = h.Values();

    OutputRecord record;
    record.answer.routeFound = true;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->liveOutputs.insert(&record);
    }

    VantiroPluginErrorCode result = callback(reinterpret_cast<VantiroPluginRestOutput*>(&record), uri.c_str(), &request);

    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->liveOutputs.erase(&record);
    record.answer.result = result;
    return record.answer;
  }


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


  BuiltinAnswer StandInHost::BuiltinRest(VantiroPluginHttpMethod method, const std::string& uri,
                                         const std::string& body, const Pairs& getArguments)
  {
    const std::string path = uri.substr(0, uri.find('?'));
    const std::vector<std::string> segments = SplitPath(path);
    DicomStore& store = impl_->store;

    const BuiltinAnswer notAllowed = MakeError(VantiroPluginErrorCode_UnknownResource, 405, "Method not allowed");
    const BuiltinAnswer unknownResource = MakeError(VantiroPluginErrorCode_UnknownResource, 404, "Unknown resource");

    if (segments.size() == 1 && segments[0] == "system")
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return notAllowed;
      }
      Json::Value system(Json::objectValue);
      {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        system["Version"] = impl_->version;
      }
      system["Name"] = "Vantiro";
      return MakeJsonAnswer(system);
    }

    if (segments.size() == 2 && segments[0] == "tools")
    {
      if (segments[1] == "labels")
      {
        if (method != VantiroPluginHttpMethod_Get)
        {
          return notAllowed;
        }
        return MakeJsonAnswer(ToJsonArray(store.GetAllLabels()));
      }

      if (segments[1] == "lookup")
      {
        if (method != VantiroPluginHttpMethod_Post)
        {
          return notAllowed;
        }
        static const char* const types[4] = { "Patient", "Study", "Series", "Instance" };
        const std::string uid = Trim(body);
        Json::Value result(Json::arrayValue);
        for (int level = Level_Patient; level <= Level_Instance; level++)
        {
          for (const std::string& id : store.LookupUid(static_cast<Level>(level), uid))
          {
            Json::Value item(Json::objectValue);
            item["ID"] = id;
            item["Path"] = std::string("/") + DicomStore::GetLevelWord(static_cast<Level>(level)) + "/" + id;
            item["Type"] = types[level];
            result.append(item);
          }
        }
        return MakeJsonAnswer(result);
      }

      if (segments[1] == "find")
      {
        if (method != VantiroPluginHttpMethod_Post)
        {
          return notAllowed;
        }
        Json::Value query;
        if (!ParseJson(query, body))
        {
          return MakeError(VantiroPluginErrorCode_BadRequest, 400, "The query is not valid JSON");
        }
        try
        {
          return MakeJsonAnswer(store.Find(query));
        }
        catch (const std::invalid_argument& e)
        {
          return MakeError(VantiroPluginErrorCode_BadRequest, 400, e.what());
        }
      }

      return unknownResource;
    }

    Level level;
    if (segments.empty() || !DicomStore::ParseLevelWord(level, segments[0]))
    {
      return unknownResource;
    }

    if (segments.size() == 1)
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return notAllowed;
      }
      bool expand = (uri.find('?') != std::string::npos &&
                     ("&" + uri.substr(uri.find('?') + 1) + "&").find("&expand") != std::string::npos);
      for (const auto& argument : getArguments)
      {
        expand = expand || argument.first == "expand";
      }
      if (!expand)
      {
        return MakeJsonAnswer(ToJsonArray(store.List(level)));
      }
      Json::Value resources(Json::arrayValue);
      for (const std::string& item : store.List(level))
      {
        Json::Value resource;
        if (store.GetResourceJson(resource, level, item))
        {
          resources.append(resource);
        }
      }
      return MakeJsonAnswer(resources);
    }

    const std::string& id = segments[1];
    if (!store.Exists(level, id))
    {
      return unknownResource;
    }

    if (segments.size() == 2)
    {
      if (method == VantiroPluginHttpMethod_Get)
      {
        Json::Value resource;
        if (!store.GetResourceJson(resource, level, id))
        {
          return unknownResource;
        }
        return MakeJsonAnswer(resource);
      }
      if (method == VantiroPluginHttpMethod_Delete)
      {
        if (!store.Remove(level, id))
        {
          return unknownResource;
        }
        NotifyChange(VantiroPluginChangeType_Deleted, static_cast<VantiroPluginResourceType>(level), id);
        return MakeEmptyAnswer();
      }
      return notAllowed;
    }

    if (segments[2] != "labels" || segments.size() > 4)
    {
      return unknownResource;
    }

    if (segments.size() == 3)
    {
      if (method != VantiroPluginHttpMethod_Get)
      {
        return notAllowed;
      }
      DicomStore::Resource resource;
      if (!store.Get(resource, level, id))
      {
        return unknownResource;
      }
      return MakeJsonAnswer(ToJsonArray(resource.labels));
    }

    const std::string label = UrlDecode(segments[3]);
    if (label.empty())
    {
      return unknownResource;
    }

    switch (method)
    {
      case VantiroPluginHttpMethod_Get:
      {
        DicomStore::Resource resource;
        if (!store.Get(resource, level, id) || resource.labels.count(label) == 0)
        {
          return unknownResource;
        }
        return MakeEmptyAnswer();
      }
      case VantiroPluginHttpMethod_Put:
        return store.AddLabel(level, id, label) ? MakeEmptyAnswer() : unknownResource;
      case VantiroPluginHttpMethod_Delete:
        return store.RemoveLabel(level, id, label) ? MakeEmptyAnswer() : unknownResource;
      default:
        return notAllowed;
    }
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
    return CountLogs(substring) > 0;
  }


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


  void StandInHost::SetLogSink(std::function<void(const LogLine&)> sink)
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->logSink = std::move(sink);
  }


  unsigned int StandInHost::GetServiceCount(VantiroPluginService service) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->serviceCounts.find(service);
    return found == impl_->serviceCounts.end() ? 0 : found->second;
  }


  unsigned int StandInHost::GetRestGetCount(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->getCounts.find(uri);
    return found == impl_->getCounts.end() ? 0 : found->second;
  }


  unsigned int StandInHost::GetRestPostCount(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->postCounts.find(uri);
    return found == impl_->postCounts.end() ? 0 : found->second;
  }


  unsigned int StandInHost::GetTotalRestCount() const
  {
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


  std::vector<std::string> StandInHost::GetRestPostBodies(const std::string& uri) const
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->postBodies.find(uri);
    return found == impl_->postBodies.end() ? std::vector<std::string>() : found->second;
  }


  void StandInHost::ResetCounts()
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->serviceCounts.clear();
    impl_->getCounts.clear();
    impl_->postCounts.clear();
    impl_->postBodies.clear();
  }


  long StandInHost::GetOutstandingAllocations() const
  {
    return impl_->outstanding->load();
  }


  long StandInHost::GetInvalidFrees()
  {
    return GetAllocationRegistry().invalidFrees.load();
  }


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


  VantiroPluginErrorCode StandInHost::InvokeService(VantiroPluginService service, const void* params)
  {
    Impl& impl = *impl_;

    {
      std::lock_guard<std::mutex> lock(impl.mutex);
      impl.serviceCounts[service]++;

      if (params != nullptr)
      {
        if (service == HostService_RestApiGet)
        {
          const VantiroPluginRestApiGet* p = static_cast<const VantiroPluginRestApiGet*>(params);
          if (p->uri != nullptr)
          {
            impl.getCounts[p->uri]++;
          }
        }
        else if (service == HostService_RestApiPost)
        {
          const VantiroPluginRestApiPost* p = static_cast<const VantiroPluginRestApiPost*>(params);
          if (p->uri != nullptr)
          {
            impl.postCounts[p->uri]++;
            impl.postBodies[p->uri].push_back(
              p->body == nullptr ? std::string() : std::string(static_cast<const char*>(p->body), p->bodySize));
          }
        }
      }

      auto error = impl.serviceErrors.find(service);
      if (error != impl.serviceErrors.end())
      {
        return error->second;
      }
    }

    if (params == nullptr)
    {
      switch (service)
      {
        case HostService_LogInfo: case HostService_LogWarning: case HostService_LogError:
        case HostService_SetPluginProperty: case HostService_GetConfiguration: case HostService_LogMessage:
        case HostService_RegisterChangeCallback: case HostService_RegisterRestCallback:
        case HostService_RegisterRequestFilter: case HostService_AnswerBuffer:
        case HostService_SendHttpStatusCode: case HostService_SendMethodNotAllowed:
        case HostService_SendHttpStatus: case HostService_SetHttpErrorDetails:
        case HostService_RestApiGet: case HostService_RestApiPost: case HostService_LookupPatient:
        case HostService_LookupStudy: case HostService_LookupSeries: case HostService_LookupInstance:
          return VantiroPluginErrorCode_ParameterOutOfRange;
        default:
          return VantiroPluginErrorCode_UnknownPluginService;
      }
    }

    switch (service)
    {
      case HostService_LogInfo:
      case HostService_LogWarning:
      case HostService_LogError:
      {
        LogLine line;
        line.level = (service == HostService_LogError ? 0 : service == HostService_LogWarning ? 1 : 2);
        line.message = static_cast<const char*>(params);
        impl.AddLog(line);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_LogMessage:
      {
        const VantiroPluginLogMessage* p = static_cast<const VantiroPluginLogMessage*>(params);
        LogLine line;
        line.level = p->level;
        line.message = (p->message == nullptr ? "" : p->message);
        line.structured = true;
        line.plugin = (p->plugin == nullptr ? "" : p->plugin);
        line.file = (p->file == nullptr ? "" : p->file);
        line.line = p->line;
        line.category = p->category;
        impl.AddLog(line);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_SetPluginProperty:
      {
        const VantiroPluginSetPluginProperty* p = static_cast<const VantiroPluginSetPluginProperty*>(params);
        if (p->plugin == nullptr || p->value == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.properties[std::make_pair(std::string(p->plugin), p->property)] = p->value;
        return VantiroPluginErrorCode_Success;
      }

      case HostService_GetConfiguration:
      {
        const VantiroPluginRetrieveDynamicString* p = static_cast<const VantiroPluginRetrieveDynamicString*>(params);
        if (p->result == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        std::string configuration;
        {
          std::lock_guard<std::mutex> lock(impl.mutex);
          configuration = impl.configuration;
        }
        *p->result = AllocateText(impl.outstanding, configuration);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_RegisterChangeCallback:
      {
        const VantiroPluginOnChangeCallbackParams* p = static_cast<const VantiroPluginOnChangeCallbackParams*>(params);
        if (p->callback == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.changeCallbacks.push_back(p->callback);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_RegisterRestCallback:
      {
        const VantiroPluginRestCallbackParams* p = static_cast<const VantiroPluginRestCallbackParams*>(params);
        if (p->callback == nullptr || p->pathRegularExpression == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        Route route;
        route.expression = p->pathRegularExpression;
        try
        {
          route.regex = boost::regex(route.expression);
        }
        catch (const boost::regex_error&)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        route.callback = p->callback;
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.routes.push_back(route);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_RegisterRequestFilter:
      {
        const VantiroPluginIncomingHttpRequestFilterParams* p =
          static_cast<const VantiroPluginIncomingHttpRequestFilterParams*>(params);
        if (p->callback == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.filters.push_back(p->callback);
        return VantiroPluginErrorCode_Success;
      }

      case HostService_AnswerBuffer:
      {
        const VantiroPluginAnswerBuffer* p = static_cast<const VantiroPluginAnswerBuffer*>(params);
        if (p->answer == nullptr && p->answerSize != 0)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        return impl.WithOutput(p->output, [p](RestAnswer& answer) -> VantiroPluginErrorCode {
          if (answer.answered)
          {
            return ERROR_BAD_SEQUENCE_OF_CALLS;
          }
          answer.answered = true;
          answer.status = 200;
          answer.body.assign(static_cast<const char*>(p->answer), p->answerSize);
          answer.mimeType = (p->mimeType == nullptr ? "" : p->mimeType);
          return VantiroPluginErrorCode_Success;
        });
      }

      case HostService_SendHttpStatusCode:
      {
        const VantiroPluginSendHttpStatusCode* p = static_cast<const VantiroPluginSendHttpStatusCode*>(params);
        return impl.WithOutput(p->output, [p](RestAnswer& answer) -> VantiroPluginErrorCode {
          if (answer.answered)
          {
            return ERROR_BAD_SEQUENCE_OF_CALLS;
          }
          answer.answered = true;
          answer.status = p->status;
          return VantiroPluginErrorCode_Success;
        });
      }

      case HostService_SendMethodNotAllowed:
      {
        const VantiroPluginSendMethodNotAllowed* p = static_cast<const VantiroPluginSendMethodNotAllowed*>(params);
        return impl.WithOutput(p->output, [p](RestAnswer& answer) -> VantiroPluginErrorCode {
          if (answer.answered)
          {
            return ERROR_BAD_SEQUENCE_OF_CALLS;
          }
          answer.answered = true;
          answer.status = 405;
          answer.allowedMethods = (p->allowedMethods == nullptr ? "" : p->allowedMethods);
          return VantiroPluginErrorCode_Success;
        });
      }

      case HostService_SendHttpStatus:
      {
        const VantiroPluginSendHttpStatus* p = static_cast<const VantiroPluginSendHttpStatus*>(params);
        if (p->body == nullptr && p->bodySize != 0)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        return impl.WithOutput(p->output, [p](RestAnswer& answer) -> VantiroPluginErrorCode {
          if (answer.answered)
          {
            return ERROR_BAD_SEQUENCE_OF_CALLS;
          }
          answer.answered = true;
          answer.status = p->status;
          if (p->bodySize != 0)
          {
            answer.body.assign(static_cast<const char*>(p->body), p->bodySize);
          }
          return VantiroPluginErrorCode_Success;
        });
      }

      case HostService_SetHttpErrorDetails:
      {
        const VantiroPluginSetHttpErrorDetails* p = static_cast<const VantiroPluginSetHttpErrorDetails*>(params);
        return impl.WithOutput(p->output, [p](RestAnswer& answer) -> VantiroPluginErrorCode {
          answer.hasErrorDetails = true;
          answer.errorDetails = (p->details == nullptr ? "" : p->details);
          return VantiroPluginErrorCode_Success;
        });
      }

      case HostService_RestApiGet:
      case HostService_RestApiPost:
      {
        VantiroPluginMemoryBuffer* target;
        BuiltinAnswer answer;
        if (service == HostService_RestApiGet)
        {
          const VantiroPluginRestApiGet* p = static_cast<const VantiroPluginRestApiGet*>(params);
          if (p->target == nullptr || p->uri == nullptr)
          {
            return VantiroPluginErrorCode_ParameterOutOfRange;
          }
          target = p->target;
          answer = BuiltinRest(VantiroPluginHttpMethod_Get, p->uri);
        }
        else
        {
          const VantiroPluginRestApiPost* p = static_cast<const VantiroPluginRestApiPost*>(params);
          if (p->target == nullptr || p->uri == nullptr || (p->body == nullptr && p->bodySize != 0))
          {
            return VantiroPluginErrorCode_ParameterOutOfRange;
          }
          target = p->target;
          const std::string body = (p->body == nullptr ? std::string() :
                                    std::string(static_cast<const char*>(p->body), p->bodySize));
          answer = BuiltinRest(VantiroPluginHttpMethod_Post, p->uri, body);
        }

        target->data = nullptr;
        target->size = 0;
        if (answer.code != VantiroPluginErrorCode_Success)
        {
          return answer.code;
        }
        if (!answer.body.empty())
        {
          target->data = Allocate(impl.outstanding, answer.body.data(), answer.body.size());
          target->size = static_cast<uint32_t>(answer.body.size());
        }
        return VantiroPluginErrorCode_Success;
      }

      case HostService_LookupPatient:
      case HostService_LookupStudy:
      case HostService_LookupSeries:
      case HostService_LookupInstance:
      {
        const VantiroPluginRetrieveDynamicString* p = static_cast<const VantiroPluginRetrieveDynamicString*>(params);
        if (p->result == nullptr || p->argument == nullptr)
        {
          return VantiroPluginErrorCode_ParameterOutOfRange;
        }
        const Level level = static_cast<Level>(service - HostService_LookupPatient);
        const std::vector<std::string> ids = impl.store.LookupUid(level, p->argument);
        if (ids.empty())
        {
          return VantiroPluginErrorCode_UnknownResource;
        }
        *p->result = AllocateText(impl.outstanding, ids.front());
        return VantiroPluginErrorCode_Success;
      }

      default:
        return VantiroPluginErrorCode_UnknownPluginService;
    }
  }
}
