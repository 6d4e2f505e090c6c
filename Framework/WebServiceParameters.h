/**
 * The description of a remote web service: its base URL (always stored with
 * a trailing "/"), basic-authentication credentials, an optional client
 * certificate, the certificate authorities trusted for https://, extra HTTP
 * headers, free user properties, a timeout and the largest answer accepted.
 *
 * A plain value: each thread builds and uses its own record.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vantiro
{
  class WebServiceParameters
  {
  public:
    typedef std::map<std::string, std::string> Dictionary;

    /** Bytes of the largest answer body accepted by default (16 MiB). */
    static constexpr uint64_t DEFAULT_MAXIMUM_ANSWER_SIZE = 16 * 1024 * 1024;

  private:
    std::string url_;
    std::string username_;
    std::string password_;
    std::string certificateFile_;
    std::string certificateKeyFile_;
    std::string certificateKeyPassword_;
    std::string caBundleFile_;
    bool pkcs11Enabled_;
    Dictionary headers_;
    Dictionary userProperties_;
    uint32_t timeout_;
    uint64_t maximumAnswerSize_;

  public:
    /** The URL addresses the local machine until SetUrl is called. */
    WebServiceParameters();

    /** "" raises BadFileFormat "Empty URL"; a scheme other than http:// or https://
     *  raises BadFileFormat "Bad URL: " + url. A missing trailing "/" is added. */
    void SetUrl(const std::string& url);
    const std::string& GetUrl() const { return url_; }

    /** An empty username with a non-empty password raises BadFileFormat. */
    void SetCredentials(const std::string& username, const std::string& password);
    void ClearCredentials();
    const std::string& GetUsername() const { return username_; }
    const std::string& GetPassword() const { return password_; }

    void SetClientCertificate(const std::string& certificateFile,
                              const std::string& certificateKeyFile,
                              const std::string& certificateKeyPassword);
    void ClearClientCertificate();
    const std::string& GetCertificateFile() const { return certificateFile_; }
    const std::string& GetCertificateKeyFile() const { return certificateKeyFile_; }
    const std::string& GetCertificateKeyPassword() const { return certificateKeyPassword_; }

    /** A PEM file of the certificate authorities trusted instead of the system's
     *  store; empty: the system's store. */
    void SetCaBundleFile(const std::string& path) { caBundleFile_ = path; }
    const std::string& GetCaBundleFile() const { return caBundleFile_; }

    void SetPkcs11Enabled(bool enabled) { pkcs11Enabled_ = enabled; }
    bool IsPkcs11Enabled() const { return pkcs11Enabled_; }

    /** Replaces any header of the same name. */
    void AddHttpHeader(const std::string& name, const std::string& value);
    void ClearHttpHeaders() { headers_.clear(); }
    const Dictionary& GetHttpHeaders() const { return headers_; }

    void SetUserProperty(const std::string& key, const std::string& value);
    const Dictionary& GetUserProperties() const { return userProperties_; }

    /** Seconds; 0 keeps the client's own default. */
    void SetTimeout(uint32_t seconds) { timeout_ = seconds; }
    uint32_t GetTimeout() const { return timeout_; }

    /** Bytes; a longer answer body is a failed exchange. 0: no limit. */
    void SetMaximumAnswerSize(uint64_t bytes) { maximumAnswerSize_ = bytes; }
    uint64_t GetMaximumAnswerSize() const { return maximumAnswerSize_; }

    /** The URL as it may appear in log lines and error details: user information
     *  ("user:password@") before the host is masked as "***". */
    static std::string RedactUrl(const std::string& url);
  };
}
