/**
 * Small helpers shared by the tests of the plug-in's REST routes: JSON
 * parsing and writing, and the host configuration that points every
 * web-service URL at one test web service. Pure functions.
 */
#pragma once

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace RouteTests
{
  /** Throws std::invalid_argument when text is not JSON. */
  inline Json::Value ParseJson(const std::string& text)
  {
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr))
    {
      throw std::invalid_argument("not JSON: " + text);
    }
    return value;
  }

  inline std::string WriteJson(const Json::Value& value)
  {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
  }

  /** The host configuration: "AuthenticationEnabled" false, and a section "Authorization" with
   *  "WebServiceRootUrl" rootUrl, the header token "token", and the members of extra on top. */
  inline std::string MakeConfiguration(const std::string& rootUrl, const Json::Value& extra = Json::objectValue)
  {
    Json::Value configuration;
    configuration["AuthenticationEnabled"] = false;

    Json::Value& section = configuration["Authorization"];
    section["WebServiceRootUrl"] = rootUrl;
    section["TokenHttpHeaders"].append("token");

    for (const std::string& member : extra.getMemberNames())
    {
      section[member] = extra[member];
    }

    return WriteJson(configuration);
  }
}
