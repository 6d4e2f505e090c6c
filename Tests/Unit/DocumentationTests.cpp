// The documents against the code: every option that start-up knows has its row
// in docs/configuration.md, and every schema of docs/schemas/ is linked, those
// of the exchanges by docs/web-service-protocol.md, the decision log's by
// docs/configuration.md.

#include "Plugin/Startup/ConfigurationWarnings.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using VantiroPlugins::ConfigurationWarnings;

namespace
{
  std::string ReadDocument(const std::string& relativePath)
  {
    std::ifstream file(VANTIRO_SOURCE_DIR "/" + relativePath);
    EXPECT_TRUE(file.good()) << relativePath;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }


  /** The first cells of the table rows, such as "WebServiceTimeout" in | "WebServiceTimeout" | ... */
  std::set<std::string> GetTableRowNames(const std::string& document)
  {
    const boost::regex row("^\\| \"([^\"]+)\" \\|");
    std::set<std::string> names;
    std::istringstream lines(document);
    std::string line;
    while (std::getline(lines, line))
    {
      boost::smatch what;
      if (boost::regex_search(line, what, row))
      {
        names.insert(what[1]);
      }
    }
    return names;
  }
}


TEST(DocumentationTest, EveryKnownOptionHasItsRowInTheConfigurationDocument)
{
  const std::set<std::string> rows = GetTableRowNames(ReadDocument("docs/configuration.md"));

  for (const std::string& option : ConfigurationWarnings::GetKnownOptions())
  {
    EXPECT_EQ(1u, rows.count(option))
      << "docs/configuration.md has no table row | \"" << option << "\" | ... for this option of the section";
  }

  for (const std::string& entry : ConfigurationWarnings::GetKnownStandardConfigurations())
  {
    EXPECT_EQ(1u, rows.count(entry)) << "docs/configuration.md has no row for the standard configuration " << entry;
  }

  EXPECT_EQ(1u, rows.count("AuthenticationEnabled"));
  EXPECT_EQ(1u, rows.count("Root"));
}


TEST(DocumentationTest, TheDocumentsLinkEverySchema)
{
  // The exchanges' schemas from the protocol document, the decision log's from the configuration
  std::set<std::string> linked;
  const struct
  {
    const char* document;
    const char* link;
  } documents[] = {
    { "docs/web-service-protocol.md", "\\(schemas/([a-z-]+\\.(?:request|answer)\\.schema\\.json)\\)" },
    { "docs/configuration.md", "\\(schemas/(decision-log\\.line\\.schema\\.json)\\)" },
  };
  for (const auto& d : documents)
  {
    const std::string text = ReadDocument(d.document);
    const boost::regex link(d.link);
    for (boost::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it)
    {
      linked.insert((*it)[1]);
    }
  }

  std::set<std::string> present;
  DIR* directory = opendir(VANTIRO_SOURCE_DIR "/docs/schemas");
  ASSERT_NE(nullptr, directory);
  while (const dirent* entry = readdir(directory))
  {
    const std::string name = entry->d_name;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, ".schema.json") == 0)
    {
      present.insert(name);
    }
  }
  closedir(directory);

  // Six exchanges, each with a request and an answer, less the bodiless GET; a decision-log line
  EXPECT_EQ(12u, present.size());
  EXPECT_EQ(present, linked);
}
