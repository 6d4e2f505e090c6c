/**
 * The authorization back-end that asks a remote web service, JSON over
 * HTTP: resource-token validation, user profiles, token creation and
 * decoding, and the role settings. Each call builds its own HTTP client and
 * JSON values; only the thread's open connection to the service outlives the
 * call (Framework/HttpClient), and the fail-fast state of each service
 * (CircuitBreaker). The exchanges made under one RequestDeadline scope share
 * one timeout, and there may be at most a given number of them. An exchange
 * that ended for a reason of its own (cut short by its request's deadline, a
 * redirection refused or looping, an answer too large) counts neither for
 * nor against the service, in the fail-fast state and the health route alike.
 *
 * The URLs, credentials and identifier are set during start-up only and read
 * afterwards; each CircuitBreaker guards its own state, so one instance serves
 * all host threads at once.
 *
 * A token value is forwarded as an HTTP header on validation; a value holding
 * a control character is not sent as a header (it still travels in the body).
 * Credentials and token values are never written to the log.
 *
 * An answer is read whole before anything is handed to the caller: a failed
 * or malformed answer (not one single JSON document, a member missing or of
 * the wrong type anywhere) leaves the caller's record as it was.
 */
#pragma once

#include "BaseAuthorizationService.h"
#include "CircuitBreaker.h"

#include "../../Framework/WebServiceParameters.h"

#include <json/value.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace Vantiro
{
  class HttpClient;
  class VantiroException;
}

namespace VantiroPlugins
{
  class Metrics;

  class AuthorizationWebService : public BaseAuthorizationService
  {
  public:
    /** Connection and transfer timeout of every exchange, in seconds. */
    static constexpr unsigned int DEFAULT_TIMEOUT_SECONDS = 10;

  private:
    std::string username_;
    std::string password_;
    std::string identifier_;
    std::string userProfileUrl_;
    std::string tokenValidationUrl_;
    std::string tokenDecoderUrl_;
    std::string tokenCreationBaseUrl_;
    std::string settingsRolesUrl_;
    Vantiro::WebServiceParameters transport_;  // credentials, timeout, TLS files, answer limit
    std::map<std::string, std::unique_ptr<CircuitBreaker> > breakers_;  // by origin; fixed after start-up
    unsigned int maxExchangesPerRequest_;   // 0: no limit
    Metrics* metrics_;                      // null: the exchanges are not counted

    typedef std::list<std::pair<std::string, std::string> > ExtraHeaders;

    /** cutShort: the exchange had less than the full timeout, the rest of its request's time. */
    static CircuitBreaker::Outcome ClassifyFailure(const Vantiro::HttpClient& client,
                                                   const Vantiro::VantiroException& failure,
                                                   bool cutShort);

    /** One exchange, within the time left to the calling request, within its number of
     *  exchanges, and unless the service is failing (all three raise NetworkProtocol
     *  without asking it; the last as FailFastRefusal, unless an exchange of the same request
     *  was sent and got no answer). */
    void Exchange(Json::Value& answer,
                  const std::string& url,
                  Vantiro::HttpMethod method,
                  const Json::Value* body,
                  const ExtraHeaders& extraHeaders,
                  const Vantiro::WebServiceParameters& transport);

    /** One exchange of the token and settings routes: false when it fails or when read raises on
     *  its answer (a malformed answer); read sees only an answer that was received whole. */
    bool GuardedExchange(const std::string& url,
                         Vantiro::HttpMethod method,
                         const Json::Value* body,
                         const std::function<void(const Json::Value& answer)>& read);

  protected:
    bool IsGrantedInternal(unsigned int& validity,
                           VantiroPluginHttpMethod method,
                           const AccessedResource& access,
                           const Token* token,
                           const std::string& tokenValue) override;

    bool GetUserProfileInternal(unsigned int& validity,
                                UserProfile& profile,
                                const Token* token,
                                const std::string& tokenValue) override;

    /** A 401, 403 or 404 answer is a refusal of the token; any other failure is Failed. */
    ProfileAnswer FetchUserProfile(unsigned int& validity,
                                   UserProfile& profile,
                                   const Token* token,
                                   const std::string& tokenValue) override;

    bool HasUserPermissionInternal(unsigned int& validity,
                                   const std::string& permission,
                                   const UserProfile& profile) override;

  public:
    AuthorizationWebService(const std::string& tokenValidationUrl,
                            const std::string& tokenCreationBaseUrl,
                            const std::string& userProfileUrl,
                            const std::string& tokenDecoderUrl,
                            const std::string& settingsRolesUrl);

    void SetCredentials(const std::string& username, const std::string& password);

    void SetIdentifier(const std::string& identifier);

    /** After a transport failure, new exchanges with that service fail at once
     *  for this many seconds, then one probe at a time is let through
     *  (CircuitBreaker); 0, the default, turns this off. Start-up only. */
    void SetFailFastDuration(unsigned int seconds);

    /** The exchanges of one RequestDeadline scope (one filter decision or route call) beyond
     *  this many are not attempted, and the first of them logs one WARNING; 0, the default,
     *  puts no limit. Start-up only. */
    void SetMaxExchangesPerRequest(unsigned int maximum) { maxExchangesPerRequest_ = maximum; }

    /** Before the first exchange: the metrics that count them (not owned; null for none). */
    void SetMetrics(Metrics* metrics) { metrics_ = metrics; }

    /** How every exchange travels: timeout (0: DEFAULT_TIMEOUT_SECONDS), CA bundle,
     *  client certificate, largest answer. Its URL is not used; the credentials of
     *  SetCredentials are kept. */
    void SetTransport(const Vantiro::WebServiceParameters& transport);
    const Vantiro::WebServiceParameters& GetTransport() const { return transport_; }

    unsigned int GetTimeout() const { return transport_.GetTimeout(); }

    bool CreateToken(CreatedToken& response,
                     const std::string& tokenType,
                     const std::string& id,
                     const std::list<VantiroResource>& resources,
                     const std::string& expirationDate,
                     const uint64_t& validityDuration) override;

    bool DecodeToken(DecodedToken& response,
                     const std::string& tokenKey,
                     const std::string& tokenValue) override;

    bool HasUserProfile() const override { return !userProfileUrl_.empty(); }
    bool HasCreateToken() const override { return !tokenCreationBaseUrl_.empty(); }
    bool HasTokenValidation() const override { return !tokenValidationUrl_.empty(); }

    bool GetSettingsRoles(Json::Value& roles) override;
    bool UpdateSettingsRoles(Json::Value& response, const Json::Value& roles) override;

    virtual bool HasSettingsRoles() const { return !settingsRolesUrl_.empty(); }

    /** {"name", "authorized-labels", "permissions"}; the token fields are not written. */
    static void ToJson(Json::Value& output, const UserProfile& profile);

    /** Reads the shape written by ToJson; a missing or mistyped member raises BadFileFormat and leaves
     *  profile untouched. Numbers and booleans in the arrays become their JSON text, null the empty string. */
    static void FromJson(UserProfile& profile, const Json::Value& input);
  };
}
