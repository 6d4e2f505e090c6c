// docs/openapi.yaml against the real library in the stand-in host: with the
// sample configuration (Samples/config/devhost.json) and every optional route
// on ("Metrics", "Redis"), the routes that the plug-in registers are the
// document's paths, and the methods that each route answers are the
// document's operations of that path (a route says which it answers in its
// 405 to any other).

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/RedisTestServer.h"
#include "Tests/Support/TemporaryDirectory.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <json/reader.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using HostStandIn::RestAnswer;
using VantiroTests::RedisTestServer;
using VantiroTests::TemporaryDirectory;
using VantiroTests::TestWebService;

namespace
{
  const std::vector<std::pair<VantiroPluginHttpMethod, std::string> > METHODS = {
    { VantiroPluginHttpMethod_Get, "GET" },
    { VantiroPluginHttpMethod_Post, "POST" },
    { VantiroPluginHttpMethod_Put, "PUT" },
    { VantiroPluginHttpMethod_Delete, "DELETE" }
  };


  /**
   * Path -> upper-case methods, from the document's "paths" as it is written
   * (two spaces before a path, four before a method), which the linter keeps
   * a valid OpenAPI document.
   */
  std::map<std::string, std::set<std::string> > ReadDocumentedOperations(const std::string& yaml)
  {
    static const std::regex PATH("^  (/[^ ]*):$");
    static const std::regex METHOD("^    (get|put|post|delete|patch|head|options):$");

    std::map<std::string, std::set<std::string> > operations;
    std::istringstream lines(yaml);
    std::string line;
    bool inPaths = false;
    std::string path;
    while (std::getline(lines, line))
    {
      std::smatch match;
      if (!line.empty() && line[0] != ' ')
      {
        inPaths = (line == "paths:");
      }
      else if (inPaths && std::regex_match(line, match, PATH))
      {
        path = match[1];
        operations[path];
      }
      else if (inPaths && !path.empty() && std::regex_match(line, match, METHOD))
      {
        std::string method = match[1];
        for (char& c : method)
        {
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        operations[path].insert(method);
      }
    }
    return operations;
  }


  /** A route's expression or a document's path with each parameter written "{}". */
  std::string Shape(const std::string& route)
  {
    static const std::regex PARAMETER(R"(\([^)]*\)|\{[^}]*\})");
    return std::regex_replace(route, PARAMETER, "{}");
  }


  class OpenApiRoutesTest : public PluginTest
  {
  protected:
    TestWebService service_;
    RedisTestServer redis_;

    void StartWithTheSampleConfiguration()
    {
      // The file's comments are left out, or the writer would write them back into the text
      const std::string text = TemporaryDirectory::ReadFile(std::string(VANTIRO_SOURCE_DIR) + "/Samples/config/devhost.json");
      Json::CharReaderBuilder builder;
      builder["collectComments"] = false;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value configuration;
      std::string errors;
      ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &configuration, &errors)) << errors;

      Json::Value& section = configuration["Authorization"];
      section["WebServiceRootUrl"] = service_.GetRootUrl();
      section["Metrics"]["Enabled"] = true;
      section["Redis"]["Url"] = redis_.GetUrl();
      section["Redis"]["Secret"] = "the-site-secret-0123456789";
      section["Redis"]["TimeoutMs"] = 1000;

      const int32_t result = plugin_.Start(VantiroTests::WriteJson(configuration));
      errors.clear();
      for (const std::string& line : Host().GetLogMessages(VantiroTests::LEVEL_ERROR))
      {
        errors += line + "\n";
      }
      ASSERT_EQ(0, result) << errors;
    }
  };
}


TEST_F(OpenApiRoutesTest, TheDocumentDescribesEveryRegisteredRouteAndTheMethodsItAnswers)
{
  const std::map<std::string, std::set<std::string> > documented =
    ReadDocumentedOperations(TemporaryDirectory::ReadFile(std::string(VANTIRO_SOURCE_DIR) + "/docs/openapi.yaml"));
  ASSERT_FALSE(documented.empty());

  ASSERT_NO_FATAL_FAILURE(StartWithTheSampleConfiguration());

  std::set<std::string> registered;
  for (const std::string& route : Host().GetRestRoutes())
  {
    registered.insert(Shape(route));
  }

  std::map<std::string, std::string> documentedByShape;   // shape -> the document's path
  for (const auto& operation : documented)
  {
    documentedByShape[Shape(operation.first)] = operation.first;
  }

  std::set<std::string> documentedShapes;
  for (const auto& shape : documentedByShape)
  {
    documentedShapes.insert(shape.first);
  }
  EXPECT_EQ(registered, documentedShapes) << "registered routes (left) and paths of docs/openapi.yaml (right)";

  for (const auto& operation : documented)
  {
    const std::string& path = operation.first;
    const std::set<std::string>& methods = operation.second;
    ASSERT_FALSE(methods.empty()) << path;

    // Each parameter replaced by a plain segment
    const std::string uri = std::regex_replace(path, std::regex(R"(\{[^}]*\})"), "sample");

    std::string expectedAllowed;
    for (const auto& method : METHODS)
    {
      if (methods.count(method.second) != 0)
      {
        expectedAllowed += (expectedAllowed.empty() ? "" : ",") + method.second;
      }
    }

    for (const auto& method : METHODS)
    {
      if (methods.count(method.second) == 0)
      {
        const RestAnswer answer = Host().CallRoute(method.first, uri);
        if (!answer.routeFound)
        {
          ADD_FAILURE() << path << " is documented, but no registered route takes " << uri;
          break;
        }
        EXPECT_EQ(405, answer.status) << method.second << " " << uri << " is answered but not documented";
        EXPECT_EQ(expectedAllowed, answer.allowedMethods) << path;
        break;   // the 405 lists every method that the route answers
      }
    }
  }
}
