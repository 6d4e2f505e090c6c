/**
 * The host configuration that tests hand to the plug-in: "AuthenticationEnabled"
 * false (the plug-in refuses to start next to the host's own authentication)
 * and the section "Authorization". Pure functions.
 *
 *   plugin.Start(HostConfiguration(section));
 *   plugin.Start(MakeConfiguration(service.GetRootUrl(), extra));
 */
#pragma once

#include "Tests/Support/JsonText.h"

#include <json/value.h>

#include <string>

namespace VantiroTests
{
  /** base with the members of extra added or replaced. */
  inline Json::Value WithMembers(const Json::Value& base, const Json::Value& extra)
  {
    Json::Value result = base.isNull() ? Json::Value(Json::objectValue) : base;
    for (const std::string& member : extra.getMemberNames())
    {
      result[member] = extra[member];
    }
    return result;
  }

  /** The whole host configuration around the section "Authorization". */
  inline Json::Value HostConfigurationValue(const Json::Value& section)
  {
    Json::Value configuration;
    configuration["AuthenticationEnabled"] = false;
    configuration["Authorization"] = section;
    return configuration;
  }

  /** The same, as text. */
  inline std::string HostConfiguration(const Json::Value& section)
  {
    return WriteJson(HostConfigurationValue(section));
  }

  /** The same, with the members of the section given as JSON text (for example "\"A\": 1"). */
  inline std::string HostConfigurationWithMembers(const std::string& sectionMembers)
  {
    return HostConfiguration(ParseJson("{" + sectionMembers + "}"));
  }

  /** The section that sends every web-service exchange below rootUrl and reads the header token
   *  "token", with the members of extra on top. */
  inline Json::Value ServiceSection(const std::string& rootUrl, const Json::Value& extra = Json::objectValue)
  {
    Json::Value section;
    section["WebServiceRootUrl"] = rootUrl;
    section["TokenHttpHeaders"] = Strings({ "token" });
    return WithMembers(section, extra);
  }

  inline std::string MakeConfiguration(const std::string& rootUrl, const Json::Value& extra = Json::objectValue)
  {
    return HostConfiguration(ServiceSection(rootUrl, extra));
  }
}
