/*
 * Maps a service number to a handler that decodes the untyped parameter block and acts on one
 * host's state. Serve finds the row and calls its handler; handlers that fill a result pointer
 * reject a null one before doing any work. Registrations and properties are stored under the
 * state's mutex, answers are written into the record of the running route through WithOutput, and
 * lookups go to the store. Text and buffers returned to the plug-in come from HostMemory and count
 * as outstanding until released through the context's Free.
 */
#include "HostServiceTable.h"

#include <cstring>
#include <iterator>

namespace HostStandIn
{
  namespace
  {
    const VantiroPluginErrorCode ERROR_BAD_SEQUENCE_OF_CALLS = 6;

    // Reads the parameter block in place, without a copy or a check, so params must be non-null
    // and of the type that belongs to the service number. ServeDefault in the host turns null away
    // before a handler runs.
    template <typename T>
    const T& As(const void* params)
    {
      return *static_cast<const T*>(params);
    }

    // Constructing std::string from a null pointer is undefined, so optional texts pass through
    // here and a null one becomes empty.
    std::string TextOrEmpty(const char* text)
    {
      return text == nullptr ? std::string() : std::string(text);
    }


    // ---- logging and properties

    VantiroPluginErrorCode LogPlain(StandInHostState& state, const void* params, uint32_t level)
    {
      // The plain log services pass the text itself as params instead of a struct, hence the
      // direct cast. A lower level is more severe: 0 for errors, 1 for warnings, 2 for
      // information.
      LogLine line;
      line.level = level;
      line.message = static_cast<const char*>(params);
      state.AddLog(line);
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode LogInfo(StandInHostState& state, const void* params)    { return LogPlain(state, params, 2); }
    VantiroPluginErrorCode LogWarning(StandInHostState& state, const void* params) { return LogPlain(state, params, 1); }
    VantiroPluginErrorCode LogError(StandInHostState& state, const void* params)   { return LogPlain(state, params, 0); }

    VantiroPluginErrorCode LogMessage(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginLogMessage>(params);
      LogLine line;
      line.level = p.level;
      line.message = TextOrEmpty(p.message);
      line.structured = true;
      line.plugin = TextOrEmpty(p.plugin);
      line.file = TextOrEmpty(p.file);
      line.line = p.line;
      line.category = p.category;
      state.AddLog(line);
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode SetPluginProperty(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginSetPluginProperty>(params);
      if (p.plugin == nullptr || p.value == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      // The key is the pair of plug-in name and property number, so a second call with the same
      // pair replaces the value, while another plug-in's property of the same number stays apart.
      state.properties[std::make_pair(std::string(p.plugin), p.property)] = p.value;
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode GetConfiguration(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginRetrieveDynamicString>(params);
      if (p.result == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      // The text is copied under the mutex and allocated after it, so the registry's mutex is not
      // taken while this one is held. The plug-in receives its own block and has to release it.
      std::string configuration;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        configuration = state.configuration;
      }
      *p.result = HostMemory::AllocateText(state.outstanding, configuration);
      return VantiroPluginErrorCode_Success;
    }


    // ---- registrations

    VantiroPluginErrorCode RegisterChangeCallback(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginOnChangeCallbackParams>(params);
      if (p.callback == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      state.changeCallbacks.push_back(p.callback);
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode RegisterRestCallback(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginRestCallbackParams>(params);
      if (p.callback == nullptr || p.pathRegularExpression == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      RegisteredRoute route;
      route.expression = p.pathRegularExpression;
      try
      {
        // Compiled once here, so a malformed expression is refused at registration and leaves no
        // route behind; CallRoute then only matches.
        route.regex = boost::regex(route.expression);
      }
      catch (const boost::regex_error&)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      route.callback = p.callback;
      std::lock_guard<std::mutex> lock(state.mutex);
      // Order matters: CallRoute takes the first route that matches, so an earlier broad
      // expression hides a later narrow one.
      state.routes.push_back(route);
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode RegisterRequestFilter(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginIncomingHttpRequestFilterParams>(params);
      if (p.callback == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      state.filters.push_back(p.callback);
      return VantiroPluginErrorCode_Success;
    }


    // ---- answers of a REST callback: only one per call of the route

    template <typename F>
    VantiroPluginErrorCode Answer(StandInHostState& state, VantiroPluginRestOutput* output, F fill)
    {
      // The shared path of the four answer services. The first one marks the record as answered
      // and runs fill; a second one, such as SendHttpStatusCode after AnswerBuffer, gets error 6
      // and leaves the first answer untouched. fill is captured by reference, so the lambda must
      // not be kept beyond this call.
      return state.WithOutput(output, [&fill](RestAnswer& answer) -> VantiroPluginErrorCode {
        if (answer.answered)
        {
          return ERROR_BAD_SEQUENCE_OF_CALLS;
        }
        answer.answered = true;
        fill(answer);
        return VantiroPluginErrorCode_Success;
      });
    }

    VantiroPluginErrorCode AnswerBuffer(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginAnswerBuffer>(params);
      if (p.answer == nullptr && p.answerSize != 0)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      return Answer(state, p.output, [&p](RestAnswer& answer) {
        answer.status = 200;
        // Copied by length, so a binary body with zero bytes arrives whole, and the plug-in may
        // reuse its buffer once the call returns.
        answer.body.assign(static_cast<const char*>(p.answer), p.answerSize);
        answer.mimeType = TextOrEmpty(p.mimeType);
      });
    }

    VantiroPluginErrorCode SendHttpStatusCode(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginSendHttpStatusCode>(params);
      return Answer(state, p.output, [&p](RestAnswer& answer) {
        answer.status = p.status;
      });
    }

    VantiroPluginErrorCode SendMethodNotAllowed(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginSendMethodNotAllowed>(params);
      return Answer(state, p.output, [&p](RestAnswer& answer) {
        answer.status = 405;
        answer.allowedMethods = TextOrEmpty(p.allowedMethods);
      });
    }

    VantiroPluginErrorCode SendHttpStatus(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginSendHttpStatus>(params);
      if (p.body == nullptr && p.bodySize != 0)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      return Answer(state, p.output, [&p](RestAnswer& answer) {
        answer.status = p.status;
        // Unlike AnswerBuffer, this service carries a status of the plug-in's choice and no MIME
        // type; with bodySize 0 the body stays as it was.
        if (p.bodySize != 0)
        {
          answer.body.assign(static_cast<const char*>(p.body), p.bodySize);
        }
      });
    }

    // Error details may come before or after the answer.
    VantiroPluginErrorCode SetHttpErrorDetails(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginSetHttpErrorDetails>(params);
      // Goes to WithOutput directly instead of through Answer, so it neither checks nor sets
      // answered: details followed by SendHttpStatus are both accepted, and a second call replaces
      // the first details.
      return state.WithOutput(p.output, [&p](RestAnswer& answer) -> VantiroPluginErrorCode {
        answer.hasErrorDetails = true;
        answer.errorDetails = TextOrEmpty(p.details);
        return VantiroPluginErrorCode_Success;
      });
    }


    // ---- the built-in REST API and the lookups

    VantiroPluginErrorCode CopyBuiltinAnswer(StandInHostState& state, const BuiltinAnswer& answer,
                                             VantiroPluginMemoryBuffer* target)
    {
      // Cleared first, so that the plug-in finds an empty buffer rather than stale values when the
      // code below reports an error.
      target->data = nullptr;
      target->size = 0;
      if (answer.code != VantiroPluginErrorCode_Success)
      {
        return answer.code;
      }
      // An empty body allocates nothing: the call succeeds with null data and size 0, and no block
      // is left to release.
      if (!answer.body.empty())
      {
        target->data = HostMemory::Allocate(state.outstanding, answer.body.data(), answer.body.size());
        target->size = static_cast<uint32_t>(answer.body.size());
      }
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode RestApiGet(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginRestApiGet>(params);
      if (p.target == nullptr || p.uri == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      // Handle runs without the state's mutex, because the API's version function locks it and a
      // deletion calls back into the plug-in. The empty body and Pairs stand for no content and no
      // GET arguments; the uri is passed as it is.
      return CopyBuiltinAnswer(state, state.builtinApi.Handle(VantiroPluginHttpMethod_Get, p.uri, "", Pairs()),
                               p.target);
    }

    VantiroPluginErrorCode RestApiPost(StandInHostState& state, const void* params)
    {
      const auto& p = As<VantiroPluginRestApiPost>(params);
      if (p.target == nullptr || p.uri == nullptr || (p.body == nullptr && p.bodySize != 0))
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      const std::string body = (p.body == nullptr ? std::string() :
                                std::string(static_cast<const char*>(p.body), p.bodySize));
      return CopyBuiltinAnswer(state, state.builtinApi.Handle(VantiroPluginHttpMethod_Post, p.uri, body, Pairs()),
                               p.target);
    }

    VantiroPluginErrorCode Lookup(StandInHostState& state, const void* params, Level level)
    {
      const auto& p = As<VantiroPluginRetrieveDynamicString>(params);
      if (p.result == nullptr || p.argument == nullptr)
      {
        return VantiroPluginErrorCode_ParameterOutOfRange;
      }
      // argument holds the UID to look for. If several resources carry it, only the first id is
      // answered; for the ids a and b the result is a.
      const std::vector<std::string> ids = state.store.LookupUid(level, p.argument);
      if (ids.empty())
      {
        return VantiroPluginErrorCode_UnknownResource;
      }
      *p.result = HostMemory::AllocateText(state.outstanding, ids.front());
      return VantiroPluginErrorCode_Success;
    }

    VantiroPluginErrorCode LookupPatient(StandInHostState& state, const void* params)  { return Lookup(state, params, Level_Patient); }
    VantiroPluginErrorCode LookupStudy(StandInHostState& state, const void* params)    { return Lookup(state, params, Level_Study); }
    VantiroPluginErrorCode LookupSeries(StandInHostState& state, const void* params)   { return Lookup(state, params, Level_Series); }
    VantiroPluginErrorCode LookupInstance(StandInHostState& state, const void* params) { return Lookup(state, params, Level_Instance); }


    // Adding a service takes one row here. Find compares numbers, so the order of rows has no
    // effect as long as each number appears once; the name takes no part in the search.
    const HostServiceTable::Row ROWS[] = {
      { HostService_LogInfo,                "LogInfo",                LogInfo },
      { HostService_LogWarning,             "LogWarning",             LogWarning },
      { HostService_LogError,               "LogError",               LogError },
      { HostService_SetPluginProperty,      "SetPluginProperty",      SetPluginProperty },
      { HostService_GetConfiguration,       "GetConfiguration",       GetConfiguration },
      { HostService_LogMessage,             "LogMessage",             LogMessage },
      { HostService_RegisterChangeCallback, "RegisterChangeCallback", RegisterChangeCallback },
      { HostService_RegisterRestCallback,   "RegisterRestCallback",   RegisterRestCallback },
      { HostService_RegisterRequestFilter,  "RegisterRequestFilter",  RegisterRequestFilter },
      { HostService_AnswerBuffer,           "AnswerBuffer",           AnswerBuffer },
      { HostService_SendHttpStatusCode,     "SendHttpStatusCode",     SendHttpStatusCode },
      { HostService_SendMethodNotAllowed,   "SendMethodNotAllowed",   SendMethodNotAllowed },
      { HostService_SendHttpStatus,         "SendHttpStatus",         SendHttpStatus },
      { HostService_SetHttpErrorDetails,    "SetHttpErrorDetails",    SetHttpErrorDetails },
      { HostService_RestApiGet,             "RestApiGet",             RestApiGet },
      { HostService_RestApiPost,            "RestApiPost",            RestApiPost },
      { HostService_LookupPatient,          "LookupPatient",          LookupPatient },
      { HostService_LookupStudy,            "LookupStudy",            LookupStudy },
      { HostService_LookupSeries,           "LookupSeries",           LookupSeries },
      { HostService_LookupInstance,         "LookupInstance",         LookupInstance },
    };
  }


  const HostServiceTable::Row* HostServiceTable::Find(VantiroPluginService service)
  {
    for (const Row& row : ROWS)
    {
      if (row.service == service)
      {
        return &row;
      }
    }
    return nullptr;
  }


  VantiroPluginErrorCode HostServiceTable::Serve(StandInHostState& state, VantiroPluginService service,
                                                 const void* params)
  {
    const Row* row = Find(service);
    return row == nullptr ? VantiroPluginErrorCode_UnknownPluginService : row->handler(state, params);
  }
}
