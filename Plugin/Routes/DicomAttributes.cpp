/*
 * Keeps a constant table of attributes and turns backslash-separated text into DICOM JSON, either
 * as a Json::Value tree or directly as text. Both encoders split the text with SplitValues, choose
 * the name, number or string form from the attribute's vr, and convert numbers with ToNumber. They
 * promise the same result, so a change to one needs the same change in the other. The table is
 * filled during static initialization and only read afterwards, so lookups need no lock.
 */
#include "DicomAttributes.h"

#include <json/writer.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

namespace VantiroPlugins
{
  namespace
  {
    // Rows follow the order of Attribute's members, and the tags ascend because GetAll() promises
    // that order. Find() does not rely on the order, but it returns pointers into this vector, so
    // the vector must stay constant.
    const std::vector<DicomAttributes::Attribute> ATTRIBUTES = {
      { "SpecificCharacterSet", "00080005", "CS", AccessLevel_Instance, false, false },
      { "SOPClassUID", "00080016", "UI", AccessLevel_Instance, false, true },
      { "SOPInstanceUID", "00080018", "UI", AccessLevel_Instance, false, true },
      { "StudyDate", "00080020", "DA", AccessLevel_Study, false, true },
      { "SeriesDate", "00080021", "DA", AccessLevel_Series, false, false },
      { "AcquisitionDate", "00080022", "DA", AccessLevel_Instance, false, false },
      { "StudyTime", "00080030", "TM", AccessLevel_Study, false, true },
      { "SeriesTime", "00080031", "TM", AccessLevel_Series, false, false },
      { "AccessionNumber", "00080050", "SH", AccessLevel_Study, false, true },
      { "Modality", "00080060", "CS", AccessLevel_Series, false, true },
      { "ModalitiesInStudy", "00080061", "CS", AccessLevel_Study, true, true },
      { "Manufacturer", "00080070", "LO", AccessLevel_Series, false, false },
      { "InstitutionName", "00080080", "LO", AccessLevel_Study, false, false },
      { "ReferringPhysicianName", "00080090", "PN", AccessLevel_Study, false, true },
      { "StationName", "00081010", "SH", AccessLevel_Series, false, false },
      { "StudyDescription", "00081030", "LO", AccessLevel_Study, false, true },
      { "SeriesDescription", "0008103E", "LO", AccessLevel_Series, false, true },
      { "PatientName", "00100010", "PN", AccessLevel_Patient, false, true },
      { "PatientID", "00100020", "LO", AccessLevel_Patient, false, true },
      { "PatientBirthDate", "00100030", "DA", AccessLevel_Patient, false, true },
      { "PatientSex", "00100040", "CS", AccessLevel_Patient, false, true },
      { "BodyPartExamined", "00180015", "CS", AccessLevel_Series, false, false },
      { "StudyInstanceUID", "0020000D", "UI", AccessLevel_Study, false, true },
      { "SeriesInstanceUID", "0020000E", "UI", AccessLevel_Series, false, true },
      { "StudyID", "00200010", "SH", AccessLevel_Study, false, true },
      { "SeriesNumber", "00200011", "IS", AccessLevel_Series, false, true },
      { "InstanceNumber", "00200013", "IS", AccessLevel_Instance, false, true },
      { "NumberOfStudyRelatedSeries", "00201206", "IS", AccessLevel_Study, true, true },
      { "NumberOfStudyRelatedInstances", "00201208", "IS", AccessLevel_Study, true, true },
      { "NumberOfSeriesRelatedInstances", "00201209", "IS", AccessLevel_Series, true, true },
      { "NumberOfFrames", "00280008", "IS", AccessLevel_Instance, false, true },
      { "Rows", "00280010", "US", AccessLevel_Instance, false, true },
      { "Columns", "00280011", "US", AccessLevel_Instance, false, true },
      { "RequestedProcedureDescription", "00321060", "LO", AccessLevel_Study, false, false },
      { "PerformedProcedureStepStartDate", "00400244", "DA", AccessLevel_Series, false, true },
      { "PerformedProcedureStepStartTime", "00400245", "TM", AccessLevel_Series, false, true }
    };


    // Empty pieces are kept, so each value keeps its position: "CT\MR" gives two values, and a
    // separator at the end adds an empty last one. Empty text would give one empty value, which is
    // why both encoders test for it before calling.
    std::vector<std::string> SplitValues(const std::string& text)
    {
      std::vector<std::string> values;
      size_t start = 0;
      for (;;)
      {
        const size_t separator = text.find('\\', start);
        values.push_back(text.substr(start, separator == std::string::npos ? std::string::npos : separator - start));
        if (separator == std::string::npos)
        {
          return values;
        }
        // After a trailing separator, start equals the text's size; find() then reports nothing
        // and substr() yields the empty last value instead of throwing.
        start = separator + 1;
      }
    }


    // Strips spaces only, not tabs or zero bytes. Once a first non-space exists, a last one does
    // too, so the length cannot underflow: for "  12 " the positions are 2 and 3, giving length 2.
    std::string Trim(const std::string& text)
    {
      const size_t first = text.find_first_not_of(' ');
      if (first == std::string::npos)
      {
        return std::string();
      }
      return text.substr(first, text.find_last_not_of(' ') - first + 1);
    }


    /** A number of an IS, DS or US value; null when the text is not one (the text is kept then). */
    Json::Value ToNumber(const std::string& text, bool integer)
    {
      const std::string trimmed = Trim(text);
      if (trimmed.empty())
      {
        // A blank value among several becomes null, so the numbers after it keep their positions.
        return Json::nullValue;
      }

      char* end = nullptr;
      if (integer)
      {
        const long long value = strtoll(trimmed.c_str(), &end, 10);
        // The number counts only if parsing reached the end of the text: "12" becomes 12, while
        // "12a" stops at the "a" and falls through to the string below.
        if (end != nullptr && *end == '\0')
        {
          return Json::Value(static_cast<Json::Int64>(value));
        }
      }
      else
      {
        const double value = strtod(trimmed.c_str(), &end);
        if (end != nullptr && *end == '\0')
        {
          return Json::Value(value);
        }
      }

      // Text that is not a number is answered as a trimmed string rather than dropped; only blank
      // text gives null.
      return Json::Value(trimmed);
    }

    void AppendQuoted(std::string& target, const std::string& text)
    {
      if (text.find('\0') == std::string::npos)
      {
        target += Json::valueToQuotedString(text.c_str());
      }
      else
      {
        // The quoting of a C string would stop at the first zero
        Json::StreamWriterBuilder builder;
        // Empty indentation keeps the writer's output on one line, matching the compact text
        // around it.
        builder["indentation"] = "";
        target += Json::writeString(builder, Json::Value(text));
      }
    }

    // Covers the kinds ToNumber() can return: integer, real, string for unparsed text, and null
    // for a blank value, which the default case writes.
    void AppendScalar(std::string& target, const Json::Value& value)
    {
      switch (value.type())
      {
        case Json::intValue:
          target += Json::valueToString(value.asLargestInt());
          break;
        case Json::realValue:
          target += Json::valueToString(value.asDouble());
          break;
        case Json::stringValue:
          AppendQuoted(target, value.asString());
          break;
        default:
          target += "null";
          break;
      }
    }
  }


  const std::vector<DicomAttributes::Attribute>& DicomAttributes::GetAll()
  {
    return ATTRIBUTES;
  }


  bool DicomAttributes::IsTagNumber(const std::string& text)
  {
    // The dotted-comma form does not pass: "0020,000D" has nine characters, so Find() would look
    // it up as a keyword.
    if (text.size() != 8)
    {
      return false;
    }

    for (char c : text)
    {
      // The cast matters because isxdigit() is undefined for negative values, which a plain char
      // can hold for bytes above 127.
      if (!isxdigit(static_cast<unsigned char>(c)))
      {
        return false;
      }
    }

    return true;
  }


  const DicomAttributes::Attribute* DicomAttributes::Find(const std::string& keywordOrTag)
  {
    // The form of the text decides which column is compared. No keyword in the table is eight
    // hexadecimal digits, so the two cannot be confused: "0008103e" finds SeriesDescription by
    // tag.
    const bool isTag = IsTagNumber(keywordOrTag);

    for (const Attribute& attribute : ATTRIBUTES)
    {
      if (isTag ? strcasecmp(attribute.tag, keywordOrTag.c_str()) == 0 : keywordOrTag == attribute.keyword)
      {
        return &attribute;
      }
    }

    return nullptr;
  }


  void DicomAttributes::Encode(Json::Value& target, const Attribute& attribute, const std::string& text)
  {
    // Built in place: a search writes some hundreds of these per page
    Json::Value& item = target[attribute.tag];
    // Replaces whatever target already held under this tag, so encoding an attribute twice leaves
    // only the last result.
    item = Json::Value(Json::objectValue);
    item["vr"] = attribute.vr;

    if (!text.empty())
    {
      const bool isName = (strcmp(attribute.vr, "PN") == 0);
      const bool isNumber = (strcmp(attribute.vr, "IS") == 0 || strcmp(attribute.vr, "US") == 0 ||
                             strcmp(attribute.vr, "DS") == 0);
      Json::Value& values = item["Value"];
      values = Json::Value(Json::arrayValue);

      // The loop owns the temporary vector until it ends, so its strings may be moved into the
      // JSON instead of copied.
      for (std::string& value : SplitValues(text))
      {
        if (isName)
        {
          Json::Value& name = values.append(Json::Value(Json::objectValue));
          // An empty name stays as an empty object, which holds its position among the values.
          if (!value.empty())
          {
            name["Alphabetic"] = std::move(value);
          }
        }
        else if (isNumber)
        {
          // Only DS is parsed as a decimal; IS and US are parsed as integers.
          values.append(ToNumber(value, strcmp(attribute.vr, "DS") != 0));
        }
        else
        {
          values.append(std::move(value));
        }
      }
    }
  }


  // Writes "Value" before "vr" because Json::Value orders members by name and an upper-case "V"
  // sorts first. Modality with the text "CT" gives "00080060":{"Value":["CT"],"vr":"CS"}. Tag and
  // vr are appended without escaping, which holds only while they come from the constant table.
  void DicomAttributes::AppendJson(std::string& target, const Attribute& attribute, const std::string& text)
  {
    target += '"';
    target += attribute.tag;
    target += "\":{";

    if (!text.empty())
    {
      const bool isName = (strcmp(attribute.vr, "PN") == 0);
      const bool isNumber = (strcmp(attribute.vr, "IS") == 0 || strcmp(attribute.vr, "US") == 0 ||
                             strcmp(attribute.vr, "DS") == 0);
      target += "\"Value\":[";

      bool first = true;
      for (const std::string& value : SplitValues(text))
      {
        if (!first)
        {
          target += ',';
        }
        first = false;

        if (isName)
        {
          if (value.empty())
          {
            target += "{}";
          }
          else
          {
            target += "{\"Alphabetic\":";
            AppendQuoted(target, value);
            target += '}';
          }
        }
        else if (isNumber)
        {
          AppendScalar(target, ToNumber(value, strcmp(attribute.vr, "DS") != 0));
        }
        else
        {
          AppendQuoted(target, value);
        }
      }
      // The comma can be written unconditionally, since the "vr" member follows in every case.
      target += "],";
    }

    target += "\"vr\":\"";
    target += attribute.vr;
    target += "\"}";
  }
}
