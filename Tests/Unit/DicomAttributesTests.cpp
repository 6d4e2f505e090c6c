/*
 * Checks that two ways of writing attributes as JSON agree: one encodes values into a JSON object
 * and runs the writer over it, the other appends text straight to a string. The same attributes
 * and text go through both helpers and the results are compared, first one keyword at a time, then
 * with the whole table at once.
 */
#include "Plugin/Routes/DicomAttributes.h"
#include "PluginWrapper/HostRestApi.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

using VantiroPlugins::DicomAttributes;

namespace
{
  /** The text that the JSON writer makes of the attributes encoded as values. */
  std::string ThroughValues(const std::vector<const DicomAttributes::Attribute*>& attributes, const std::string& text)
  {
    Json::Value item(Json::objectValue);
    for (const DicomAttributes::Attribute* attribute : attributes)
    {
      DicomAttributes::Encode(item, *attribute, text);
    }
    std::string written;
    VantiroPlugins::WriteFastJson(written, item);
    return written;
  }

  std::string AsText(const std::vector<const DicomAttributes::Attribute*>& attributes, const std::string& text)
  {
    std::string written = "{";
    for (const DicomAttributes::Attribute* attribute : attributes)
    {
      // The opening brace alone has size 1, so the comma goes in front of each member but the
      // first.
      if (written.size() > 1)
      {
        written += ',';
      }
      DicomAttributes::AppendJson(written, *attribute, text);
    }
    return written + "}";
  }
}


TEST(DicomAttributesTest, TextIsWhatTheWriterMakesOfTheValues)
{
  // The explicit length 10 (3 + 1 + 6) keeps the embedded null byte; a plain literal would end at
  // "nul".
  const std::string texts[] = {
    "", "CT", "CT\\MR", "\\", "Doe^Jane\\", "\\Doe^John", "12", " 12 ", "  ", "-7", "1.5e3", "0.1",
    "abc", "12abc", "99999999999999999999", "1e400", "quote\" and tab\t", std::string("nul\0inside", 10),
    "\x01\x1f", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "</script>"
  };
  const char* const keywords[] = {
    "PatientName", "NumberOfStudyRelatedSeries", "Rows", "StudyDate", "ModalitiesInStudy", "StudyInstanceUID",
    "StudyDescription"
  };

  std::vector<const DicomAttributes::Attribute*> all;
  for (const DicomAttributes::Attribute& attribute : DicomAttributes::GetAll())
  {
    all.push_back(&attribute);
  }

  for (const std::string& text : texts)
  {
    for (const char* keyword : keywords)
    {
      const std::vector<const DicomAttributes::Attribute*> one = { DicomAttributes::Find(keyword) };
      // Stops here on an unknown keyword, as both helpers dereference the pointer.
      ASSERT_NE(nullptr, one[0]) << keyword;
      EXPECT_EQ(ThroughValues(one, text), AsText(one, text)) << keyword << ": " << text;
    }

    // Every attribute in the order of the table: the order in which the writer sorts the members
    EXPECT_EQ(ThroughValues(all, text), AsText(all, text)) << text;
  }
}
