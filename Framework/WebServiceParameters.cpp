/*
 * Fills and checks the record that describes a remote web service. The setters that check their
 * input do so before storing it, so a refused value leaves the previous one in place. Errors about
 * the URL are logged as they are thrown, while the other refusals carry only a code. RedactUrl()
 * works on the text it is given and touches no record.
 */
#include "WebServiceParameters.h"

#include "InputChecks.h"
#include "VantiroException.h"

namespace Vantiro
{
  WebServiceParameters::WebServiceParameters() :
    pkcs11Enabled_(false),
    timeout_(0),
    maximumAnswerSize_(DEFAULT_MAXIMUM_ANSWER_SIZE)
  {
    SetUrl("http://127.0.0.1:8042/");
  }


  void WebServiceParameters::SetUrl(const std::string& url)
  {
    if (url.empty())
    {
      throw VantiroException(ErrorCode_BadFileFormat, "Empty URL", true);
    }

    if (!InputChecks::IsHttpUrl(url))
    {
      throw VantiroException(ErrorCode_BadFileFormat, "Bad URL: " + url, true);
    }

    if (url[url.size() - 1] == '/')
    {
      url_ = url;
    }
    else
    {
      url_ = url + "/";
    }
  }


  void WebServiceParameters::SetCredentials(const std::string& username, const std::string& password)
  {
    // Two empty strings are accepted and have the effect of ClearCredentials(); a username with an
    // empty password is accepted too.
    if (username.empty() && !password.empty())
    {
      throw VantiroException(ErrorCode_BadFileFormat);
    }

    username_ = username;
    password_ = password;
  }


  void WebServiceParameters::ClearCredentials()
  {
    username_.clear();
    password_.clear();
  }


  void WebServiceParameters::SetClientCertificate(const std::string& certificateFile,
                                                  const std::string& certificateKeyFile,
                                                  const std::string& certificateKeyPassword)
  {
    // Only the certificate file is required; an empty key file or key password is stored as given.
    if (certificateFile.empty())
    {
      throw VantiroException(ErrorCode_ParameterOutOfRange);
    }

    certificateFile_ = certificateFile;
    certificateKeyFile_ = certificateKeyFile;
    certificateKeyPassword_ = certificateKeyPassword;
  }


  void WebServiceParameters::ClearClientCertificate()
  {
    certificateFile_.clear();
    certificateKeyFile_.clear();
    certificateKeyPassword_.clear();
  }


  void WebServiceParameters::AddHttpHeader(const std::string& name, const std::string& value)
  {
    headers_[name] = value;
  }


  void WebServiceParameters::SetUserProperty(const std::string& key, const std::string& value)
  {
    userProperties_[key] = value;
  }


  std::string WebServiceParameters::RedactUrl(const std::string& url)
  {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
    {
      return url;
    }

    const size_t authority = scheme + 3;
    const size_t end = url.find_first_of("/?#", authority);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority)
    {
      return url;
    }

    return url.substr(0, authority) + "***" + url.substr(at);
  }
}
