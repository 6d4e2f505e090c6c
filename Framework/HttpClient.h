/**
 * A synchronous HTTP client over libcurl's easy interface. One client is
 * built per request, configured, applied and destroyed; it is never shared
 * between threads. Its libcurl handle comes from the idle handles of the
 * calling thread and goes back to them, options reset, with its connections
 * left open: consecutive requests of one thread to one server reuse one
 * connection (keep-alive), whatever client sends them. The process-wide
 * defaults (proxy, timeout) are guarded by one mutex and only read when a
 * client is built. Answer header names are given in lower case.
 *
 * The client speaks HTTP and, when libcurl has TLS, HTTPS with the peer's
 * certificate and host name verified (against the system's CA store, or a CA
 * bundle given instead). Without TLS in libcurl, a URL beginning with
 * "https://" is refused before anything is sent. The client follows the
 * redirections itself (301, 302, 303, 307, 308), at most MAXIMUM_REDIRECTIONS,
 * all within the one timeout: only to the same origin (scheme, host and port)
 * or from http:// to https:// on the same host and https's default port, so
 * that the headers, the body and the credentials never reach another server;
 * a redirection elsewhere fails the request (NetworkProtocol, naming the
 * location without its user information, query or fragment). An answer body
 * larger than the maximum answer size aborts the transfer as it arrives.
 * Signals are off, so a timeout never raises a signal in the calling thread.
 *
 * GlobalInitialize() performs libcurl's process-wide initialisation; call it
 * once at start-up, before any thread may build a client (it is idempotent
 * and thread-safe; a client built before it initialises the library itself).
 */
#pragma once

#include "Enumerations.h"
#include "WebServiceParameters.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Vantiro
{
  class HttpClient
  {
  public:
    typedef std::map<std::string, std::string> HttpHeaders;

    /** Seconds used when the timeout is 0 or less. */
    static constexpr long DEFAULT_TIMEOUT = 60;

    /** Redirections followed by one request at most. */
    static constexpr long MAXIMUM_REDIRECTIONS = 5;

    /** Why the last request failed without an answer that could be used. */
    enum TransferFailure
    {
      TransferFailure_None,            // it did not fail in the transfer (or failed before sending)
      TransferFailure_NoAnswer,        // refused, unreachable, connection lost, TLS handshake
      TransferFailure_Timeout,         // no whole answer within the timeout
      TransferFailure_Redirection,     // a redirection to another origin, or too many of them
      TransferFailure_AnswerTooLarge   // the answer body went beyond the maximum answer size
    };

  private:
    class PImpl;

    std::shared_ptr<PImpl> pimpl_;
    std::string url_;
    std::string username_;
    std::string password_;
    HttpMethod method_;
    HttpStatus lastStatus_;
    TransferFailure lastFailure_;
    std::string body_;
    int64_t timeout_;
    int64_t timeoutMilliseconds_;
    uint64_t maximumAnswerSize_;
    std::string proxy_;
    std::string caBundleFile_;
    std::string clientCertificateFile_;
    std::string clientCertificateKeyFile_;
    std::string clientCertificateKeyPassword_;
    bool pkcs11Enabled_;

    struct Transfer;

    void Setup();

    int64_t GetEffectiveTimeoutMilliseconds() const;

    // The steps of one request, in this order
    void ConfigureConnection(Transfer& transfer);
    void ConfigureClientCertificate();
    void ConfigureTls();
    void ConfigureCredentialsAndProxy();
    void ConfigureMethod();
    void ConfigureBody();
    void SetTransferTimeout(int64_t milliseconds);
    bool FindRedirection(std::string& location, long status);
    void FollowRedirection(Transfer& transfer, const std::string& location, long status);
    long Perform(Transfer& transfer);
    [[noreturn]] void ThrowTransferFailure(int code, const Transfer& transfer);
    bool ReadStatus(long status, Transfer& transfer, std::string* answerBody);

    bool ApplyInternal(std::string* answerBody, HttpHeaders* answerHeaders);

  public:
    HttpClient();

    /** URL = the record's URL joined with uri; credentials only when both user name and password are set. */
    HttpClient(const WebServiceParameters& service, const std::string& uri);

    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void SetUrl(const std::string& url) { url_ = url; }
    const std::string& GetUrl() const { return url_; }

    void SetMethod(HttpMethod method) { method_ = method; }

    /** Copies the text. */
    void AssignBody(const std::string& body);

    void ClearBody();

    /** Seconds, for both the connection and the whole transfer; 0 or less means 60. */
    void SetTimeout(int64_t seconds) { timeout_ = seconds; }
    int64_t GetTimeout() const { return timeout_; }

    /** Milliseconds for both the connection and the whole transfer of this client;
     *  when greater than 0 it replaces the timeout in seconds (0 gives that back). */
    void SetTimeoutMilliseconds(int64_t milliseconds) { timeoutMilliseconds_ = milliseconds; }

    /** Bytes; a longer answer body fails the request with NetworkProtocol. 0: no limit. */
    void SetMaximumAnswerSize(uint64_t bytes) { maximumAnswerSize_ = bytes; }
    uint64_t GetMaximumAnswerSize() const { return maximumAnswerSize_; }

    /** A PEM file of the certificate authorities trusted for https://, instead of
     *  the system's store; empty: the system's store. */
    void SetCaBundleFile(const std::string& path) { caBundleFile_ = path; }

    /** HTTP basic authentication; sent only when both are non-empty. */
    void SetCredentials(const std::string& username, const std::string& password);

    void SetProxy(const std::string& proxy) { proxy_ = proxy; }

    /** Appends "name: value". An empty name, or a name or value holding a carriage
     *  return or a line feed, raises ParameterOutOfRange. */
    void AddHeader(const std::string& name, const std::string& value);
    void ClearHeaders();

    void SetClientCertificate(const std::string& certificateFile,
                              const std::string& certificateKeyFile,
                              const std::string& certificateKeyPassword);

    void SetPkcs11Enabled(bool enabled) { pkcs11Enabled_ = enabled; }

    /** Status of the last exchange that got an answer, also when the answer was too large or was a
     *  redirection that is not followed; HttpStatus_None before. */
    HttpStatus GetLastStatus() const { return lastStatus_; }

    /** Why the last request failed in its transfer; TransferFailure_None when it did not. */
    TransferFailure GetLastTransferFailure() const { return lastFailure_; }

    /** Performs the request. Transport failures raise NetworkProtocol ("libCURL error: ...");
     *  an HTTP status outside 2xx is logged and gives false. */
    bool Apply(std::string& answerBody);
    bool Apply(std::string& answerBody, HttpHeaders& answerHeaders);

    /** Performs the request; requires a 2xx status and a JSON answer, else raises ThrowException(status). */
    void ApplyAndThrowException(Json::Value& answer);
    void ApplyAndThrowException(std::string& answerBody);

    /** 400 BadRequest, 401/403 BadCredentials, 404 UnknownResource, anything else NetworkProtocol. */
    [[noreturn]] static void ThrowException(HttpStatus status);

    /** Whether a request to url follows a redirection to location (both absolute): to the same
     *  origin (scheme, host and port), or from http:// to https:// on the same host and https's
     *  default port. */
    static bool MayFollowRedirection(const std::string& url, const std::string& location);

    /** Whether the linked libcurl speaks TLS, hence https://. */
    static bool IsTlsSupported();

    static void GlobalInitialize();
    static void GlobalFinalize();

    static void SetDefaultProxy(const std::string& proxy);
    static void SetDefaultTimeout(int64_t seconds);
  };
}
