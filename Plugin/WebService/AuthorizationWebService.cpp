/*
 * Asks an external web service, in JSON over HTTP, whether an access is granted, which profile
 * belongs to a token, and to create or decode tokens and read or replace the settings roles. The
 * callers build a JSON body and hand it to Exchange(), which applies the limits of the current
 * request, asks the circuit breaker of the URL's origin, sends, and parses the answer strictly. A
 * failed exchange surfaces in three ways: IsGrantedInternal() lets the exception out,
 * FetchUserProfile() turns it into a ProfileAnswer, and the callers of GuardedExchange() return
 * false. The setters change the transport and the breakers that Exchange() uses without a lock, so
 * they belong before the first exchange.
 */
#include "AuthorizationWebService.h"
#include "FailFastRefusal.h"

#include "../../Framework/HttpClient.h"
#include "../../Framework/Logging.h"
#include "../../Framework/Toolbox.h"
#include "../../Framework/InputChecks.h"
#include "../../Framework/VantiroException.h"
#include "../../Framework/WebServiceParameters.h"
#include "../Audit/Metrics.h"
#include "../Request/RequestDeadline.h"

#include <json/reader.h>

#include <limits>
#include <list>
#include <memory>
#include <set>
#include <utility>

namespace VantiroPlugins
{
  namespace
  {
    const char* const VALIDATION_SYNTAX_ERROR = "Syntax error in the result of the Web service";
    const char* const PROFILE_SYNTAX_ERROR =
      "Syntax error in the result of the Auth Web service, the format of the UserProfile is invalid";


    /** A value that can travel as the value of an HTTP header without adding or
     *  splitting header lines: no control character at all. */
    bool IsSafeHeaderValue(const std::string& value)
    {
      for (char c : value)
      {
        const unsigned char u = static_cast<unsigned char>(c);
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would read as -61, below
        // 0x20, and be refused. A tab (0x09) is refused like CR and LF; an empty value passes.
        if (u < 0x20 || u == 0x7f)
        {
          return false;
        }
      }

      return true;
    }


    /** A token type becomes the last segment of the creation URL: it may not
     *  reach another path of the web service. */
    bool IsIntegerType(const Json::Value& value)
    {
      // The stored JSON type decides: 60.0 is parsed as a real and refused here, although
      // jsoncpp's isInt() and isUInt() would accept it. The callers still check the range
      // themselves.
      return (value.type() == Json::intValue ||
              value.type() == Json::uintValue);
    }


    /** A number or boolean gives its JSON text, null the empty string; arrays and
     *  objects are malformed. */
    std::string ConvertToString(const Json::Value& value, const char* errorDetails)
    {
      if (value.isArray() || value.isObject())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, errorDetails, true);
      }

      return value.asString();
    }


    // A missing member leaves target as it was, whereas a member that is null empties it.
    void ReadOptionalString(std::string& target, const Json::Value& answer, const char* key)
    {
      if (answer.isMember(key))
      {
        target = ConvertToString(answer[key], "Unexpected type in the result of the Web service");
      }
    }


    /**
     * An answer is one JSON document and nothing else: text after it (other
     * than white space), a comment or a member given twice is malformed, since
     * the service may mean something else than what a lenient reading of the
     * first part would grant. The result is written only on success.
     */
    void ParseAnswer(Json::Value& answer, const std::string& body)
    {
      Json::CharReaderBuilder builder;
      Json::CharReaderBuilder::strictMode(&builder.settings_);
      // Strict mode would also demand an array or object at the root. With that lifted, a bare
      // value such as true parses, so callers that need an object must test isObject() themselves.
      builder.settings_["strictRoot"] = false;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());

      Json::Value parsed;
      std::string errors;
      if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &errors))
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol,
                                        "The answer of the Web service is not a single JSON document", true);
      }

      answer.swap(parsed);
    }
  }


  AuthorizationWebService::AuthorizationWebService(const std::string& tokenValidationUrl,
                                                   const std::string& tokenCreationBaseUrl,
                                                   const std::string& userProfileUrl,
                                                   const std::string& tokenDecoderUrl,
                                                   const std::string& settingsRolesUrl) :
    userProfileUrl_(userProfileUrl),
    tokenValidationUrl_(tokenValidationUrl),
    tokenDecoderUrl_(tokenDecoderUrl),
    tokenCreationBaseUrl_(tokenCreationBaseUrl),
    settingsRolesUrl_(settingsRolesUrl),
    maxExchangesPerRequest_(0),
    metrics_(nullptr)
  {
    transport_.SetTimeout(DEFAULT_TIMEOUT_SECONDS);
    // Reads the five URL members, so they must be initialised before this call. It makes the
    // breakers even at zero seconds.
    SetFailFastDuration(0);
  }


  void AuthorizationWebService::SetFailFastDuration(unsigned int seconds)
  {
    // Destroys the breakers with the state they gathered. Exchange() keeps a plain pointer to its
    // breaker until Leave(), so this must not run while an exchange is under way.
    breakers_.clear();

    const std::string urls[] = {
      userProfileUrl_, tokenValidationUrl_, tokenDecoderUrl_, tokenCreationBaseUrl_, settingsRolesUrl_
    };

    for (const std::string& url : urls)
    {
      // Must accept an empty URL, since the test for one comes after. URLs of the same origin
      // share one breaker, so failures met on one URL also hold back exchanges with the others.
      // Exchange() finds the breaker by the same function, and the two keys must stay alike.
      const std::string origin = CircuitBreaker::GetOrigin(url);
      if (!url.empty() &&
          breakers_.find(origin) == breakers_.end())
      {
        breakers_[origin].reset(new CircuitBreaker(origin, std::chrono::seconds(seconds)));
      }
    }
  }


  CircuitBreaker::Outcome AuthorizationWebService::ClassifyFailure(const Vantiro::HttpClient& client,
                                                                   const Vantiro::VantiroException& failure,
                                                                   bool cutShort)
  {
    // Tested before the status, because a redirection or an oversized answer may come with a
    // status and would then count as answered. A timeout is set aside only if cutShort: with 10
    // seconds configured and 2 left to the request, running out of time says little about the
    // service, while a timeout after the full 10 goes on to the tests below.
    const Vantiro::HttpClient::TransferFailure transfer = client.GetLastTransferFailure();

    if (transfer == Vantiro::HttpClient::TransferFailure_Redirection ||
        transfer == Vantiro::HttpClient::TransferFailure_AnswerTooLarge ||
        (transfer == Vantiro::HttpClient::TransferFailure_Timeout && cutShort))
    {
      // The exchange ended for a reason of its own: the service may well be sound
      return CircuitBreaker::Outcome_Inconclusive;
    }
    else if (client.GetLastStatus() != Vantiro::HttpStatus_None)
    {
      // Any HTTP status will do, a 500 as well: the service was reached, which is what the breaker
      // needs to know.
      return CircuitBreaker::Outcome_Answered;
    }
    else if (failure.GetErrorCode() == Vantiro::ErrorCode_NetworkProtocol)
    {
      // No status and a network error: the one outcome that Exchange() also notes against the
      // request itself.
      return CircuitBreaker::Outcome_TransportFailure;
    }
    else
    {
      return CircuitBreaker::Outcome_NotSent;
    }
  }


  // Passes three gates in this order: the number of exchanges of the request, the time it has
  // left, then the breaker. The breaker comes last so that a request refused by its own limits
  // never takes a ticket that would have to be given back. Throws on each failure, and answer is
  // written only if the whole body parsed.
  void AuthorizationWebService::Exchange(Json::Value& answer,
                                         const std::string& url,
                                         Vantiro::HttpMethod method,
                                         const Json::Value* body,
                                         const ExtraHeaders& extraHeaders,
                                         const Vantiro::WebServiceParameters& transport)
  {
    // Counted by the metrics under the kind that its URL and method tell
    Metrics::ExchangeMeter meter(
      metrics_,
      method == Vantiro::HttpMethod_Get ? Metrics::Exchange_SettingsRolesRead :
      method == Vantiro::HttpMethod_Put ? (url == settingsRolesUrl_ ? Metrics::Exchange_SettingsRolesUpdate :
                                           Metrics::Exchange_TokenCreation) :
      url == tokenValidationUrl_ ? Metrics::Exchange_TokenValidation :
      url == userProfileUrl_ ? Metrics::Exchange_UserProfile : Metrics::Exchange_TokenDecoding);

    // However many resources and tokens it names, one request makes a bounded number of exchanges
    bool isFirstRefusal = false;
    if (!RequestDeadline::CountExchange(maxExchangesPerRequest_, isFirstRefusal))
    {
      // Logged for the refusal flagged as the first only, so that a request naming many resources
      // does not fill the log.
      if (isFirstRefusal)
      {
        LOG(WARNING) << "Authorization plugin: a request needs more than " << maxExchangesPerRequest_
                     << " exchanges with the web service (\"WebServiceMaxExchangesPerRequest\"), "
                     << "the others are not sent and the request is refused";
      }

      throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol);
    }

    // The exchanges of one request share one timeout: once it has run out, the
    // remaining ones are not attempted.
    const std::chrono::milliseconds timeout = std::chrono::seconds(transport.GetTimeout());
    std::chrono::milliseconds allowed;
    // Sets allowed to the time this exchange may take, which can be shorter than the configured
    // timeout; the comparison of the two later tells whether a timeout was cut short.
    if (!RequestDeadline::Reserve(allowed, timeout))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol);
    }

    // The token creation URL carries the token type as an added segment, yet its origin is that of
    // the base URL, so the breaker made for the base is found. Without a matching breaker the
    // exchange goes ahead unguarded.
    std::map<std::string, std::unique_ptr<CircuitBreaker> >::const_iterator found =
      breakers_.find(CircuitBreaker::GetOrigin(url));
    CircuitBreaker* breaker = (found == breakers_.end() ? nullptr : found->second.get());

    CircuitBreaker::Ticket ticket;
    if (breaker != nullptr &&
        !breaker->Enter(ticket))
    {
      // True once an earlier exchange of this request ended as a transport failure (see
      // NoteUnanswered() below). Neither throw here calls Leave(), since the ticket was not
      // admitted.
      if (RequestDeadline::HasUnanswered())
      {
        // This request asked the service and got no answer: its decision says so as ever
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol);
      }
      throw FailFastRefusal();   // counted in the breaker's lines, without a line of its own
    }

    // Stays so if a step before the transfer throws, such as setting the URL or writing the body,
    // so that the breaker does not take a local fault for an answer or a failure of the service.
    CircuitBreaker::Outcome outcome = CircuitBreaker::Outcome_NotSent;

    try
    {
      Vantiro::HttpClient client(transport, "");
      client.SetUrl(url);
      client.SetMethod(method);

      // A zero allowance leaves the client with the timeout of transport.
      if (allowed.count() > 0)
      {
        client.SetTimeoutMilliseconds(allowed.count());
      }

      if (body != nullptr)
      {
        std::string text;
        Vantiro::Toolbox::WriteFastJson(text, *body);
        client.AssignBody(text);
        client.AddHeader("Content-Type", "application/json");
      }

      // An empty value takes the place of the "Expect: 100-continue" that an HTTP client may add
      // by itself to a request with a body.
      client.AddHeader("Expect", "");

      for (const auto& header : extraHeaders)
      {
        client.AddHeader(header.first, header.second);
      }

      std::string answerBody;

      try
      {
        client.ApplyAndThrowException(answerBody);
        // Set before the parsing: a service that sends malformed JSON has still answered, and its
        // breaker hears so.
        outcome = CircuitBreaker::Outcome_Answered;
      }
      catch (const Vantiro::VantiroException& e)
      {
        // Must happen while client is alive, since the kind of failure and the status are read
        // from it; the outer handler only sees the outcome.
        outcome = ClassifyFailure(client, e, allowed < timeout);
        if (outcome == CircuitBreaker::Outcome_TransportFailure)
        {
          RequestDeadline::NoteUnanswered();
        }
        if (outcome != CircuitBreaker::Outcome_NotSent)
        {
          // -1 stands for a failure without an HTTP status.
          meter.SetFailedStatus(client.GetLastStatus() == Vantiro::HttpStatus_None ? -1 : client.GetLastStatus());
        }
        if (outcome == CircuitBreaker::Outcome_Inconclusive)
        {
          meter.SetNotNews();
        }
        throw;
      }

      // Assumed bad until proven otherwise: if ParseAnswer() throws, the meter keeps this outcome,
      // and the next line but one replaces it on success.
      meter.SetOutcome(Metrics::ExchangeOutcome_BadAnswer);
      ParseAnswer(answer, answerBody);
      meter.SetOutcome(Metrics::ExchangeOutcome_Success);
    }
    catch (...)
    {
      // An admitted ticket is given back exactly once: here when anything was thrown, of whatever
      // type, or after the block on success. A new early return inside the try would skip both.
      if (breaker != nullptr)
      {
        breaker->Leave(ticket, outcome);
      }
      throw;
    }

    if (breaker != nullptr)
    {
      breaker->Leave(ticket, outcome);
    }
  }


  void AuthorizationWebService::SetCredentials(const std::string& username, const std::string& password)
  {
    // Kept apart from transport_ because SetTransport() replaces that whole and must apply them
    // again. IsGrantedInternal() also reads username_ to know whether the Authorization header is
    // taken.
    username_ = username;
    password_ = password;

    // An empty user name means no credentials, whatever the password.
    if (username.empty())
    {
      transport_.ClearCredentials();
    }
    else
    {
      transport_.SetCredentials(username, password);
    }
  }


  void AuthorizationWebService::SetTransport(const Vantiro::WebServiceParameters& transport)
  {
    transport_ = transport;
    // Zero is replaced, so the exchanges always have a finite time to reserve from the request.
    if (transport_.GetTimeout() == 0)
    {
      transport_.SetTimeout(DEFAULT_TIMEOUT_SECONDS);
    }

    // Puts back the credentials set earlier, so the two setters may be called in either order.
    // Without a user name, it also drops any credentials that came with the given transport.
    SetCredentials(username_, password_);
  }


  void AuthorizationWebService::SetIdentifier(const std::string& identifier)
  {
    identifier_ = identifier;
  }


  // Sends one access, with its token if there is one, and returns the service's verdict. A failed
  // exchange or a malformed answer throws instead of returning false, so that a failure cannot be
  // mistaken for a refusal.
  bool AuthorizationWebService::IsGrantedInternal(unsigned int& validity,
                                                  VantiroPluginHttpMethod method,
                                                  const AccessedResource& access,
                                                  const Token* token,
                                                  const std::string& tokenValue)
  {
    Json::Value body = Json::objectValue;

    switch (method)
    {
      case VantiroPluginHttpMethod_Get:
        body["method"] = "get";
        break;

      case VantiroPluginHttpMethod_Post:
        body["method"] = "post";
        break;

      case VantiroPluginHttpMethod_Put:
        body["method"] = "put";
        break;

      case VantiroPluginHttpMethod_Delete:
        body["method"] = "delete";
        break;

      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }

    body["level"] = EnumerationToString(access.GetLevel());

    // At the system level, the identifier of the access holds a URI, and is sent under that name
    // without a DICOM UID.
    if (access.GetLevel() == AccessLevel_System)
    {
      body["uri"] = access.GetVantiroId();
    }
    else
    {
      body["vantiro-id"] = access.GetVantiroId();
      body["dicom-uid"] = access.GetDicomUid();
    }

    ExtraHeaders headers;

    if (token != nullptr)
    {
      // The token is always in the body, even if the tests below keep it out of the headers.
      body["token-key"] = token->GetKey();
      body["token-value"] = tokenValue;

      std::string lowerKey;
      Vantiro::Toolbox::ToLowerCase(lowerKey, token->GetKey());

      // Compared in lower case because HTTP header names ignore case: a token key "Authorization"
      // must not add a second header beside the one with the credentials.
      if (lowerKey == "authorization" &&
          !username_.empty())
      {
        // The request carries the web-service credentials in that header
      }
      else if (!IsSafeHeaderValue(tokenValue))
      {
        // The key is logged but not the value, which is a secret of the user.
        LOG(WARNING) << "Authorization plugin: the value of the token \"" << token->GetKey()
                     << "\" holds a control character, it is not forwarded as an HTTP header";
      }
      else
      {
        headers.push_back(std::make_pair(token->GetKey(), tokenValue));
      }
    }

    if (identifier_.empty())
    {
      // Sent as null, not left out, when no identifier is set. The profile request sends the same
      // value as "identifier".
      body["server-id"] = Json::nullValue;
    }
    else
    {
      body["server-id"] = identifier_;
    }

    if (!access.GetLabels().empty())
    {
      Json::Value labels = Json::arrayValue;
      for (const std::string& label : access.GetLabels())
      {
        labels.append(label);
      }

      body["labels"] = labels;
    }

    Json::Value answer;
    Exchange(answer, tokenValidationUrl_, Vantiro::HttpMethod_Post, &body, headers, transport_);

    // The verdict must be a JSON boolean: the text "true" or the number 1 is malformed, not a
    // grant. isObject() comes first because jsoncpp's member access needs an object.
    if (!answer.isObject() ||
        !answer.isMember("granted") ||
        answer["granted"].type() != Json::booleanValue ||
        (answer.isMember("validity") && !IsIntegerType(answer["validity"])))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol, VALIDATION_SYNTAX_ERROR, true);
    }

    // An answer without "validity" gives 0.
    validity = 0;

    if (answer.isMember("validity"))
    {
      const Json::Value& v = answer["validity"];
      // Separates two faults: -1 gets the message about negative durations, while 3000000000 is
      // not negative but exceeds the int maximum of 2147483647 and is reported as a syntax error
      // below.
      if (v.isInt64() && v.asInt64() < 0)
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol,
                                        "A validity duration cannot be negative", true);
      }

      if (!v.isInt())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_NetworkProtocol, VALIDATION_SYNTAX_ERROR, true);
      }

      validity = static_cast<unsigned int>(v.asInt());
    }

    return answer["granted"].asBool();
  }


  bool AuthorizationWebService::GetUserProfileInternal(unsigned int& validity,
                                                       UserProfile& profile,
                                                       const Token* token,
                                                       const std::string& tokenValue)
  {
    // Folds "refused" and "failed" into false; a caller that must tell them apart uses
    // FetchUserProfile().
    return FetchUserProfile(validity, profile, token, tokenValue) == ProfileAnswer_Found;
  }


  // Found fills validity and profile; Refused and Failed leave both untouched. A missing URL is a
  // configuration error and throws, as the test stands outside the try block.
  BaseAuthorizationService::ProfileAnswer AuthorizationWebService::FetchUserProfile(unsigned int& validity,
                                                                                    UserProfile& profile,
                                                                                    const Token* token,
                                                                                    const std::string& tokenValue)
  {
    if (userProfileUrl_.empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Can not get user profile if the 'WebServiceUserProfileUrl' is not configured", true);
    }

    Json::Value body = Json::objectValue;

    if (token != nullptr)
    {
      body["token-key"] = token->GetKey();
      body["token-value"] = tokenValue;
    }

    if (identifier_.empty())
    {
      body["identifier"] = Json::nullValue;
    }
    else
    {
      body["identifier"] = identifier_;
    }

    try
    {
      Json::Value answer;
      Exchange(answer, userProfileUrl_, Vantiro::HttpMethod_Post, &body, ExtraHeaders(), transport_);

      // Unlike in a validation answer, "validity" is required here, and the range is that of an
      // unsigned int: 3000000000 is accepted, -1 is not.
      if (!answer.isObject() ||
          !answer.isMember("validity") ||
          !IsIntegerType(answer["validity"]) ||
          !answer["validity"].isUInt())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, PROFILE_SYNTAX_ERROR, true);
      }

      // Filled apart and handed over whole: a caller that ignores the result
      // must never see the part of a malformed answer read before the fault
      UserProfile read;
      if (token != nullptr)
      {
        read.tokenKey = token->GetKey();
        read.tokenType = token->GetType();
      }

      read.tokenValue = tokenValue;

      // Adds to the sets already in read and may throw, in which case the handler below returns
      // Failed and the caller's profile is unchanged.
      FromJson(read, answer);

      // Only a warning: the profile still counts as found.
      if (read.authorizedLabels.empty())
      {
        LOG(WARNING) << "The UserProfile for '" << read.name << "' does not contain any authorized labels";
      }

      validity = answer["validity"].asUInt();
      profile = read;
      return ProfileAnswer_Found;
    }
    catch (Vantiro::VantiroException& e)
    {
      // 401 and 403 (BadCredentials), 404 (UnknownResource): the service answered that it
      // has no user for this token
      if (e.GetErrorCode() == Vantiro::ErrorCode_BadCredentials ||
          e.GetErrorCode() == Vantiro::ErrorCode_UnknownResource)
      {
        return ProfileAnswer_Refused;
      }
      else
      {
        // Covers transport failures, other error codes and malformed answers alike, so this result
        // says nothing about the user.
        return ProfileAnswer_Failed;
      }
    }
  }


  bool AuthorizationWebService::HasUserPermissionInternal(unsigned int& validity,
                                                          const std::string& permission,
                                                          const UserProfile& profile)
  {
    // Decided from the profile alone, without an exchange; the match is exact and case-sensitive.
    return profile.permissions.find(permission) != profile.permissions.end();
  }


  // Runs read on the parsed answer before returning, so the callers' lambdas may capture their
  // output by reference. A VantiroException thrown by read gives false just as a failed exchange
  // does; exceptions of other types pass through.
  bool AuthorizationWebService::GuardedExchange(const std::string& url,
                                                Vantiro::HttpMethod method,
                                                const Json::Value* body,
                                                const std::function<void(const Json::Value& answer)>& read)
  {
    try
    {
      Json::Value answer;
      Exchange(answer, url, method, body, ExtraHeaders(), transport_);
      read(answer);
      return true;
    }
    catch (Vantiro::VantiroException&)
    {
      // A failed exchange or a malformed answer: the caller answers the failure
      return false;
    }
  }


  // Throws if the configuration or the token type is wrong, before anything is sent, and returns
  // false if the service fails or answers badly. In both cases response is left alone.
  bool AuthorizationWebService::CreateToken(CreatedToken& response,
                                            const std::string& tokenType,
                                            const std::string& id,
                                            const std::list<VantiroResource>& resources,
                                            const std::string& expirationDate,
                                            const uint64_t& validityDuration)
  {
    if (tokenCreationBaseUrl_.empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Can not create tokens if the 'WebServiceTokenCreationBaseUrl' is not configured", true);
    }

    // Must precede JoinUri(): a "/" or "?" in the type would lead the PUT to another resource than
    // the one meant.
    if (!Vantiro::InputChecks::IsUnreservedPathSegment(tokenType))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Invalid token type: only letters, digits, \"-\", \"_\", \".\" and \"~\" are allowed", true);
    }

    const std::string url = Vantiro::Toolbox::JoinUri(tokenCreationBaseUrl_, tokenType);

    Json::Value body = Json::objectValue;

    if (!id.empty())
    {
      body["id"] = id;
    }

    Json::Value items = Json::arrayValue;
    for (const VantiroResource& resource : resources)
    {
      // jsoncpp turns null into an object at the first member set, so a resource whose four fields
      // are all empty is sent as null and still holds its place in the list.
      Json::Value item = Json::nullValue;

      if (!resource.dicomUid.empty())
      {
        item["dicom-uid"] = resource.dicomUid;
      }

      if (!resource.vantiroId.empty())
      {
        item["vantiro-id"] = resource.vantiroId;
      }

      if (!resource.url.empty())
      {
        item["url"] = resource.url;
      }

      if (!resource.level.empty())
      {
        item["level"] = resource.level;
      }

      items.append(item);
    }

    body["resources"] = items;
    body["type"] = tokenType;

    if (!expirationDate.empty())
    {
      body["expiration-date"] = expirationDate;
    }

    // Zero means that no duration was asked for, and the member is left out.
    if (validityDuration != 0)
    {
      body["validity-duration"] = Json::Value(static_cast<Json::UInt64>(validityDuration));
    }

    return GuardedExchange(url, Vantiro::HttpMethod_Put, &body, [&response](const Json::Value& answer) {
      if (!answer.isObject())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "The answer of the Web service to a token creation is not a JSON object", true);
      }

      // Starts afresh, so a member missing from the answer does not keep an older value of
      // response. DecodeToken() does the opposite.
      CreatedToken read;
      ReadOptionalString(read.token, answer, "token");
      ReadOptionalString(read.url, answer, "url");
      response = read;
    });
  }


  // Same contract as CreateToken(): an exception without a URL, false for a failed exchange or a
  // malformed answer.
  bool AuthorizationWebService::DecodeToken(DecodedToken& response,
                                            const std::string& tokenKey,
                                            const std::string& tokenValue)
  {
    if (tokenDecoderUrl_.empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Can not decode tokens if the 'WebServiceTokenDecoderUrl' is not configured", true);
    }

    Json::Value body = Json::objectValue;
    body["token-key"] = tokenKey;
    body["token-value"] = tokenValue;

    return GuardedExchange(tokenDecoderUrl_, Vantiro::HttpMethod_Post, &body, [&response](const Json::Value& answer) {
      if (!answer.isObject())
      {
        throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat,
                                        "The answer of the Web service to a token decoding is not a JSON object", true);
      }

      // Starts from a copy, so members absent from the answer keep what the caller had put there.
      // If "token-type" has a bad type, the redirection already read is dropped with the copy.
      DecodedToken read = response;
      ReadOptionalString(read.redirectUrl, answer, "redirect-url");
      ReadOptionalString(read.errorCode, answer, "error-code");
      ReadOptionalString(read.tokenType, answer, "token-type");
      response = read;
    });
  }


  bool AuthorizationWebService::GetSettingsRoles(Json::Value& roles)
  {
    if (settingsRolesUrl_.empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Can not get settings-roles if the 'WebServiceSettingsRolesUrl' is not configured", true);
    }

    // The answer is handed over as it came, whatever its JSON type. Exchange() counts any GET as a
    // read of the roles, so another GET would need its own case there.
    return GuardedExchange(settingsRolesUrl_, Vantiro::HttpMethod_Get, nullptr, [&roles](const Json::Value& answer) {
      roles = answer;
    });
  }


  bool AuthorizationWebService::UpdateSettingsRoles(Json::Value& response, const Json::Value& roles)
  {
    if (settingsRolesUrl_.empty())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadRequest,
                                      "Can not update settings-roles if the 'WebServiceSettingsRolesUrl' is not configured", true);
    }

    // Shares the PUT method with the token creation; Exchange() tells them apart for the metrics
    // by comparing the URL with settingsRolesUrl_. The roles are sent on without a check of their
    // form.
    return GuardedExchange(settingsRolesUrl_, Vantiro::HttpMethod_Put, &roles, [&response](const Json::Value& answer) {
      response = answer;
    });
  }


  void AuthorizationWebService::ToJson(Json::Value& output, const UserProfile& profile)
  {
    // Starts as an array, so that an empty set is written as [] and not null, which FromJson()
    // would refuse.
    Json::Value labels = Json::arrayValue;
    for (const std::string& label : profile.authorizedLabels)
    {
      labels.append(label);
    }

    Json::Value permissions = Json::arrayValue;
    for (const std::string& permission : profile.permissions)
    {
      permissions.append(permission);
    }

    // Holds what FromJson() reads back; the token and the validity are not part of it.
    output = Json::objectValue;
    output["name"] = profile.name;
    output["authorized-labels"] = labels;
    output["permissions"] = permissions;
  }


  // Merges permissions and labels into those the profile has, and replaces the name: a profile
  // with "view" that reads ["edit", "view"] ends with both, each once. Pass a new profile to get
  // the content of the input alone.
  void AuthorizationWebService::FromJson(UserProfile& profile, const Json::Value& input)
  {
    if (!input.isObject() ||
        !input.isMember("permissions") ||
        !input["permissions"].isArray() ||
        !input.isMember("authorized-labels") ||
        !input["authorized-labels"].isArray() ||
        !input.isMember("name") ||
        !input["name"].isString())
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadFileFormat, PROFILE_SYNTAX_ERROR, true);
    }

    // profile is written only once the whole input was read
    std::set<std::string> permissions = profile.permissions;
    for (const Json::Value& permission : input["permissions"])
    {
      // A number is kept as its text (12 becomes "12"), and null becomes an empty entry; a nested
      // array or object throws.
      permissions.insert(ConvertToString(permission, PROFILE_SYNTAX_ERROR));
    }

    std::set<std::string> labels = profile.authorizedLabels;
    for (const Json::Value& label : input["authorized-labels"])
    {
      labels.insert(ConvertToString(label, PROFILE_SYNTAX_ERROR));
    }

    profile.name = input["name"].asString();
    // From here on only swaps remain, so an entry refused in either loop leaves the profile as it
    // was.
    profile.permissions.swap(permissions);
    profile.authorizedLabels.swap(labels);
  }
}
