/**
 * A scripted host context for unit tests of the host-interface wrapper: it
 * records log lines and answers, serves a configuration text and canned REST
 * answers, and counts the memory it hands out against the Free calls.
 *
 * The wrapper stores one context per process, so there is one fake too:
 * Install() resets its state and routes the process's one context
 * (ProcessHostContext), logging included, to it. Unit tests call it from one
 * thread; it takes no lock.
 */
#pragma once

#include "PluginWrapper/VantiroPluginInterface.h"
#include "Tests/Support/ProcessHostContext.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VantiroTests
{
  // The wrapper reaches this object only through the two static thunks, which look up the single
  // instance with Get(). A test scripts the answer fields, runs the wrapper, then reads the
  // recorded vectors.
  class FakeHostContext
  {
  public:
    struct RestAnswer
    {
      VantiroPluginErrorCode code = 0;
      std::string body;  // empty: the host hands over no bytes at all
    };

    struct LoggedLine
    {
      // Holds LogInfo, LogWarning or LogError, even for a line that came in through LogMessage, so
      // tests search one set of values.
      VantiroPluginService service;
      std::string message;
    };

    struct SentAnswer
    {
      // Tells the two kinds of answer apart: HostService_AnswerBuffer fills body and mimeType,
      // HostService_SendHttpStatusCode leaves both empty and sets only the status.
      int service = 0;
      std::string body;
      std::string mimeType;
      uint16_t status = 0;
    };

    // Returned whatever configurationIsNull says: the code and the text are scripted
    // independently, so an error code can come with a text and a success with a null pointer.
    VantiroPluginErrorCode configurationCode = 0;
    bool configurationIsNull = false;
    std::string configuration = "{}";

    std::map<std::string, RestAnswer> getAnswers;   // unknown URIs answer 17
    std::map<std::string, RestAnswer> postAnswers;
    std::vector<std::pair<std::string, std::string> > posts;  // URI, body
    // One entry per REST call, GET or POST, taken before that call's own answer is allocated. Two
    // GETs with bodies give 0, 0 when the first body is freed before the second call, and 0, 1
    // when it is still held.
    std::vector<long> outstandingAtRestCall;

    std::vector<LoggedLine> logs;
    std::vector<SentAnswer> answers;
    std::vector<std::pair<std::string, uint8_t> > errorDetails;  // service 2013

    // Allocate() adds one and freeing a non-null buffer takes one off, so 0 means that everything
    // handed out came back. Buffers from before Install() must be freed before it, or the count
    // goes to -1.
    long outstanding = 0;

    /** The fake with its state reset, in "mainline" version, receiving the process's host calls. */
    static FakeHostContext& Install()
    {
      FakeHostContext& fake = Get();
      // Assigns over the one instance instead of replacing it, so references from earlier
      // Install() calls stay valid but see the cleared state.
      fake = FakeHostContext();
      fake.SetVersion("mainline");
      return fake;
    }

    void SetVersion(const std::string& value)
    {
      version = value;
      // The context borrows the characters of the version member, so the pointer has to be taken
      // again after each assignment to that string.
      Context().vantiroVersion = version.c_str();
      ProcessHostContext::RouteTo(Context());
    }

    static VantiroPluginContext& Context()
    {
      // The version stays null until SetVersion() runs, which Install() does before it routes any
      // call here.
      static VantiroPluginContext context = { nullptr, nullptr, &FreeThunk, &InvokeThunk };
      return context;
    }

    std::vector<std::string> GetMessages(VantiroPluginService service) const
    {
      std::vector<std::string> result;
      for (const LoggedLine& line : logs)
      {
        if (line.service == service)
        {
          result.push_back(line.message);
        }
      }
      return result;
    }

  private:
    std::string version;

    static FakeHostContext& Get()
    {
      static FakeHostContext fake;
      return fake;
    }

    char* Allocate(const std::string& content, bool terminate)
    {
      // The terminator costs one extra byte: the configuration "{}" takes 3 bytes, while a REST
      // body of 2 characters takes exactly 2 and must be read by its size.
      char* p = static_cast<char*>(malloc(content.size() + (terminate ? 1 : 0)));
      memcpy(p, content.data(), content.size());
      if (terminate)
      {
        p[content.size()] = '\0';
      }
      outstanding++;
      return p;
    }

    VantiroPluginErrorCode Answer(const std::map<std::string, RestAnswer>& answers,
                                  VantiroPluginMemoryBuffer* target,
                                  const std::string& uri)
    {
      // The parameter named answers hides the member of that name here: this is the GET or POST
      // table, not the list of sent answers.
      outstandingAtRestCall.push_back(outstanding);

      std::map<std::string, RestAnswer>::const_iterator found = answers.find(uri);
      if (found == answers.end())
      {
        return VantiroPluginErrorCode_UnknownResource;
      }
      else if (found->second.code != 0)
      {
        // On an error code, as for an unknown URI, the target is left untouched and nothing is
        // allocated.
        return found->second.code;
      }
      else if (found->second.body.empty())
      {
        target->data = nullptr;
        target->size = 0;
        return 0;
      }
      else
      {
        target->data = Allocate(found->second.body, false);
        target->size = static_cast<uint32_t>(found->second.body.size());
        return 0;
      }
    }

    VantiroPluginErrorCode Invoke(VantiroPluginService service, const void* params)
    {
      switch (service)
      {
        case HostService_LogInfo:
        case HostService_LogWarning:
        case HostService_LogError:
          logs.push_back(LoggedLine{ service, static_cast<const char*>(params) });
          return 0;

        case HostService_LogMessage:
        {
          const VantiroPluginLogMessage& p = *static_cast<const VantiroPluginLogMessage*>(params);
          // Level 0 becomes LogError, 1 LogWarning, and anything higher LogInfo, so trace lines
          // (level 3) are found among the info messages.
          const VantiroPluginService plain = (p.level == 0 ? HostService_LogError :
                                              p.level == 1 ? HostService_LogWarning : HostService_LogInfo);
          logs.push_back(LoggedLine{ plain, p.message });
          return 0;
        }

        case HostService_GetConfiguration:
        {
          const VantiroPluginRetrieveDynamicString& p = *static_cast<const VantiroPluginRetrieveDynamicString*>(params);
          *p.result = configurationIsNull ? nullptr : Allocate(configuration, true);
          return configurationCode;
        }

        case HostService_RestApiGet:
        {
          const VantiroPluginRestApiGet& p = *static_cast<const VantiroPluginRestApiGet*>(params);
          return Answer(getAnswers, p.target, p.uri);
        }

        case HostService_RestApiPost:
        {
          const VantiroPluginRestApiPost& p = *static_cast<const VantiroPluginRestApiPost*>(params);
          // Recorded before the answer is looked up, so a POST to an unknown or failing URI still
          // shows up in posts.
          posts.push_back(std::make_pair(std::string(p.uri),
                                         std::string(static_cast<const char*>(p.body), p.bodySize)));
          return Answer(postAnswers, p.target, p.uri);
        }

        case HostService_AnswerBuffer:
        {
          const VantiroPluginAnswerBuffer& p = *static_cast<const VantiroPluginAnswerBuffer*>(params);
          SentAnswer answer;
          answer.service = service;
          answer.body.assign(static_cast<const char*>(p.answer), p.answerSize);
          answer.mimeType = p.mimeType;
          // The status is filled in here as 200, since this service's parameters are read for body
          // and MIME type only.
          answer.status = 200;
          answers.push_back(answer);
          return 0;
        }

        case HostService_SendHttpStatusCode:
        {
          const VantiroPluginSendHttpStatusCode& p = *static_cast<const VantiroPluginSendHttpStatusCode*>(params);
          SentAnswer answer;
          answer.service = service;
          answer.status = p.status;
          answers.push_back(answer);
          return 0;
        }

        case HostService_SetHttpErrorDetails:
        {
          const VantiroPluginSetHttpErrorDetails& p = *static_cast<const VantiroPluginSetHttpErrorDetails*>(params);
          // Kept apart from answers, so the order between details and the answer they belong to is
          // not recorded.
          errorDetails.push_back(std::make_pair(std::string(p.details), p.log));
          return 0;
        }

        default:
          return VantiroPluginErrorCode_UnknownPluginService;
      }
    }

    static void FreeThunk(void* buffer)
    {
      // A null buffer is ignored and not counted, matching the empty answers that never went
      // through Allocate().
      if (buffer != nullptr)
      {
        Get().outstanding--;
        free(buffer);
      }
    }

    static VantiroPluginErrorCode InvokeThunk(VantiroPluginContext* context,
                                              VantiroPluginService service,
                                              const void* params)
    {
      return Get().Invoke(service, params);
    }
  };
}
