#include "WebServiceParameters.h"

#include "Toolbox.h"
#include "VantiroException.h"

#include <algorithm>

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


namespace Vantiro
{
  namespace
  {
    bool IsLoopbackHost(std::string host)
    {
      Toolbox::ToLowerCase(host);
      if (host == "localhost" ||
          host == "[::1]" ||
          host == "[0:0:0:0:0:0:0:1]")
      {
        return true;
      }

      // 127.0.0.0/8 in dotted decimal: four numbers of at most three digits
      if (host.compare(0, 4, "127.") != 0)
      {
        return false;
      }

      unsigned int parts = 2;  // "127" and the number being read
      unsigned int digits = 0;
      for (size_t i = 4; i < host.size(); i++)
      {
        if (host[i] == '.')
        {
          if (digits == 0)
          {
            return false;
          }
          parts++;
          digits = 0;
        }
        else if (host[i] >= '0' && host[i] <= '9' && digits < 3)
        {
          digits++;
        }
        else
        {
          return false;
        }
      }

      return (parts == 4 && digits > 0);
    }
  }


  bool WebServiceParameters::IsCleartextToAnotherMachine(const std::string& url)
  {
    std::string scheme = url.substr(0, 7);
    Toolbox::ToLowerCase(scheme);
    if (scheme != "http://")
    {
      return false;
    }

    const size_t start = 7;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);

    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
    {
      authority = authority.substr(at + 1);
    }

    std::string host;
    if (!authority.empty() && authority[0] == '[')
    {
      const size_t closing = authority.find(']');
      host = (closing == std::string::npos ? authority : authority.substr(0, closing + 1));
    }
    else
    {
      host = authority.substr(0, authority.find(':'));
    }

    return !IsLoopbackHost(host);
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
