/*
 * Sends GET and POST requests to an identity provider and accepts only a JSON object as the
 * answer. Get() and Post() each build a client of their own from the shared transport settings,
 * then pass it to Exchange(), which fits the timeout to the request's remaining time, sends, and
 * parses. Failures come back as false with a short text: Exchange() words those of the transfer,
 * its callers those of preparing the request. The document is meaningful only when the result is
 * true.
 */
#include "ProviderDocuments.h"

#include "../Request/RequestDeadline.h"

#include "../../Framework/HttpClient.h"
#include "../../Framework/VantiroException.h"

#include <json/reader.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace VantiroPlugins
{
  namespace
  {
    // Gives the lifetime in seconds, or 0 when the header is missing, forbids caching or has no
    // readable number. "Public, Max-Age=3600" gives 3600.
    unsigned int ReadMaxAge(const Vantiro::HttpClient::HttpHeaders& headers)
    {
      Vantiro::HttpClient::HttpHeaders::const_iterator found = headers.find("cache-control");
      if (found == headers.end())
      {
        return 0;
      }

      std::string value = found->second;
      for (char& c : value)
      {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }

      // These win over any "max-age" in the same header.
      if (value.find("no-store") != std::string::npos ||
          value.find("no-cache") != std::string::npos)
      {
        return 0;
      }

      const size_t position = value.find("max-age=");
      if (position == std::string::npos)
      {
        return 0;
      }

      // 8 is the length of "max-age=". If nothing follows it, this points at the terminating NUL,
      // which is not a digit.
      const char* digits = value.c_str() + position + 8;
      // strtoul() would also take blanks and a sign, and turn "-1" into a huge number that the cap
      // below makes a full day.
      if (!isdigit(static_cast<unsigned char>(*digits)))
      {
        return 0;
      }

      const unsigned long seconds = strtoul(digits, nullptr, 10);
      // Capped at 86400 seconds, one day, so 604800 becomes 86400. A number too big for strtoul()
      // saturates and is capped likewise.
      return static_cast<unsigned int>(seconds > 86400 ? 86400 : seconds);
    }


    bool Exchange(Json::Value& document, unsigned int* maxAge, std::string& failure,
                  Vantiro::HttpClient& client)
    {
      // A client timeout of 0 stands for the default, so Reserve() is always asked for a definite
      // duration.
      const std::chrono::milliseconds timeout = std::chrono::seconds(client.GetTimeout() > 0 ? client.GetTimeout() :
                                                                     Vantiro::HttpClient::DEFAULT_TIMEOUT);
      std::chrono::milliseconds allowed;
      if (!RequestDeadline::Reserve(allowed, timeout))
      {
        failure = "the request's time ran out";
        return false;
      }

      // An allowance of 0 leaves the client's own timeout in force.
      if (allowed.count() > 0)
      {
        client.SetTimeoutMilliseconds(allowed.count());
      }

      std::string body;
      Vantiro::HttpClient::HttpHeaders headers;

      try
      {
        if (!client.Apply(body, headers))
        {
          failure = "HTTP status " + std::to_string(static_cast<int>(client.GetLastStatus()));
          return false;
        }
      }
      catch (const Vantiro::VantiroException&)
      {
        switch (client.GetLastTransferFailure())
        {
          case Vantiro::HttpClient::TransferFailure_Timeout:
            failure = "no answer in time";
            break;

          case Vantiro::HttpClient::TransferFailure_AnswerTooLarge:
            failure = "an answer larger than allowed";
            break;

          case Vantiro::HttpClient::TransferFailure_Redirection:
            failure = "a redirection that is not followed";
            break;

          default:
            failure = "no answer";
            break;
        }
        return false;
      }

      if (!ProviderDocuments::ParseObject(document, body.data(), body.size()))
      {
        failure = "an answer that is not a JSON object";
        return false;
      }

      // Post() passes null, as the lifetime of its answer is not used.
      if (maxAge != nullptr)
      {
        *maxAge = ReadMaxAge(headers);
      }

      return true;
    }
  }


  ProviderDocuments::ProviderDocuments(const std::string& caBundle, uint32_t timeoutSeconds, uint64_t maximumSize)
  {
    transport_.SetCaBundleFile(caBundle);
    transport_.SetTimeout(timeoutSeconds);
    transport_.SetMaximumAnswerSize(maximumSize);
  }


  bool ProviderDocuments::Get(Json::Value& document, unsigned int& maxAge, std::string& failure,
                              const std::string& url) const
  {
    // Set first, so that a failure cannot leave the caller with an old lifetime.
    maxAge = 0;

    try
    {
      Vantiro::HttpClient client(transport_, "");
      client.SetUrl(url);
      client.SetMethod(Vantiro::HttpMethod_Get);
      client.AddHeader("Accept", "application/json");
      return Exchange(document, &maxAge, failure, client);
    }
    catch (const Vantiro::VantiroException&)
    {
      failure = "a request that cannot be sent";
      return false;
    }
  }


  bool ProviderDocuments::Post(Json::Value& document, std::string& failure, const std::string& url,
                               const std::string& form, const std::string& username,
                               const std::string& password) const
  {
    try
    {
      Vantiro::HttpClient client(transport_, "");
      client.SetUrl(url);
      client.SetMethod(Vantiro::HttpMethod_Post);
      client.AddHeader("Accept", "application/json");
      client.AddHeader("Content-Type", "application/x-www-form-urlencoded");
      client.AddHeader("Expect", "");
      // Both parts are form-encoded before they are joined for basic authentication. A ':' in the
      // username becomes "%3A" and cannot be mistaken for the separator.
      client.SetCredentials(EncodeFormValue(username), EncodeFormValue(password));
      client.AssignBody(form);
      return Exchange(document, nullptr, failure, client);
    }
    catch (const Vantiro::VantiroException&)
    {
      failure = "a request that cannot be sent";
      return false;
    }
  }


  bool ProviderDocuments::ParseObject(Json::Value& target, const char* data, size_t size)
  {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Has to follow strictMode(), which writes a stack limit of its own.
    builder.settings_["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());

    std::string errors;
    // An empty body may come with a null pointer; the parser then gets a valid empty range and
    // fails normally.
    const char* begin = (size == 0 ? "" : data);
    try
    {
      // The target may have been written even when this is false, for example by an answer that is
      // an array.
      return (reader->parse(begin, begin + size, &target, &errors) &&
              target.isObject());
    }
    catch (const Json::Exception&)
    {
      return false;   // deeper than the stack limit: jsoncpp throws rather than fail
    }
  }


  std::string ProviderDocuments::EncodeFormValue(const std::string& text)
  {
    static const char HEX[] = "0123456789ABCDEF";

    std::string encoded;
    encoded.reserve(text.size());

    for (char c : text)
    {
      // Through unsigned char the value is 0 to 255, as isalnum() requires and as the index into
      // HEX needs: byte 0xE9 gives 14 and 9, hence "%E9". A space becomes "%20", not '+'.
      const unsigned char byte = static_cast<unsigned char>(c);
      if (isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~')
      {
        encoded.push_back(c);
      }
      else
      {
        encoded.push_back('%');
        encoded.push_back(HEX[byte >> 4]);
        encoded.push_back(HEX[byte & 15]);
      }
    }

    return encoded;
  }
}
