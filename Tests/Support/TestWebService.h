/**
 * A real HTTP server for tests, on 127.0.0.1 with a port chosen by the
 * system, running on its own threads from construction to Stop() (or
 * destruction). It records every request it receives (method, path, query,
 * headers, body) and answers through handlers programmed per method and path.
 *
 *   TestWebService service;
 *   service.AnswerTokenValidation(true, 60);          // canned answer
 *   service.SetJsonAnswer("POST", "/x", answer, 500); // fixed answer
 *   service.SetHandler("PUT", "/tokens/<type>", handler);  // an asterisk at the end: prefix
 *   service.SetNeverAnswer("POST", "/slow");          // holds the request until Stop()
 *   ... service.GetUrl("/x"), service.GetRootUrl() ...
 *   service.CountRequests("/x"), service.GetLastRequest().GetJsonBody() ...
 *
 * With TestServerOptions it serves https:// instead (certificate and key
 * files, optionally a CA whose client certificates it then requires), or
 * keeps connections alive between requests; by default every answer closes
 * its connection. CountConnections() tells how many TCP connections brought
 * the requests received.
 *
 * A request without a handler is answered 404 with an empty body. A handler
 * that throws gives a 500. The canned answers use the paths that a root URL
 * gives ("/tokens/validate", "/tokens/<type>", "/user/get-profile",
 * "/tokens/decode", "/settings/roles"), so GetRootUrl() can configure all
 * five URLs at once.
 *
 * Thread-safe: one mutex guards the handlers and the recorded requests;
 * handlers run on the server's threads without it held, so they may call
 * back into this object.
 */
#pragma once

#include "Tests/Support/HeldPort.h"

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace VantiroTests
{
  struct RecordedRequest
  {
    std::string method;   // "GET", "POST", "PUT", "DELETE", ...
    std::string path;     // decoded, without the query
    std::map<std::string, std::string> query;
    std::vector<std::pair<std::string, std::string> > headers;  // in order of arrival
    std::string body;

    /** Header names are compared without case. */
    bool HasHeader(const std::string& name) const;

    /** The value of the first header of that name, or "" when absent. */
    std::string GetHeader(const std::string& name) const;

    /** Number of headers of that name. */
    size_t CountHeaders(const std::string& name) const;

    /** The body parsed as JSON; null when it is empty or not JSON. */
    Json::Value GetJsonBody() const;
  };

  struct TestAnswer
  {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string> > headers;  // extra answer headers

    static TestAnswer FromJson(const Json::Value& body, int status = 200);
    static TestAnswer FromText(int status, const std::string& body,
                               const std::string& contentType = "text/plain");

    /** A 302 to location. */
    static TestAnswer Redirect(const std::string& location);
  };

  typedef std::function<TestAnswer(const RecordedRequest&)> TestHandler;

  struct TestServerOptions
  {
    std::string certificateFile;   // not empty: https://, with this PEM certificate
    std::string keyFile;           // and its key
    std::string clientCaFile;      // not empty: a client certificate issued by this CA is required
    bool keepAlive = false;        // keep connections open between requests (for 1 s when idle)
  };

  class TestWebService
  {
  public:
    static const char* const TOKEN_VALIDATION_PATH;     // "/tokens/validate"
    static const char* const TOKEN_CREATION_BASE_PATH;  // "/tokens/"
    static const char* const USER_PROFILE_PATH;         // "/user/get-profile"
    static const char* const TOKEN_DECODER_PATH;        // "/tokens/decode"
    static const char* const SETTINGS_ROLES_PATH;       // "/settings/roles"

    /** Binds 127.0.0.1:0 and starts serving; throws std::runtime_error on failure. */
    TestWebService();
    explicit TestWebService(const TestServerOptions& options);
    ~TestWebService();

    TestWebService(const TestWebService&) = delete;
    TestWebService& operator=(const TestWebService&) = delete;

    /** Releases requests held by SetNeverAnswer and stops listening. Idempotent. The port
     *  stays taken (a connection to it is refused) until destruction or ReleasePort(), so
     *  that no server of another test gets it while the plug-in may still call this URL. */
    void Stop();

    /** After Stop(): lets another server listen on the port (the service coming back
     *  where the plug-in expects it). */
    void ReleasePort();

    int GetPort() const { return port_; }

    /** "http://127.0.0.1:<port>", or "https://..." (no trailing "/"). */
    std::string GetRootUrl() const;

    /** GetRootUrl() + path. */
    std::string GetUrl(const std::string& path) const;

    std::string GetTokenValidationUrl() const { return GetUrl(TOKEN_VALIDATION_PATH); }
    std::string GetTokenCreationBaseUrl() const { return GetUrl(TOKEN_CREATION_BASE_PATH); }
    std::string GetUserProfileUrl() const { return GetUrl(USER_PROFILE_PATH); }
    std::string GetTokenDecoderUrl() const { return GetUrl(TOKEN_DECODER_PATH); }
    std::string GetSettingsRolesUrl() const { return GetUrl(SETTINGS_ROLES_PATH); }

    // ---- programming the answers (a later call for the same method and path replaces the earlier one)

    /** path is matched exactly, or as a prefix when it ends with "*". Exact matches win. */
    void SetHandler(const std::string& method, const std::string& path, TestHandler handler);
    void SetAnswer(const std::string& method, const std::string& path, const TestAnswer& answer);
    void SetJsonAnswer(const std::string& method, const std::string& path,
                       const Json::Value& body, int status = 200);
    void SetTextAnswer(const std::string& method, const std::string& path,
                       int status, const std::string& body);

    /** The request is held unanswered until Stop(). */
    void SetNeverAnswer(const std::string& method, const std::string& path);

    void ClearHandlers();

    // ---- canned answers for the six exchanges of the authorization web service

    /** Every validation answers {"granted": granted, "validity": validity}; validity < 0 omits it. */
    void AnswerTokenValidation(bool granted, int64_t validity = -1);

    /** Validation grants, for the validity given, exactly the token values added here;
     *  every other request (anonymous included) is answered {"granted": false}. */
    void AddGrantedToken(const std::string& tokenValue, int64_t validity = 60);

    /** The profile route answers the profile registered for the request's "token-value";
     *  an unknown value is answered 401. */
    void AddUserProfile(const std::string& tokenValue,
                        const std::string& name,
                        const std::set<std::string>& permissions,
                        const std::set<std::string>& authorizedLabels,
                        int64_t validity = 60);

    /** PUT "/tokens/<tokenType>" answers {"token": token, "url": url}. */
    void AnswerTokenCreation(const std::string& tokenType, const std::string& token, const std::string& url);

    /** Every decoding answers the members that are non-empty among these. */
    void AnswerTokenDecoding(const std::string& redirectUrl, const std::string& errorCode,
                             const std::string& tokenType);

    /** GET answers the current roles; PUT replaces them with the body and answers
     *  {"status": "ok"} plus the new document under "roles". */
    void ServeSettingsRoles(const Json::Value& roles);

    /** The current roles (as last PUT). */
    Json::Value GetSettingsRoles() const;

    static Json::Value MakeProfileAnswer(const std::string& name,
                                         const std::set<std::string>& permissions,
                                         const std::set<std::string>& authorizedLabels,
                                         int64_t validity);

    // ---- what was received

    std::vector<RecordedRequest> GetRequests() const;
    std::vector<RecordedRequest> GetRequests(const std::string& path) const;
    size_t CountRequests() const;
    size_t CountRequests(const std::string& path) const;

    /** Distinct client addresses and ports among the requests received. */
    size_t CountConnections() const;

    /** Throws std::runtime_error when nothing was received. */
    RecordedRequest GetLastRequest() const;

    /** Also forgets the connections counted. */
    void ClearRequests();

  private:
    struct Server;

    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_;
    bool isHttps_;
    std::unique_ptr<HeldPort> held_;   // after Stop()

    mutable std::mutex mutex_;
    std::condition_variable stopCondition_;
    bool stopping_;
    std::map<std::pair<std::string, std::string>, TestHandler> handlers_;
    std::vector<RecordedRequest> requests_;
    std::set<std::pair<std::string, int> > connections_;
    std::map<std::string, Json::Value> profiles_;
    std::map<std::string, int64_t> grantedTokens_;
    Json::Value roles_;

    TestAnswer Dispatch(const RecordedRequest& request);
    TestHandler FindHandler(const std::string& method, const std::string& path) const;
  };
}
