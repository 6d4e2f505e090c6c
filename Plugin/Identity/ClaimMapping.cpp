/*
 * Reduces a provider's claims to a user profile. MapClaims settles the name first and gives up
 * without one, then has ReadClaimValues gather the roles and the groups into sets, so that a
 * repeated value counts once, and looks each of them up in its table of the settings. A value
 * without a table entry grants nothing, except a group that carries the label prefix.
 */
#include "ClaimMapping.h"

#include "../../Framework/Toolbox.h"

#include <vector>

namespace VantiroPlugins
{
  namespace
  {
    void AddWords(std::set<std::string>& values, const std::string& text)
    {
      std::vector<std::string> words;
      Vantiro::Toolbox::TokenizeString(words, text, ' ');
      for (const std::string& word : words)
      {
        if (!word.empty())
        {
          values.insert(word);
        }
      }
    }
  }


  void ClaimMapping::ReadClaimValues(std::set<std::string>& values, const Json::Value& claims, const std::string& path)
  {
    values.clear();
    if (path.empty())
    {
      return;
    }

    std::vector<std::string> members;
    Vantiro::Toolbox::TokenizeString(members, path, '.');

    const Json::Value* value = &claims;
    for (const std::string& member : members)
    {
      // isObject() comes first because JsonCpp raises on isMember() for a text, number or array.
      // The path "a.b" goes from claims to its member "a", then to "b" in it; a missing step
      // leaves values empty. As every dot separates, a claim whose own name holds a dot cannot be
      // reached.
      if (!value->isObject() ||
          !value->isMember(member))
      {
        return;
      }
      value = &(*value)[member];
    }

    if (value->isString())
    {
      AddWords(values, value->asString());
    }
    else if (value->isArray())
    {
      // Unlike a single text, an item is not split at its spaces: "Site A" stays one value.
      for (const Json::Value& item : *value)
      {
        if (item.isString() &&
            !item.asString().empty())
        {
          values.insert(item.asString());
        }
      }
    }
  }


  bool ClaimMapping::MapClaims(IAuthorizationService::UserProfile& profile,
                               const Json::Value& claims,
                               const ProviderSettings& settings)
  {
    // Nothing of an earlier use of profile may remain, not even when the result is false.
    profile = IAuthorizationService::UserProfile();

    for (const std::string& claim : settings.nameClaims)
    {
      const Json::Value& name = claims[claim];
      if (name.isString() &&
          !name.asString().empty())
      {
        profile.name = name.asString();
        break;
      }
    }

    if (profile.name.empty())
    {
      return false;
    }

    std::set<std::string> roles;
    ReadClaimValues(roles, claims, settings.permissionsClaim);
    for (const std::string& role : roles)
    {
      std::map<std::string, std::set<std::string>>::const_iterator found = settings.rolePermissions.find(role);
      if (found != settings.rolePermissions.end())
      {
        profile.permissions.insert(found->second.begin(), found->second.end());
      }
    }

    std::set<std::string> groups;
    ReadClaimValues(groups, claims, settings.labelsClaim);
    for (const std::string& group : groups)
    {
      std::map<std::string, std::set<std::string>>::const_iterator found = settings.groupLabels.find(group);
      if (found != settings.groupLabels.end())
      {
        profile.authorizedLabels.insert(found->second.begin(), found->second.end());
      }

      // The size must exceed the prefix, so a group equal to it gives no empty label: with the
      // prefix "lbl-", "lbl-ct" gives "ct" and "lbl-" gives nothing.
      if (!settings.labelPrefix.empty() &&
          group.size() > settings.labelPrefix.size() &&
          group.compare(0, settings.labelPrefix.size(), settings.labelPrefix) == 0)
      {
        const std::string label = group.substr(settings.labelPrefix.size());
        if (label != "*")   // "every label" is given by the table only
        {
          profile.authorizedLabels.insert(label);
        }
      }
    }

    return true;
  }
}
