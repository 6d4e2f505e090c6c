/**
 * The signature keys of one provider, imported by cjose from the members of
 * its JWKS document: RSA and EC keys whose "use", when given, is "sig".
 * Symmetric ("oct") keys are never imported, so no token can be checked
 * against a shared secret. Find() gives the keys that may check a token of
 * an algorithm and a key identifier.
 *
 * Immutable after construction: any number of threads may use one object.
 */
#pragma once

#include <cjose/jwk.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class KeySet
  {
  public:
    /** Keys read from one document at most. */
    static const size_t MAXIMUM_KEYS = 64;

  private:
    struct Key
    {
      std::string kid;
      std::string alg;      // "" when the key names none
      std::string family;   // "RSA", "EC-P-256", "EC-P-384", "EC-P-521"
      std::shared_ptr<cjose_jwk_t> jwk;
    };

    std::vector<Key> keys_;

  public:
    KeySet() = default;

    /** The keys of a JWKS document; those that cjose cannot import are left out. False when
     *  the document has no array "keys". */
    static bool Import(KeySet& target, const Json::Value& jwks);

    size_t GetSize() const { return keys_.size(); }

    /** Whether a key has this identifier. */
    bool HasKeyId(const std::string& kid) const;

    /** The keys whose type fits alg (and whose own "alg", when given, is alg), with identifier
     *  kid when kid is not empty. Valid while this set lives. */
    void Find(std::vector<const cjose_jwk_t*>& result, const std::string& alg, const std::string& kid) const;

    /** "RSA" for RS* and PS*, "EC-P-256" for ES256 and so on; "" for anything else. */
    static std::string GetFamilyOfAlgorithm(const std::string& alg);
  };
}
