/*
 * Drives the dev host's dispatch by calling DevHostServer::Handle directly, so no socket or HTTP
 * parsing is involved. SetUp fills the sample store and builds the routes and the server over it;
 * Get then sends one GET and hands back status, headers, body and MIME type for the test to check.
 * Requests pass from the server to the REST API, the DICOMweb routes, the archive listing or a
 * static folder. The expected counts come from the sample store, so a change to that data changes
 * the numbers here, and a test that adds series affects only its own fixture.
 */
#include "Tests/HostStandIn/DevHostFixture.h"
#include "Tests/Support/JsonText.h"
#include "Tests/Support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace HostStandIn;
using VantiroTests::ParseJson;

namespace
{
  Json::Value Modality(const char* value)
  {
    Json::Value tags(Json::objectValue);
    tags["Modality"] = value;
    return tags;
  }

  /** A dev host without a plug-in over the sample store: the dispatch without HTTP. */
  class DevHostTest : public DevHostFixture
  {
  protected:
    // Runs before each test, so routes_ and server_ are set whenever a test body uses them. The
    // "Name" given here is what "/system" is expected to answer later.
    void SetUp() override
    {
      Json::Value system;
      system["Name"] = "test";
      MakeServer(system);
    }

    // An empty target stands for the path itself. Tests of percent-encoding pass both, because
    // Handle takes the decoded path and the text as it was sent as separate arguments.
    DevHostServer::Reply Get(const std::string& path, const Pairs& arguments = Pairs(),
                             const std::string& target = std::string())
    {
      return server_->Handle("GET", path, target.empty() ? path : target, Pairs(), arguments, "", "127.0.0.1");
    }
  };
}


TEST_F(DevHostTest, NormalisesTheDicomWebRoot)
{
  // A bare "dicom-web" gains a slash on both sides, while a root that is already "/" stays a
  // single slash instead of being doubled.
  EXPECT_EQ("/dicom-web/", routes_->GetDicomWebRoot());
  EXPECT_EQ("/", DevHostRoutes(host_.GetStore(), "/", Json::Value()).GetDicomWebRoot());
}


TEST_F(DevHostTest, MalformedRequestsAreAnswered400)
{
  // In the last row the path alone is well formed, so the 400 can only come from the target, whose
  // "%2" lacks its second digit. The second row is the reverse: "%0A" is valid encoding, but it
  // decodes to a line break.
  const struct { const char* path; const char* target; } cases[] = {
    { "studies", "studies" },                   // no leading "/"
    { "/studies/a\nb", "/studies/a%0Ab" },      // control character once decoded
    { "/studies/%zz", "/studies/%zz" },         // bad percent-encoding
    { "/studies/x", "/studies/x%2" },           // truncated percent-encoding
  };
  for (const auto& item : cases)
  {
    EXPECT_EQ(400, Get(item.path, Pairs(), item.target).status) << item.target;
  }
}


TEST_F(DevHostTest, OtherMethodsAreAnswered405)
{
  const DevHostServer::Reply reply = server_->Handle("PATCH", "/studies", "/studies", Pairs(), Pairs(), "", "");
  EXPECT_EQ(405, reply.status);
  // Stops the test here if the header is absent, since the next line reads the first element.
  ASSERT_EQ(1u, reply.headers.size());
  EXPECT_EQ("Allow", reply.headers[0].first);
}


TEST_F(DevHostTest, WithoutPluginTheRestApiAnswers)
{
  const DevHostServer::Reply reply = Get(std::string("/studies/") + Sample::STUDY_CARDIO);
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(Sample::STUDY_UID_CARDIO, ParseJson(reply.body)["MainDicomTags"]["StudyInstanceUID"].asString());

  EXPECT_EQ(404, Get("/studies/ffff").status);
  EXPECT_EQ("test", ParseJson(Get("/system").body)["Name"].asString());
}


TEST_F(DevHostTest, DicomWebStudySearch)
{
  // Arguments may name a tag by its keyword, as here, or by its eight hexadecimal digits, as in
  // the search for 0020000D below.
  DevHostServer::Reply reply = Get("/dicom-web/studies", { { "PatientID", Sample::PATIENT_ID_2 } });
  ASSERT_EQ(200, reply.status);
  EXPECT_EQ("application/dicom+json", reply.mimeType);
  Json::Value studies = ParseJson(reply.body);
  ASSERT_EQ(2u, studies.size());
  EXPECT_EQ(Sample::PATIENT_ID_2, studies[0]["00100020"]["Value"][0].asString());

  reply = Get("/dicom-web/studies", { { "0020000D", Sample::STUDY_UID_NEURO } });
  studies = ParseJson(reply.body);
  ASSERT_EQ(1u, studies.size());
  EXPECT_EQ(Sample::STUDY_UID_NEURO, studies[0]["0020000D"]["Value"][0].asString());
  EXPECT_EQ("UI", studies[0]["0020000D"]["vr"].asString());
  EXPECT_EQ(1, studies[0]["00201206"]["Value"][0].asInt());

  // A UID that matches nothing gives an empty list, unlike an unknown study in a path, which is a
  // 404.
  EXPECT_EQ(0u, ParseJson(Get("/dicom-web/studies", { { "StudyInstanceUID", "9.9" } }).body).size());

  // Without a study or a patient, every study of the store (other arguments are not matched)
  reply = Get("/dicom-web/studies");
  ASSERT_EQ(200, reply.status);
  EXPECT_EQ(4u, ParseJson(reply.body).size());
  EXPECT_EQ(4u, ParseJson(Get("/dicom-web/studies", { { "ModalitiesInStudy", "MR" } }).body).size());
}


TEST_F(DevHostTest, DicomWebStudySearchPages)
{
  // The unpaged answers serve as the reference: every page below has to be a slice of one of them,
  // in the same order.
  const Json::Value all = ParseJson(Get("/dicom-web/studies").body);
  const Json::Value ofPatient = ParseJson(Get("/dicom-web/studies", { { "PatientID", Sample::PATIENT_ID_2 } }).body);
  ASSERT_EQ(4u, all.size());
  ASSERT_EQ(2u, ofPatient.size());

  // An empty limit or offset means that the argument is not sent. first and count give the
  // expected slice: limit 2 with offset 1 is entries 1 and 2 of the four, limit 10 with offset 2
  // stops at the two that are left, and offset 4 is past the last entry, which gives an empty page
  // and still a 200.
  const struct { const char* limit; const char* offset; bool onePatient; Json::ArrayIndex first, count; } cases[] = {
    { "2", "", false, 0, 2 },
    { "2", "1", false, 1, 2 },
    { "", "3", false, 3, 1 },
    { "10", "2", false, 2, 2 },
    { "0", "0", false, 0, 4 },     // no limit
    { "1", "4", false, 4, 0 },
    { "", "1", true, 1, 1 },       // paged after the patient's studies are chosen
    { "1", "", true, 0, 1 },
  };
  for (const auto& item : cases)
  {
    Pairs arguments;
    if (item.onePatient)
    {
      arguments.push_back({ "PatientID", Sample::PATIENT_ID_2 });
    }
    for (const auto& argument : { std::make_pair("limit", item.limit), std::make_pair("offset", item.offset) })
    {
      if (*argument.second != 0)
      {
        arguments.push_back({ argument.first, argument.second });
      }
    }

    const DevHostServer::Reply reply = Get("/dicom-web/studies", arguments);
    ASSERT_EQ(200, reply.status);
    const Json::Value page = ParseJson(reply.body);
    const Json::Value& whole = item.onePatient ? ofPatient : all;
    // The count has to match before the entries are compared, as the loop below indexes the page
    // up to item.count.
    ASSERT_EQ(item.count, page.size()) << item.limit << "/" << item.offset;
    for (Json::ArrayIndex i = 0; i < item.count; i++)
    {
      EXPECT_EQ(whole[item.first + i], page[i]) << item.limit << "/" << item.offset;
    }
  }

  // No number, a negative one, a fraction, and a value beyond 32 bits: each is refused rather than
  // cut down or read as no limit.
  for (const char* bad : { "x", "-1", "1.5", "9999999999" })
  {
    EXPECT_EQ(400, Get("/dicom-web/studies", { { "limit", bad } }).status) << bad;
    EXPECT_EQ(400, Get("/dicom-web/studies", { { "offset", bad } }).status) << bad;
  }
}


TEST_F(DevHostTest, DicomWebStudySearchAnswersModalitiesAndCounts)
{
  DicomStore& store = host_.GetStore();
  // The cardio study starts with one series of two instances. Three more series and one more
  // instance make the 4 and 3 expected below. MR is added twice and before CT, yet the answer
  // lists each modality once, in sorted order.
  store.AddSeries("extra-series-mr", Sample::STUDY_CARDIO, "1.2.3.9.1", {}, Modality("MR"));
  store.AddSeries("extra-series-ct", Sample::STUDY_CARDIO, "1.2.3.9.2", {}, Modality("CT"));
  store.AddSeries("extra-series-mr2", Sample::STUDY_CARDIO, "1.2.3.9.3", {}, Modality("MR"));
  store.AddInstance("extra-instance", "extra-series-mr", "1.2.3.9.1.1");

  const Json::Value studies = ParseJson(Get("/dicom-web/studies", { { "0020000D", Sample::STUDY_UID_CARDIO } }).body);
  ASSERT_EQ(1u, studies.size());
  const Json::Value& study = studies[0];
  EXPECT_EQ("CS", study["00080061"]["vr"].asString());
  ASSERT_EQ(2u, study["00080061"]["Value"].size());
  EXPECT_EQ("CT", study["00080061"]["Value"][0].asString());
  EXPECT_EQ("MR", study["00080061"]["Value"][1].asString());
  EXPECT_EQ(4, study["00201206"]["Value"][0].asInt());
  EXPECT_EQ(3, study["00201208"]["Value"][0].asInt());
  // A person name is wrapped in an object with an "Alphabetic" member, while the description below
  // is a plain string.
  EXPECT_EQ("Doe^One", study["00100010"]["Value"][0]["Alphabetic"].asString());
  EXPECT_EQ("Cardio 1", study["00081030"]["Value"][0].asString());

  // A study whose series have no modality
  const Json::Value plain = ParseJson(Get("/dicom-web/studies", { { "0020000D", Sample::STUDY_UID_PLAIN } }).body);
  ASSERT_EQ(1u, plain.size());
  EXPECT_EQ("CS", plain[0]["00080061"]["vr"].asString());
  // An attribute without a value keeps its "vr" and leaves "Value" out, rather than holding an
  // empty list.
  EXPECT_FALSE(plain[0]["00080061"].isMember("Value"));
  EXPECT_EQ(1, plain[0]["00201208"]["Value"][0].asInt());
}


TEST_F(DevHostTest, DicomWebSeriesAndMetadata)
{
  const std::string study = std::string("/dicom-web/studies/") + Sample::STUDY_UID_CARDIO;

  Json::Value series = ParseJson(Get(study + "/series").body);
  ASSERT_EQ(1u, series.size());
  EXPECT_EQ(Sample::SERIES_UID_CARDIO, series[0]["0020000E"]["Value"][0].asString());
  EXPECT_EQ(2, series[0]["00201209"]["Value"][0].asInt());

  Json::Value metadata = ParseJson(Get(study + "/metadata").body);
  // Metadata has one entry per instance, so the two instances of the only series give 2 for the
  // study and again for the series below.
  ASSERT_EQ(2u, metadata.size());
  EXPECT_EQ(Sample::PATIENT_ID_1, metadata[0]["00100020"]["Value"][0].asString());
  EXPECT_EQ(Sample::STUDY_UID_CARDIO, metadata[0]["0020000D"]["Value"][0].asString());

  const std::string seriesPath = study + "/series/" + Sample::SERIES_UID_CARDIO;
  EXPECT_EQ(2u, ParseJson(Get(seriesPath + "/metadata").body).size());

  metadata = ParseJson(Get(seriesPath + "/instances/" + Sample::INSTANCE_UID_CARDIO_2 + "/metadata").body);
  ASSERT_EQ(1u, metadata.size());
  EXPECT_EQ(Sample::INSTANCE_UID_CARDIO_2, metadata[0]["00080018"]["Value"][0].asString());

  // A series or instance that belongs elsewhere is not found under this study.
  EXPECT_EQ(404, Get(study + "/series/" + Sample::SERIES_UID_NEURO + "/metadata").status);
  EXPECT_EQ(404, Get(seriesPath + "/instances/" + Sample::INSTANCE_UID_NEURO + "/metadata").status);
  EXPECT_EQ(404, Get("/dicom-web/studies/9.9/metadata").status);
  EXPECT_EQ(404, Get(study + "/thumbnail").status);
}


TEST_F(DevHostTest, InstanceFilesAndFramesAreServedAsAViewerAsksForThem)
{
  const DevHostServer::Reply file = Get(std::string("/instances/") + Sample::INSTANCE_CARDIO_1 + "/file");
  EXPECT_EQ(200, file.status);
  EXPECT_EQ("application/dicom", file.mimeType);
  ASSERT_EQ(DevHostRoutes::FILE_SIZE, file.body.size());
  // A DICOM file starts with a preamble of 128 bytes, followed by these four letters.
  EXPECT_EQ("DICM", file.body.substr(128, 4));
  EXPECT_EQ(404, Get("/instances/ffff0000/file").status);

  const std::string instance = std::string("/dicom-web/studies/") + Sample::STUDY_UID_CARDIO + "/series/" +
    Sample::SERIES_UID_CARDIO + "/instances/" + Sample::INSTANCE_UID_CARDIO_2;
  const DevHostServer::Reply frame = Get(instance + "/frames/1");
  EXPECT_EQ(200, frame.status);
  // Position 0 makes this a check of the prefix; the boundary text after it is left open.
  EXPECT_EQ(0u, frame.mimeType.find("multipart/related; type=\"application/octet-stream\"; boundary="));
  EXPECT_GT(frame.body.size(), DevHostRoutes::FILE_SIZE);
  // Frame numbers start at 1, and this instance answers only that one.
  EXPECT_EQ(404, Get(instance + "/frames/2").status);

  const std::string elsewhere = std::string("/dicom-web/studies/") + Sample::STUDY_UID_CARDIO + "/series/" +
    Sample::SERIES_UID_CARDIO + "/instances/" + Sample::INSTANCE_UID_NEURO;
  EXPECT_EQ(404, Get(elsewhere + "/frames/1").status);
}


TEST_F(DevHostTest, ArchiveListsTheInstancesOfEachResource)
{
  // The patient contributes two instances and the series two more, which makes the 4 expected in
  // total. The resources come back in the order they were asked for, each with its own level.
  const std::string resources = std::string(Sample::PATIENT_2) + "," + Sample::SERIES_CARDIO;
  const DevHostServer::Reply reply = Get("/tools/create-archive", { { "resources", resources } });
  ASSERT_EQ(200, reply.status);
  const Json::Value listing = ParseJson(reply.body);
  EXPECT_EQ(4, listing["InstancesCount"].asInt());
  ASSERT_EQ(2u, listing["Resources"].size());
  EXPECT_EQ("Patient", listing["Resources"][0]["Type"].asString());
  EXPECT_EQ(2u, listing["Resources"][0]["Instances"].size());
  EXPECT_EQ("Series", listing["Resources"][1]["Type"].asString());

  // An identifier that is not in the store is a 404, whereas leaving the argument out altogether
  // is a 400.
  EXPECT_EQ(404, Get("/tools/create-archive", { { "resources", "ffff" } }).status);
  EXPECT_EQ(400, Get("/tools/create-archive").status);
}


TEST_F(DevHostTest, DicomJsonOfNamesAndNumbers)
{
  // Four tags go in and three come out: the unknown name is dropped, the empty description stays
  // without a "Value", and the text "12" becomes the number 12.
  Json::Value tags;
  tags["PatientName"] = "Doe^Jane";
  tags["SeriesNumber"] = "12";
  tags["StudyDescription"] = "";
  tags["UnknownTag"] = "x";
  Json::Value target(Json::objectValue);
  DevHostRoutes::AddDicomJson(target, tags);
  EXPECT_EQ("Doe^Jane", target["00100010"]["Value"][0]["Alphabetic"].asString());
  EXPECT_EQ(12, target["00200011"]["Value"][0].asInt());
  EXPECT_FALSE(target["00081030"].isMember("Value"));
  EXPECT_EQ(3u, target.size());
}


TEST_F(DevHostTest, TheStaticFolderAnswersItsFilesAndNothingElse)
{
  VantiroTests::TemporaryDirectory folder;   // the static folder is its "www"
  std::filesystem::create_directory(folder.GetFile("www"));
  // Each temporary stream is closed at the end of its statement, so the contents are on disk
  // before the server reads them.
  std::ofstream(folder.GetFile("www/index.html")) << "<html>page</html>";
  std::ofstream(folder.GetFile("www/viewer.js")) << "script();";
  std::ofstream(folder.GetFile("www/.hidden")) << "secret";
  // This file lies beside "www", so that the "/viewer/../outside" request names something that
  // really exists.
  std::ofstream(folder.GetFile("outside")) << "outside";
  server_->ServeStaticFolder("/viewer/", folder.GetFile("www"));

  // The bare prefix answers index.html. A hidden file, a ".." segment and an empty segment get the
  // same 404 as a missing file, and only an existing file asked for with another method gives 405.
  // Body and MIME type are compared for status 200 alone.
  const struct
  {
    const char* method;
    std::string path;
    int status;
    const char* body;       // when 200
    const char* mimeType;   // when 200
  } cases[] = {
    { "GET", "/viewer/", 200, "<html>page</html>", "text/html; charset=utf-8" },
    { "GET", "/viewer/index.html", 200, "<html>page</html>", "text/html; charset=utf-8" },
    { "GET", "/viewer/viewer.js", 200, "script();", "text/javascript; charset=utf-8" },
    { "GET", "/viewer/missing.js", 404, "", "" },
    { "GET", "/viewer/.hidden", 404, "", "" },
    { "GET", "/viewer/../outside", 404, "", "" },
    { "GET", "/viewer//viewer.js", 404, "", "" },
    { "POST", "/viewer/viewer.js", 405, "", "" },
    { "GET", "/viewerx/viewer.js", 404, "", "" },   // not below the prefix: the REST API's answer
  };

  for (const auto& c : cases)
  {
    const DevHostServer::Reply reply = server_->Handle(c.method, c.path, c.path, Pairs(), Pairs(), "", "127.0.0.1");
    EXPECT_EQ(c.status, reply.status) << c.method << " " << c.path;
    if (c.status == 200)
    {
      EXPECT_EQ(c.body, reply.body) << c.path;
      EXPECT_EQ(c.mimeType, reply.mimeType) << c.path;
    }
  }
}
