/*
 * Turns a JWKS document into a list of cjose keys and picks from it the candidates for a token.
 * Each key kept is labelled with a family string, and Find() derives the same label from the
 * token's algorithm, so the two mappings have to agree letter for letter. The set owns the cjose
 * keys, while Find() hands out bare pointers into it.
 */
#include "KeySet.h"

#include "CompactJws.h"

#include "../../Framework/Toolbox.h"

namespace VantiroPlugins
{
  namespace
  {
    // A shared_ptr runs its deleter on a null pointer too, so this is also reached when an import
    // fails.
    struct ReleaseKey
    {
      void operator()(cjose_jwk_t* jwk) const
      {
        cjose_jwk_release(jwk);
      }
    };


    // The members of an RSA or EC key that cjose decodes from base64url ("d" is refused before)
    bool HasWellFormedNumbers(const Json::Value& member)
    {
      static const char* const NUMBERS[] = { "n", "e", "p", "q", "dp", "dq", "qi", "x", "y" };

      for (const char* name : NUMBERS)
      {
        if (member.isMember(name))
        {
          const Json::Value& value = member[name];
          const char* begin = nullptr;
          const char* end = nullptr;
          // getString() gives both ends of the text, so a value with an embedded NUL is examined
          // in full.
          if (!value.getString(&begin, &end) ||
              !CompactJws::IsBase64Url(begin, end - begin))
          {
            return false;
          }
        }
      }

      return true;
    }


    // An empty result makes Import() drop the key. A new curve needs the same string here and in
    // GetFamilyOfAlgorithm(), or Find() never matches it.
    std::string GetFamilyOfKey(const cjose_jwk_t* jwk)
    {
      cjose_err error;
      switch (cjose_jwk_get_kty(jwk, &error))
      {
        case CJOSE_JWK_KTY_RSA:
          return "RSA";

        case CJOSE_JWK_KTY_EC:
          switch (cjose_jwk_EC_get_curve(jwk, &error))
          {
            case CJOSE_JWK_EC_P_256:
              return "EC-P-256";
            case CJOSE_JWK_EC_P_384:
              return "EC-P-384";
            case CJOSE_JWK_EC_P_521:
              return "EC-P-521";
            default:
              return "";
          }

        default:
          return "";
      }
    }
  }


  std::string KeySet::GetFamilyOfAlgorithm(const std::string& alg)
  {
    if (alg == "RS256" || alg == "RS384" || alg == "RS512" ||
        alg == "PS256" || alg == "PS384" || alg == "PS512")
    {
      return "RSA";
    }
    else if (alg == "ES256")
    {
      return "EC-P-256";
    }
    else if (alg == "ES384")
    {
      return "EC-P-384";
    }
    else if (alg == "ES512")
    {
      return "EC-P-521";
    }
    else
    {
      return "";
    }
  }


  bool KeySet::Import(KeySet& target, const Json::Value& jwks)
  {
    // Cleared before the document is looked at, so a refused document leaves an empty set and not
    // the earlier keys.
    target.keys_.clear();

    const Json::Value& keys = jwks["keys"];
    if (!keys.isArray())
    {
      return false;
    }

    for (const Json::Value& member : keys)
    {
      // Counts the keys kept, not the members read: 10 "oct" members followed by 64 usable RSA
      // keys still give 64 keys.
      if (target.keys_.size() == MAXIMUM_KEYS)
      {
        break;
      }

      // The type test on "kty" comes before asString(), which throws on an array or object. A
      // missing "use" is accepted; one that is given has to be the string "sig".
      if (!member.isObject() ||
          !member["kty"].isString() ||
          (member["kty"].asString() != "RSA" && member["kty"].asString() != "EC") ||
          (member.isMember("use") && member["use"] != Json::Value("sig")) ||
          member.isMember("d") ||   // a private key has no business in a published set
          !HasWellFormedNumbers(member))
      {
        continue;
      }

      std::string json;
      Vantiro::Toolbox::WriteFastJson(json, member);

      cjose_err error;
      std::shared_ptr<cjose_jwk_t> jwk(cjose_jwk_import(json.c_str(), json.size(), &error), ReleaseKey());
      if (jwk.get() == nullptr)
      {
        continue;
      }

      Key key;
      // A "kid" or "alg" that is not a string counts as missing.
      key.kid = (member["kid"].isString() ? member["kid"].asString() : "");
      key.alg = (member["alg"].isString() ? member["alg"].asString() : "");
      key.family = GetFamilyOfKey(jwk.get());
      key.jwk = jwk;

      if (!key.family.empty())
      {
        target.keys_.push_back(std::move(key));
      }
    }

    return true;
  }


  bool KeySet::HasKeyId(const std::string& kid) const
  {
    for (const Key& key : keys_)
    {
      if (key.kid == kid)
      {
        return true;
      }
    }

    return false;
  }


  void KeySet::Find(std::vector<const cjose_jwk_t*>& result, const std::string& alg, const std::string& kid) const
  {
    result.clear();

    const std::string family = GetFamilyOfAlgorithm(alg);
    if (family.empty())
    {
      return;
    }

    for (const Key& key : keys_)
    {
      // A key without "alg" serves its whole family, while one marked "PS256" is passed over for
      // "RS256" although both are "RSA". A token's non-empty kid never matches a key without one.
      if (key.family == family &&
          (key.alg.empty() || key.alg == alg) &&
          (kid.empty() || key.kid == kid))
      {
        result.push_back(key.jwk.get());
      }
    }
  }
}
