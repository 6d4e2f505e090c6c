// The settings routes "/auth/settings/roles" and "/auth/settings/permissions",
// called through the stand-in host against a real test web service.

#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestConfiguration.h"
#include "Tests/Support/TestWebService.h"

#include <gtest/gtest.h>

#include <string>

using HostStandIn::RestAnswer;
using VantiroTests::ParseJson;

namespace
{
  // Compared as parsed JSON throughout, so the line breaks and the indentation in this text do not
  // matter.
  const char* const ROLES = R"({"roles": {"admin": {"permissions": ["all"], "authorized-labels": ["*"]},
                                          "doctor": {"permissions": ["view"], "authorized-labels": ["cardio"]}},
                               "available-labels": ["cardio", "neuro"]})";

  class SettingsRoutesTest : public PluginTest
  {
  protected:
    VantiroTests::TestWebService service_;

    // "extra" holds further members for the plug-in's section; by default it is an empty object
    // and the configuration is the one made from the root URL.
    void Start(const Json::Value& extra = Json::objectValue)
    {
      StartPlugin(VantiroTests::MakeConfiguration(service_.GetRootUrl(), extra));
    }

    // A missing route is reported here with its URI, and the caller's checks on status and body
    // then fail after it. EXPECT is used because a function that returns a value cannot contain an
    // ASSERT.
    RestAnswer Call(VantiroPluginHttpMethod method, const std::string& uri, const std::string& body = "")
    {
      RestAnswer answer = Host().CallRoute(method, uri, body);
      EXPECT_TRUE(answer.routeFound) << uri;
      return answer;
    }
  };
}


TEST_F(SettingsRoutesTest, ReadsTheRolesAsTheWebServiceKeepsThem)
{
  Start();
  service_.ServeSettingsRoles(ParseJson(ROLES));

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/settings/roles");

  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("application/json", answer.mimeType);
  EXPECT_EQ(ParseJson(ROLES), ParseJson(answer.body));
  EXPECT_EQ("GET", service_.GetLastRequest().method);
  EXPECT_EQ("/settings/roles", service_.GetLastRequest().path);
}


// The test service answers {"status": "ok", "roles": ...} with the body it was sent, so the empty
// object "{}" must come back as {"status": "ok", "roles": {}}.
TEST_F(SettingsRoutesTest, ReplacesTheRolesAndAnswersTheWebServicesAnswerUnchanged)
{
  Start();
  service_.ServeSettingsRoles(ParseJson(ROLES));

  const RestAnswer empty = Call(VantiroPluginHttpMethod_Put, "/auth/settings/roles", "{}");
  EXPECT_EQ(0, empty.result);
  EXPECT_EQ("PUT", service_.GetLastRequest().method);
  EXPECT_EQ(ParseJson("{}"), service_.GetLastRequest().GetJsonBody());
  EXPECT_EQ(ParseJson(R"({"status": "ok", "roles": {}})"), ParseJson(empty.body));

  const RestAnswer full = Call(VantiroPluginHttpMethod_Put, "/auth/settings/roles", ROLES);
  EXPECT_EQ(0, full.result);
  // Reads what the service now holds, which proves that the roles were stored there and not merely
  // echoed in the answer.
  EXPECT_EQ(ParseJson(ROLES), service_.GetSettingsRoles());
  EXPECT_EQ(ParseJson(ROLES), ParseJson(full.body)["roles"]);
}


TEST_F(SettingsRoutesTest, WrongMethodsAreAnswered405)
{
  Start();

  // A wrong method is a regular answer of the route: the result stays 0 and the status and the
  // list of allowed methods carry the refusal.
  const RestAnswer roles = Call(VantiroPluginHttpMethod_Delete, "/auth/settings/roles");
  EXPECT_EQ(0, roles.result);
  EXPECT_EQ(405, roles.status);
  EXPECT_EQ("GET,PUT", roles.allowedMethods);

  const RestAnswer permissions = Call(VantiroPluginHttpMethod_Put, "/auth/settings/permissions", "[]");
  EXPECT_EQ(0, permissions.result);
  EXPECT_EQ(405, permissions.status);
  EXPECT_EQ("GET", permissions.allowedMethods);

  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(SettingsRoutesTest, ABodyThatIsNotJsonIsRefusedBeforeTheWebService)
{
  Start();

  // The name inside the braces has no quotes, so the text looks like an object but does not parse
  // as JSON.
  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/settings/roles", "{roles}");

  EXPECT_EQ(15, answer.result);
  EXPECT_TRUE(answer.hasErrorDetails);
  EXPECT_EQ("A JSON payload was expected", answer.errorDetails);
  EXPECT_FALSE(answer.answered);
  EXPECT_EQ(0u, service_.CountRequests());
}


TEST_F(SettingsRoutesTest, AFailedReplacementIsAnInternalError)
{
  Start();
  // Takes the place of the roles exchange for PUT. The route does not hand the 500 on: it ends
  // with an error of its own and sends no answer.
  service_.SetTextAnswer("PUT", "/settings/roles", 500, "");

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Put, "/auth/settings/roles", ROLES);

  EXPECT_EQ(-1, answer.result);
  EXPECT_EQ("Could not update roles in the auth-service", answer.errorDetails);
  EXPECT_FALSE(answer.answered);
}


TEST_F(SettingsRoutesTest, AnUnreachableWebServiceGivesNullAndOneWarning)
{
  Start();
  // Stopped after the start-up, so the plug-in has a configured URL at which nobody answers any
  // more.
  service_.Stop();

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/settings/roles");

  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(200, answer.status);
  // Unlike a failed replacement, a failed reading is still a 200, with null as the body; the
  // warning is what tells it from success. The two spaces inside the message are part of the
  // expected text.
  EXPECT_EQ(Json::Value(Json::nullValue), ParseJson(answer.body));
  EXPECT_EQ(1u, Host().CountLogs("Could not retrieve roles from the auth-service.  The auth-service might not "
                                 "provide this feature or is not configured correctly."));
}


// The fixture is not used, because its root URL would also supply the settings URL. Here the
// profile URL is the only one given. The service is declared before the plug-in and so outlives
// it.
TEST(SettingsRolesConfiguration, WithoutASettingsUrlBothMethodsAreBadRequests)
{
  VantiroTests::TestWebService service;
  PluginTestHost plugin;

  Json::Value section;
  section["WebServiceUserProfileUrl"] = service.GetUserProfileUrl();
  ASSERT_EQ(0, plugin.Start(VantiroTests::HostConfiguration(section)));

  const RestAnswer get = plugin.GetHost().CallRoute(VantiroPluginHttpMethod_Get, "/auth/settings/roles");
  EXPECT_EQ(8, get.result);
  EXPECT_EQ("Can not get settings-roles if the 'WebServiceSettingsRolesUrl' is not configured", get.errorDetails);

  const RestAnswer put = plugin.GetHost().CallRoute(VantiroPluginHttpMethod_Put, "/auth/settings/roles", "{}");
  EXPECT_EQ(8, put.result);
  EXPECT_EQ("Can not update settings-roles if the 'WebServiceSettingsRolesUrl' is not configured", put.errorDetails);

  EXPECT_EQ(0u, service.CountRequests());
}


// The names are expected in alphabetical order, each once, however many rows of the table use
// them. A new permission in the default table has to be inserted here at its place.
TEST_F(SettingsRoutesTest, TheDefaultTableKnowsThirteenPermissions)
{
  Start();

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/settings/permissions");

  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(ParseJson(R"(["admin-permissions", "all", "anonymize", "delete", "download", "edit-labels", "modify",
                          "q-r-remote-modalities", "send", "settings", "share", "upload", "view"])"),
            ParseJson(answer.body));
}


// The first row gives no name, "view|all" gives two, and "zeta||all|" gives "zeta" and a second
// "all" besides two empty pieces. With "alpha" and without the repeat and the empty pieces, four
// names remain, sorted.
TEST_F(SettingsRoutesTest, ListsEveryNonEmptyNameOfTheConfiguredTableInOrder)
{
  Start(ParseJson(R"({"Permissions": [ ["get", "^/a$", ""],
                                       ["get", "^/b$", "view|all"],
                                       ["put", "^/c$", "zeta||all|"],
                                       ["delete", "^/d$", "alpha"] ]})"));

  const RestAnswer answer = Call(VantiroPluginHttpMethod_Get, "/auth/settings/permissions");

  EXPECT_EQ(0, answer.result);
  EXPECT_EQ(ParseJson(R"(["all", "alpha", "view", "zeta"])"), ParseJson(answer.body));
}
