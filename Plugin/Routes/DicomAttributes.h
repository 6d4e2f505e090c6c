/**
 * The DICOM attributes that the label-filtered search matches and answers:
 * keyword, tag, value representation, level, and whether the search answers
 * it by default at its level. These are the host's main DICOM tags of the
 * four levels plus the counts and modalities that the search computes, so a
 * table of them is all the dictionary the search needs. Encode() writes one
 * attribute in the DICOM JSON model, AppendJson() the same as text. A constant table; any thread.
 */
#pragma once

#include "../Request/AccessLevel.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace VantiroPlugins
{
  class DicomAttributes
  {
  public:
    struct Attribute
    {
      const char* keyword;
      const char* tag;       // eight upper-case hexadecimal digits
      const char* vr;
      AccessLevel level;
      bool computed;         // counted or gathered from the children, not a tag of the resource
      bool returnedByDefault;
    };

    /** Every attribute, in the order of their tags. */
    static const std::vector<Attribute>& GetAll();

    /** By keyword (exact case) or by tag (eight hexadecimal digits, any case); null when unknown. */
    static const Attribute* Find(const std::string& keywordOrTag);

    /** Whether text is written as a tag: eight hexadecimal digits. */
    static bool IsTagNumber(const std::string& text);

    /** target[tag] = {"vr": ..., "Value": [...]} with the values of text ("\\"-separated);
     *  without "Value" when text is empty. Numbers for IS, DS and US, person names as
     *  {"Alphabetic": ...}, strings otherwise. */
    static void Encode(Json::Value& target, const Attribute& attribute, const std::string& text);

    /** Appends the member "tag":{...} that Encode() gives, in the compact text that the plug-in's
     *  JSON writer makes of it, without a separator: a search writes its pages this way. */
    static void AppendJson(std::string& target, const Attribute& attribute, const std::string& text);
  };
}
