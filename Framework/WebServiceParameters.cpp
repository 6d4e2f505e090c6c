#include "WebServiceParameters.h"

#include "Toolbox.h"
#include "VantiroException.h"

namespace Vantiro
{
  WebServiceParameters::WebServiceParameters() :
    pkcs11Enabled_(false),
    timeout_(0)
  {
    SetUrl("http://127.0.0.1:8042/");
  }


  void WebServiceParameters::SetUrl(const std::string& url)
  {
    if (url.empty())
    {
      throw VantiroException(ErrorCode_BadFileFormat, "Empty URL", true);
    }

    if (!Toolbox::StartsWith(url, "http://") &&
        !Toolbox::StartsWith(url, "https://"))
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
}
