#include "Plugin/Hierarchy/AuthorizationParserBase.h"
#include "Plugin/Hierarchy/DefaultAuthorizationParser.h"
#include "Plugin/Caches/MemoryCache.h"
#include "Framework/VantiroException.h"
#include "Tests/Support/AccessedResourceText.h"
#include "Tests/Support/ErrorCapture.h"
#include "Tests/Support/LogLines.h"
#include "Tests/Support/ManualClock.h"
#include "Tests/Support/PluginTestHost.h"
#include "Tests/Support/TestHost.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Sample;
using VantiroPlugins::AccessedResource;
using VantiroPlugins::DefaultAuthorizationParser;
using VantiroPlugins::MemoryCache;

// Being a map, it holds one value per argument name, so a repeated query argument cannot be
// expressed in these tables.
typedef std::map<std::string, std::string> Arguments;
typedef std::vector<std::string> Texts;

namespace
{
  // The sample resources as DescribeResource writes them; patient 2 carries a label of its own
  const char* const P1 = "patient aaaa0001 P1 []";
  // The fields are the level, the host identifier, the DICOM identifier and the labels in
  // brackets. The comparison is on the whole text, so a changed label alone is enough to fail a
  // case.
  const char* const P2 = "patient aaaa0002 P2 [vip]";
  // The first two studies belong to patient 1 and the last two to patient 2, which is why the
  // expected lists below pair them with P1 and P2.
  const char* const ST_CARDIO = "study bbbb0001 1.2.3.1 [cardio]";
  const char* const ST_NEURO = "study bbbb0002 1.2.3.2 [neuro]";
  const char* const ST_BOTH = "study bbbb0003 1.2.3.3 [cardio,neuro]";
  const char* const ST_PLAIN = "study bbbb0004 1.2.3.4 []";
  const char* const SE_CARDIO = "series cccc0001 1.2.3.1.1 []";
  const char* const SE_NEURO = "series cccc0002 1.2.3.2.1 []";
  // The scan label is added by SetUp, so this text holds only where the store is still as SetUp
  // left it.
  const char* const SE_BOTH = "series cccc0003 1.2.3.3.1 [scan]";
  const char* const SE_PLAIN = "series cccc0004 1.2.3.4.1 []";
  const char* const IN_CARDIO_1 = "instance dddd0001 1.2.3.1.1.1 []";
  const char* const IN_CARDIO_2 = "instance dddd0002 1.2.3.1.1.2 []";
  const char* const IN_NEURO = "instance dddd0003 1.2.3.2.1.1 []";
  const char* const IN_PLAIN = "instance dddd0005 1.2.3.4.1.1 []";

  // One row of a table: the request and the exact list it must give, order included, since the
  // vectors are compared element by element.
  struct ParseCase
  {
    const char* uri;
    Arguments arguments;
    Texts expected;
  };

  /** Every route family and its edge cases, with the resources they must give. */
  const std::vector<ParseCase>& GetResolvingCases()
  {
    // Two tests walk this table. A row added here is also parsed a second time by the warm-parse
    // test, which must then see no host call, unless its path contains "ffff".
    static const std::vector<ParseCase> cases = {
      // host REST API; the tail after the identifier is free
      { "/patients/aaaa0002", {}, { P2 } },
      { "/patients/aaaa0001/studies", {}, { P1 } },
      { "/patients/ffff0000", {}, {} },                     // an unknown patient adds nothing, raises nothing
      { "/studies/bbbb0001", {}, { P1, ST_CARDIO } },
      { "/studies/bbbb0001/", {}, { P1, ST_CARDIO } },
      { "/series/cccc0003/archive", {}, { P2, ST_BOTH, SE_BOTH } },
      { "/instances/dddd0001/file", {}, { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_1 } },

      // viewers and whole-slide routes
      { "/web-viewer/series/cccc0001", {}, { P1, ST_CARDIO, SE_CARDIO } },
      { "/web-viewer/is-stable-series/cccc0002", {}, { P1, ST_NEURO, SE_NEURO } },
      { "/wsi/pyramids/cccc0004", {}, { P2, ST_PLAIN, SE_PLAIN } },
      { "/wsi/tiles/cccc0004/0/1/2", {}, { P2, ST_PLAIN, SE_PLAIN } },
      { "/web-viewer/instances/preview-dddd0002_0", {}, { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_2 } },
      { "/web-viewer/instances/jpeg95-dddd0005_12", {}, { P2, ST_PLAIN, SE_PLAIN, IN_PLAIN } },
      { "/kelmar-viewer/series/cccc0002/metadata", {}, { P1, ST_NEURO, SE_NEURO } },
      { "/kelmar-viewer/studies/bbbb0003", {}, { P2, ST_BOTH } },
      { "/kelmar-viewer/images/dddd0003/full", {}, { P1, ST_NEURO, SE_NEURO, IN_NEURO } },
      { "/kelmar-viewer/custom-command/dddd0003", {}, { P1, ST_NEURO, SE_NEURO, IN_NEURO } },

      // DICOMweb resources
      { "/dicom-web/studies/1.2.3.1", {}, { P1, ST_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/", {}, { P1, ST_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/series", {}, { P1, ST_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/metadata/", {}, { P1, ST_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/instances", {}, { P1, ST_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/rendered", {}, { P1, ST_CARDIO, SE_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances", {}, { P1, ST_CARDIO, SE_CARDIO } },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.1/frames/1,2", {},
        { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_1 } },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.2/bulk/7fe00010", {},
        { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_2 } },
      { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.2//", {},
        { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_2 } },

      // DICOMweb searches: tag first, then keyword; the most precise complete rule wins
      { "/dicom-web/studies", { { "PatientID", "P1" } }, { P1 } },
      { "/dicom-web/studies/", { { "00100020", "P2" } }, { P2 } },
      { "/dicom-web/series", { { "StudyInstanceUID", "1.2.3.3" } }, { P2, ST_BOTH } },
      { "/dicom-web/series", { { "0020000D", "1.2.3.1" }, { "StudyInstanceUID", "1.2.3.2" } }, { P1, ST_CARDIO } },
      { "/dicom-web/series", { { "0020000D", "" }, { "StudyInstanceUID", "1.2.3.2" } }, { P1, ST_NEURO } },
      { "/dicom-web/instances", { { "0020000D", "1.2.3.3" }, { "0020000E", "1.2.3.3.1" } },
        { P2, ST_BOTH, SE_BOTH } },
      { "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "SeriesInstanceUID", "1.2.3.1.1" },
                                  { "00080018", "1.2.3.1.1.2" }, { "PatientID", "P2" } },
        { P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_2 } },
      { "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.1" }, { "SOPInstanceUID", "1.2.3.1.1.1" } },
        { P1, ST_CARDIO } },                                // an instance without its series narrows nothing
      { "/dicom-web/instances", { { "studyinstanceuid", "1.2.3.1" }, { "PatientID", "P1" } }, { P1 } },

      // archives: identifiers of any level, in sorted order, duplicates merged
      { "/tools/create-archive", { { "resources", "bbbb0002,aaaa0002" } }, { P2, P1, ST_NEURO } },
      { "/tools/create-media/", { { "resources", "cccc0001" } }, { P1, ST_CARDIO, SE_CARDIO } },
      { "/tools/create-media-extended", { { "resources", "dddd0005,dddd0005," } },
        { P2, ST_PLAIN, SE_PLAIN, IN_PLAIN } },
      { "/tools/create-archive", {}, {} },                 // nothing at all, not even the system level
      { "/tools/create-archive", { { "resources", "" } }, {} },

      // the system level: the path without its trailing "/"
      { "/", {}, { "system " } },
      { "", {}, { "system " } },
      { "/system", {}, { "system /system" } },
      { "/studies", {}, { "system /studies" } },
      { "/studies///", {}, { "system /studies" } },
      { "/studies/BBBB0001", {}, { "system /studies/BBBB0001" } },   // identifiers are lower-case
      { "/patients/aaaa0001x", {}, { "system /patients/aaaa0001x" } },
      { "/wado", { { "requestType", "WADO" }, { "studyUID", "1.2.3.1" } }, { "system /wado" } },
      { "/dicom-web/studies/1.2.3.1/thumbnail", {}, { "system /dicom-web/studies/1.2.3.1/thumbnail" } },
      { "/dicom-web/studies/", {}, { "system /dicom-web/studies" } },
      { "/dicom-web/instances", { { "SeriesInstanceUID", "1.2.3.1.1" } }, { "system /dicom-web/instances" } },
      { "/dicom-web/studies", { { "resources", "aaaa0001" } }, { "system /dicom-web/studies" } },
      { "/tools/find", { { "PatientID", "P1" } }, { "system /tools/find" } },
      { "/tools/create-archive/x", { { "resources", "aaaa0001" } }, { "system /tools/create-archive/x" } },
      { "/dicom-web/studies/1.2.3.1\n", {}, { "system /dicom-web/studies/1.2.3.1\n" } },
      { "/studies/bbbb0001\n/x", {}, { "system /studies/bbbb0001\n/x" } }
    };

    return cases;
  }

  /** The resolution operations of the base, reachable from tests. */
  class ExposedParser : public VantiroPlugins::AuthorizationParserBase
  {
  public:
    explicit ExposedParser(VantiroPlugins::ICacheFactory& factory) :
      AuthorizationParserBase(factory)
    {
    }

    using AuthorizationParserBase::AddVantiroPatient;
    using AuthorizationParserBase::AddVantiroStudy;
    using AuthorizationParserBase::AddVantiroUnknownResource;

    // The overrides from here on are inert: the tests that use this class call only the three Add
    // operations made public above, so no routing or consistency rule applies to them.
    bool Parse(AccessedResource::List&, const std::string&, const Arguments&) override { return false; }
    bool IsListOfResources(const std::string&) const override { return false; }
    void GetSingleResourcePatterns(std::vector<boost::regex>&) const override {}
    bool IsSearchOfResources(const std::string&) const override { return false; }
    bool IsHierarchyConsistent(const std::string&, const Arguments&) override { return true; }
  };
}


// GoogleTest builds a new fixture object for each test, so the clock, the factory and the parser
// start afresh and no cache entry passes from one test to the next. The host behind core_ is
// shared, and SetUp has to reset it.
class AuthorizationParserTest : public ::testing::Test
{
protected:
  // A reference to an object that outlives the fixture: what a test changes in the host stays
  // there until the next Reset.
  VantiroTests::TestHost& core_ = VantiroTests::TestHost::Get();
  HostStandIn::StandInHost& host_ = core_.GetHost();
  ManualClock clock_;
  // Members are initialised in the order of their declaration, and this initialiser uses clock_,
  // so the clock must stay declared above the factory.
  MemoryCache::Factory factory_{100, clock_.AsClock()};
  // Declared last, so it is destroyed before the factory and the clock it was built on. It is a
  // pointer because some tests replace the parser with one for another DICOMweb root.
  std::unique_ptr<DefaultAuthorizationParser> parser_;

  void SetUp() override
  {
    // The reset comes first: done later, it would act on a store that has already been filled for
    // this test.
    core_.Reset();
    host_.SetUriRecords(true);
    FillSampleStore(core_.GetStore());
    // These two labels are added on top of the sample store so that a patient and a series also
    // carry labels, not just studies. P2 and SE_BOTH expect them.
    core_.GetStore().AddLabel(HostStandIn::Level_Patient, PATIENT_2, "vip");
    core_.GetStore().AddLabel(HostStandIn::Level_Series, SERIES_BOTH, "scan");
    parser_ = std::make_unique<DefaultAuthorizationParser>(factory_, "/dicom-web/");
  }

  // Parses into a fresh list and returns its description. An exception is not caught here, so
  // paths that must raise are tested by calling the parser directly.
  Texts Parse(const std::string& uri, const Arguments& arguments = Arguments())
  {
    AccessedResource::List target;
    // The result must be true even when nothing is appended, as for the unknown patient
    // "/patients/ffff0000"; an empty list is therefore not reported through the return value.
    EXPECT_TRUE(parser_->Parse(target, uri, arguments)) << uri;
    return DescribeResources(target);
  }
};


TEST_F(AuthorizationParserTest, PathsGiveTheResourcesTheyTouchParentsFirst)
{
  // One parser serves the whole table, so later rows partly run on caches filled by earlier ones.
  // For the archive of "bbbb0002,aaaa0002", sorting puts aaaa0002 first, which gives P2; then
  // bbbb0002 gives its patient P1 and ST_NEURO.
  for (const ParseCase& c : GetResolvingCases())
  {
    EXPECT_EQ(c.expected, Parse(c.uri, c.arguments)) << c.uri;
  }
}


TEST_F(AuthorizationParserTest, ParseAppendsAndNeverClears)
{
  AccessedResource::List target;
  ASSERT_TRUE(parser_->Parse(target, "/system", Arguments()));
  ASSERT_TRUE(parser_->Parse(target, "/studies/bbbb0004", Arguments()));
  // The system entry of the first call still stands in front of the two from the second. A caller
  // that reuses a list for another request has to clear it itself.
  EXPECT_EQ(Texts({ "system /system", P2, ST_PLAIN }), DescribeResources(target));
}


// Where a route fixes the level, an identifier the host does not know must end in an exception
// rather than in a shorter list, which would look like a request that touches fewer resources.
TEST_F(AuthorizationParserTest, UnknownResourcesRaiseWhereTheirLevelIsGiven)
{
  struct Case
  {
    const char* uri;
    Arguments arguments;
    // What the list must hold once the exception has been raised. It is empty except where an
    // earlier identifier of the same request had already been resolved.
    Texts appendedBefore;
  };

  // The identifier with an embedded NUL is built with its length, 7 characters plus the NUL plus
  // "x", which makes 9. Without the length the string would end at the NUL and name the known
  // study 1.2.3.1. In the last row aaaa0001 sorts before ffff0000, so P1 is appended before the
  // failure.
  const Case cases[] = {
    { "/studies/ffff0000", {}, {} },
    { "/series/ffff0000", {}, {} },
    { "/instances/ffff0000/file", {}, {} },
    { "/web-viewer/series/ffff0000", {}, {} },
    { "/web-viewer/instances/preview-ffff0000_1", {}, {} },
    { "/kelmar-viewer/studies/ffff0000", {}, {} },
    { "/kelmar-viewer/images/ffff0000", {}, {} },
    { "/dicom-web/studies/9.9", {}, {} },
    { "/dicom-web/studies/1.2.3.1/series/9.9", {}, {} },
    // the instance, then the series, is looked up before the study: nothing is appended
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/9.9", {}, {} },
    { "/dicom-web/studies/1.2.3.1/series/9.9/instances/1.2.3.1.1.1", {}, {} },
    { "/dicom-web/studies/9.9/series/1.2.3.1.1/instances/1.2.3.1.1.1", {}, {} },
    // a series or instance outside the study or series named, in a path or in a search
    { "/dicom-web/studies/1.2.3.2/series/1.2.3.1.1", {}, {} },
    { "/dicom-web/studies/1.2.3.2/series/1.2.3.1.1/metadata", {}, {} },
    { "/dicom-web/studies/1.2.3.3/series/1.2.3.1.1/instances/1.2.3.1.1.1", {}, {} },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.2.1.1", {}, {} },
    { "/dicom-web/studies/1.2.3.2/series/1.2.3.2.1/instances/1.2.3.1.1.1/frames/1", {}, {} },
    { "/dicom-web/instances", { { "StudyInstanceUID", "1.2.3.2" }, { "SeriesInstanceUID", "1.2.3.1.1" } }, {} },
    { "/dicom-web/studies", { { "PatientID", "nobody" } }, {} },
    { "/dicom-web/studies", { { "StudyInstanceUID", "1.2.3.?" } }, {} },    // only "*" is a wildcard
    { "/dicom-web/studies", { { "StudyInstanceUID", std::string("1.2.3.1\0x", 9) } }, {} },
    { "/tools/create-archive", { { "resources", "ffff0000" } }, {} },
    { "/tools/create-archive", { { "resources", ",aaaa0001" } }, {} },       // an empty identifier names nothing
    { "/tools/create-archive", { { "resources", "../system" } }, {} },
    // part-way failures keep what was appended; the caller throws the list away
    { "/tools/create-archive", { { "resources", "aaaa0001,ffff0000" } }, { P1 } }
  };

  for (const Case& c : cases)
  {
    // A new list for each row, so that appendedBefore describes this request alone.
    AccessedResource::List target;
    EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, c.uri, c.arguments); }))
      << c.uri;
    EXPECT_EQ(c.appendedBefore, DescribeResources(target)) << c.uri;
  }
}


// A search argument with "*" is treated as if it were absent, after a warning that names its
// keyword. The rules then go on with the arguments that are left.
TEST_F(AuthorizationParserTest, WildcardsInSearchesAreLoggedAndIgnored)
{
  struct Case
  {
    Arguments arguments;
    Texts warnings;
    Texts expected;
  };

  const std::string prefix = "Authorization plugin: unable to handle wildcards in ";
  // In the third row the series holds a wildcard and is dropped, so the instance is left without
  // its series and the result stops at the study. When nothing usable remains, as in the first and
  // fourth rows, the search falls back to the system level.
  const Case cases[] = {
    { { { "StudyInstanceUID", "1.2.*" } }, { prefix + "StudyInstanceUID" }, { "system /dicom-web/studies" } },
    { { { "00100020", "P*" }, { "0020000D", "1.2.3.1" } }, { prefix + "PatientID" }, { P1, ST_CARDIO } },
    { { { "SOPInstanceUID", "1.2.3.1.1.1" }, { "SeriesInstanceUID", "1.2.3.1.*" }, { "StudyInstanceUID", "1.2.3.1" } },
      { prefix + "SeriesInstanceUID" }, { P1, ST_CARDIO } },
    { { { "SOPInstanceUID", "*" }, { "SeriesInstanceUID", "*" }, { "StudyInstanceUID", "*" }, { "PatientID", "*" } },
      { prefix + "SOPInstanceUID", prefix + "SeriesInstanceUID", prefix + "StudyInstanceUID", prefix + "PatientID" },
      { "system /dicom-web/studies" } },
    { { { "PatientID", "P1" } }, {}, { P1 } }
  };

  for (const Case& c : cases)
  {
    // Cleared for each row, so that the messages compared below come from this one parse.
    host_.ClearLogs();
    EXPECT_EQ(c.expected, Parse("/dicom-web/studies", c.arguments));
    // The order of the warnings counts too: instance, series, study, patient. An empty list means
    // that a search without wildcards must not warn at all.
    EXPECT_EQ(c.warnings, host_.GetLogMessages(VantiroTests::LEVEL_WARNING));
  }
}


// The root given at construction loses its trailing slashes and becomes part of the route
// expressions, so its form decides which paths count as DICOMweb.
TEST_F(AuthorizationParserTest, TheDicomWebRootIsStrippedAndInsertedAsAnExpression)
{
  struct Case
  {
    const char* root;
    const char* uri;
    Texts expected;
  };

  // A root of "/dicom-web///" acts as "/dicom-web", so a path with three slashes before "studies"
  // no longer matches and falls to the system level. In the last row the "." of the root matches
  // any character, so "/dicomXweb" is accepted as well.
  const Case cases[] = {
    { "/dicom-web", "/dicom-web/studies/1.2.3.1", { P1, ST_CARDIO } },
    { "/dicom-web/", "/dicom-web/studies/1.2.3.1", { P1, ST_CARDIO } },
    { "/dicom-web///", "/dicom-web/studies/1.2.3.1", { P1, ST_CARDIO } },
    { "/dicom-web///", "/dicom-web///studies/1.2.3.1", { "system /dicom-web///studies/1.2.3.1" } },
    { "/", "/studies/1.2.3.1", { P1, ST_CARDIO } },          // no host identifier has a "."
    { "", "/series/1.2.3.1/series/1.2.3.1.1", { "system /series/1.2.3.1/series/1.2.3.1.1" } },
    { "", "/studies/1.2.3.1/series/1.2.3.1.1", { P1, ST_CARDIO, SE_CARDIO } },
    { "/api/dicom-web/", "/dicom-web/studies/1.2.3.1", { "system /dicom-web/studies/1.2.3.1" } },
    { "/api/dicom-web/", "/api/dicom-web/studies", { "system /api/dicom-web/studies" } },
    { "/api/dicom-web/", "/api/dicom-web/studies/1.2.3.1", { P1, ST_CARDIO } },
    { "/dicom.web/", "/dicomXweb/studies/1.2.3.1", { P1, ST_CARDIO } }    // configuration, used as written
  };

  for (const Case& c : cases)
  {
    // This refill leaves out the vip and scan labels that SetUp adds. The rows therefore keep to
    // patient 1 and its resources, whose texts do not depend on them.
    core_.Reset();
    FillSampleStore(core_.GetStore());
    // The fixture's own parser is replaced, because the Parse helper works on parser_.
    parser_ = std::make_unique<DefaultAuthorizationParser>(factory_, c.root);
    EXPECT_EQ(c.expected, Parse(c.uri)) << c.root << " " << c.uri;
  }
}


TEST_F(AuthorizationParserTest, ARootThatBreaksAnExpressionFailsConstruction)
{
  // Each root is harmless as a path but malformed as an expression: an unclosed group, an unclosed
  // set, a stray closing parenthesis, and a repeat whose lower bound 2 exceeds its upper bound 1.
  const char* const roots[] = { "/dicom(web", "/dicom[web", "/web)", "/a{2,1}" };
  for (const char* root : roots)
  {
    // The expressions are compiled in the constructor, so a bad root shows when the parser is made
    // and not at the first request.
    EXPECT_THROW(DefaultAuthorizationParser(factory_, root), boost::regex_error) << root;
  }
}


TEST_F(AuthorizationParserTest, APathParsedAgainGivesWhatItsFirstParseGave)
{
  // In turn on one thread, as the filter asks: the same path again, another path of the same row,
  // and the same path under a parser with another DICOMweb root (made where the last one was freed)
  struct Case
  {
    const char* root;
    const char* uri;
    // False marks a path whose series lies outside the study it names. Such a row is checked for
    // consistency only, since Parse raises on it and the helper does not expect that.
    bool consistent;
    Texts expected;
  };

  // Named strings, because the table keeps only the pointers from c_str(); those of temporaries
  // would dangle once the table is built.
  const std::string series = "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1";
  const std::string otherSeries = "/api/dicom-web/studies/1.2.3.1/series/1.2.3.1.1";
  const Case cases[] = {
    { "/dicom-web/", "/studies/bbbb0001", true, { P1, ST_CARDIO } },
    { "/dicom-web/", "/studies/bbbb0001", true, { P1, ST_CARDIO } },
    { "/dicom-web/", "/studies/bbbb0002", true, { P1, ST_NEURO } },
    { "/dicom-web/", "/series/cccc0003", true, { P2, ST_BOTH, SE_BOTH } },
    { "/dicom-web/", series.c_str(), true, { P1, ST_CARDIO, SE_CARDIO } },
    { "/dicom-web/", series.c_str(), true, { P1, ST_CARDIO, SE_CARDIO } },
    { "/dicom-web/", "/dicom-web/studies/1.2.3.2/series/1.2.3.1.1", false, {} },
    { "/dicom-web/", series.c_str(), true, { P1, ST_CARDIO, SE_CARDIO } },
    { "/api/dicom-web/", series.c_str(), true, { "system " + series } },
    { "/api/dicom-web/", otherSeries.c_str(), true, { P1, ST_CARDIO, SE_CARDIO } },
    { "/dicom-web/", otherSeries.c_str(), true, { "system " + otherSeries } },
    { "/dicom-web/", "/studies/bbbb0001", true, { P1, ST_CARDIO } }
  };

  std::string root = "/dicom-web/";
  for (const Case& c : cases)
  {
    // The parser is rebuilt only when the root changes, so consecutive rows with the same root go
    // through the same object and can meet whatever it remembers of the previous path.
    if (c.root != root)
    {
      root = c.root;
      // The old parser is freed before the new one is allocated, which lets the new one take the
      // same address. Assigning alone would create the new parser first and lose that case.
      parser_.reset();
      parser_ = std::make_unique<DefaultAuthorizationParser>(factory_, root);
    }

    // Asked before Parse on the same path, so anything kept from this call must not change what
    // Parse gives next.
    EXPECT_EQ(c.consistent, parser_->IsHierarchyConsistent(c.uri, Arguments())) << root << " " << c.uri;
    if (c.consistent)
    {
      EXPECT_EQ(c.expected, Parse(c.uri)) << root << " " << c.uri;
    }
  }
}


TEST_F(AuthorizationParserTest, ListsOfResourcesAreTheBareLevelRoutes)
{
  struct Case
  {
    const char* uri;
    bool expected;
  };

  // One trailing slash is accepted and a second is not, and the match is case-sensitive. Parse is
  // more lenient: it strips all the slashes of "/studies///" and gives the system resource
  // "/studies".
  const Case cases[] = {
    { "/patients", true }, { "/studies/", true }, { "/series", true }, { "/instances/", true },
    { "/studies//", false }, { "/Studies", false }, { "/studies/bbbb0001", false },
    { "/dicom-web/studies", false }, { "/tools/find", false }, { "", false }, { "/", false }
  };

  for (const Case& c : cases)
  {
    EXPECT_EQ(c.expected, parser_->IsListOfResources(c.uri)) << c.uri;
  }
  // The answer comes from the text of the path alone, so the question costs no host call.
  EXPECT_EQ(0u, host_.GetTotalRestCount());
}


TEST_F(AuthorizationParserTest, SingleResourcePatternsComeInTheirOrderAndAreAppended)
{
  // One sample path per pattern, in the order in which the parser hands them out
  const char* const samples[] = {
    "/studies/bbbb0001",
    "/wsi/tiles/cccc0001",
    "/web-viewer/instances/p-dddd0001_1",
    "/kelmar-viewer/series/cccc0001",
    "/kelmar-viewer/images/dddd0001",
    "/kelmar-viewer/studies/bbbb0001",
    "/dicom-web/studies/1.2",
    "/dicom-web/studies/1.2/series/1.3",
    "/dicom-web/studies/1.2/series/1.3/instances/1.4"
  };

  std::vector<boost::regex> patterns;
  parser_->GetSingleResourcePatterns(patterns);
  // The second call on the same vector shows that the method appends: 9 patterns per call give the
  // 18 expected below.
  parser_->GetSingleResourcePatterns(patterns);
  ASSERT_EQ(18u, patterns.size());

  for (size_t i = 0; i < patterns.size(); i++)
  {
    for (size_t j = 0; j < 9; j++)
    {
      // A pattern must match its own sample and none of the other eight. Pattern 11, for example,
      // is the third of the second call (11 % 9 = 2) and may match only the web-viewer instance
      // path. regex_match needs the whole string, so a study pattern does not match a path that
      // goes on to a series.
      EXPECT_EQ(i % 9 == j, boost::regex_match(samples[j], patterns[i])) << i << " " << samples[j];
    }

    // Searches, archives and lists can touch several resources, so no single-resource pattern may
    // accept them.
    EXPECT_FALSE(boost::regex_match("/dicom-web/studies", patterns[i]));
    EXPECT_FALSE(boost::regex_match("/tools/create-archive", patterns[i]));
    EXPECT_FALSE(boost::regex_match("/studies", patterns[i]));
  }
}


TEST_F(AuthorizationParserTest, AFirstRequestReadsTheHostAndASecondDoesNot)
{
  EXPECT_EQ(Texts({ P1, ST_CARDIO }), Parse("/studies/bbbb0001"));
  EXPECT_EQ(1u, host_.GetRestGetCount("/studies/bbbb0001"));
  EXPECT_EQ(1u, host_.GetRestGetCount("/patients/aaaa0001"));
  // One read for the study and one for its patient, and nothing else.
  EXPECT_EQ(2u, host_.GetTotalRestCount());

  EXPECT_EQ(Texts({ P1, ST_CARDIO }), Parse("/studies/bbbb0001"));
  EXPECT_EQ(2u, host_.GetTotalRestCount());

  // Siblings read with their parent cost one read of their own, for their labels only
  EXPECT_EQ(Texts({ P1, ST_CARDIO, SE_CARDIO }), Parse("/series/cccc0001"));
  // The journal covers the whole test, so comparing it in full also shows that the series request
  // read neither the study nor the patient again.
  EXPECT_EQ(Texts({ "/studies/bbbb0001", "/patients/aaaa0001", "/series/cccc0001" }), core_.GetGetJournal());
}


TEST_F(AuthorizationParserTest, AWarmParseMakesNoHostCall)
{
  for (const ParseCase& c : GetResolvingCases())
  {
    if (std::string(c.uri).find("ffff") != std::string::npos)
    {
      continue;   // unknown resources are asked for every time
    }

    // This parse fills the caches. The clock is not advanced in this test, so no label can expire
    // before the second parse.
    const Texts first = Parse(c.uri, c.arguments);
    host_.ResetCounts();
    EXPECT_EQ(first, Parse(c.uri, c.arguments)) << c.uri;
    EXPECT_EQ(0u, host_.GetTotalRestCount()) << c.uri;
  }
}


TEST_F(AuthorizationParserTest, LabelsAreReadAgainAfterOneMinute)
{
  EXPECT_EQ(Texts({ P1, ST_CARDIO }), Parse("/studies/bbbb0001"));
  // The host changes without the parser being told, so only the age of the cached labels can bring
  // the new one in.
  core_.GetStore().AddLabel(HostStandIn::Level_Study, STUDY_CARDIO, "urgent");

  clock_.Advance(59);
  EXPECT_EQ(Texts({ P1, ST_CARDIO }), Parse("/studies/bbbb0001"));
  EXPECT_EQ(2u, host_.GetTotalRestCount());

  // This brings the clock to 59 + 1 = 60, and the labels count as expired at exactly that point,
  // not just after it.
  clock_.Advance(1);
  EXPECT_EQ(Texts({ P1, "study bbbb0001 1.2.3.1 [cardio,urgent]" }), Parse("/studies/bbbb0001"));
  // Two more reads, since the labels of the patient and of the study are both read again: 2 + 2 =
  // 4.
  EXPECT_EQ(4u, host_.GetTotalRestCount());
}


TEST_F(AuthorizationParserTest, ADeletionMakesTheNextRequestReadAgain)
{
  EXPECT_EQ(Texts({ P1, ST_NEURO }), Parse("/studies/bbbb0002"));
  core_.GetStore().Remove(HostStandIn::Level_Study, STUDY_NEURO);
  // Removing the study from the store does not touch the caches. Without this call the parse below
  // could still be answered from them, as the warm-parse test shows.
  parser_->Invalidate(Vantiro::ResourceType_Study, STUDY_NEURO);
  host_.ResetCounts();

  AccessedResource::List target;
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource,
            VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/studies/bbbb0002", Arguments()); }));
  // Exactly one read proves that the failure was learnt from the host and not from a cached entry.
  EXPECT_EQ(1u, host_.GetRestGetCount("/studies/bbbb0002"));
  EXPECT_TRUE(target.empty());
}


TEST_F(AuthorizationParserTest, APatientSearchWhosePatientCannotBeReadRaises)
{
  // The UID-to-identifier entry outlives a deletion; an empty list would let the label test be skipped
  EXPECT_EQ(Texts({ P1 }), Parse("/dicom-web/studies", { { "PatientID", "P1" } }));
  core_.GetStore().Remove(HostStandIn::Level_Patient, PATIENT_1);
  parser_->Invalidate(Vantiro::ResourceType_Patient, PATIENT_1);
  // The same PatientID now belongs to another host identifier, while the cached entry still leads
  // from "P1" to aaaa0001. The search must raise on that stale identifier, although
  // AddVantiroPatient by itself silently omits an unknown patient.
  core_.GetStore().AddPatient("aaaa0009", "P1", { "secret" });

  AccessedResource::List target;
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource,
            VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/dicom-web/studies", { { "PatientID", "P1" } }); }));
  EXPECT_TRUE(target.empty());
}


TEST_F(AuthorizationParserTest, AnUnknownIdentifierCostsAHostCallEveryTime)
{
  for (unsigned int i = 1; i <= 3; i++)
  {
    AccessedResource::List target;
    EXPECT_EQ(Vantiro::ErrorCode_UnknownResource,
              VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/studies/ffff0000", Arguments()); }));
    EXPECT_EQ(Vantiro::ErrorCode_UnknownResource,
              VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/dicom-web/studies/9.9", Arguments()); }));
    // The count follows the round number, one more GET each time. Had the failure been cached, it
    // would stay at 1, and a resource stored in the meantime would remain unknown.
    EXPECT_EQ(i, host_.GetRestGetCount("/studies/ffff0000"));
    // A DICOM UID goes through the lookup service instead of a GET, so its repeated failures are
    // counted separately.
    EXPECT_EQ(i, host_.GetServiceCount(HostService_LookupStudy));
  }
}


TEST_F(AuthorizationParserTest, HostFailuresPropagateAndLeaveNoWrongAnswerCached)
{
  host_.SetServiceError(HostService_RestApiGet, 11);
  AccessedResource::List target;
  // The host's own error code has to reach the caller unchanged, not turned into "unknown
  // resource".
  EXPECT_EQ(11, VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/series/cccc0002", Arguments()); }));
  host_.SetServiceError(HostService_RestApiGet, 0);

  // The patient's answer is malformed while the study's is fine: the patient is stored by nobody
  core_.SetCannedGet("/patients/aaaa0001", R"({"MainDicomTags": {"PatientID": "P1"}, "Studies": 5})");
  // A number stands where the list of studies belongs, so the answer is refused as a plugin error
  // although the PatientID beside it is readable.
  EXPECT_EQ(Vantiro::ErrorCode_PluginError,
            VantiroTests::ErrorCodeOf([&]() { parser_->Parse(target, "/series/cccc0002", Arguments()); }));
  core_.ClearCannedGets();

  // The same path now gives its full list, so neither failure left anything behind. The next line
  // reaches the same patient through another study, where a badly cached patient would show as
  // well.
  EXPECT_EQ(Texts({ P1, ST_NEURO, SE_NEURO }), Parse("/series/cccc0002"));
  EXPECT_EQ(Texts({ P1, ST_CARDIO }), Parse("/studies/bbbb0001"));
}


TEST_F(AuthorizationParserTest, ParsesRunAtOnceAndEachGetsItsOwnResources)
{
  core_.SetWidenCalls(true);

  const char* const uris[] = {
    "/instances/dddd0001", "/instances/dddd0003", "/series/cccc0003", "/studies/bbbb0004",
    "/dicom-web/studies/1.2.3.2/series/1.2.3.2.1", "/kelmar-viewer/images/dddd0005",
    "/tools/create-archive", "/dicom-web/studies"
  };

  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never reallocates. That is why no lock is needed.
  std::vector<Texts> results(8);
  for (size_t i = 0; i < 8; i++)
  {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, i]() {
      AccessedResource::List target;
      // The threads pass the same arguments, but only the archive and the search take resources
      // from them. The other routes must ignore them.
      Arguments arguments = { { "resources", "aaaa0001,bbbb0003" }, { "PatientID", "P2" } };
      try
      {
        parser_->Parse(target, uris[i], arguments);
        results[i] = DescribeResources(target);
      }
      catch (...)
      {
        // An exception that leaves a thread function ends the whole process, so a failure is
        // recorded as a text that the comparisons below will reject.
        results[i] = { "failed" };
      }
    });
  }

  for (std::thread& thread : threads)
  {
    thread.join();
  }

  EXPECT_EQ(Texts({ P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_1 }), results[0]);
  EXPECT_EQ(Texts({ P1, ST_NEURO, SE_NEURO }), results[4]);
  // The archive resolves aaaa0001 to P1 and then bbbb0003 to its patient P2 and ST_BOTH.
  EXPECT_EQ(Texts({ P1, P2, ST_BOTH }), results[6]);
  EXPECT_EQ(Texts({ P2 }), results[7]);
}


TEST_F(AuthorizationParserTest, ConcurrentColdParsesOfOneResourceReadEachLevelFromTheHostOnce)
{
  core_.SetWidenCalls(true);
  core_.ClearGetJournal();
  // From here on the counts and the journal hold only what the threads below cause.
  core_.GetHost().ResetCounts();

  // The two paths share patient 1. The second round must therefore find that patient cached by the
  // first, or its read would be counted twice below.
  const char* const uris[] = { "/instances/dddd0001", "/dicom-web/studies/1.2.3.2/series/1.2.3.2.1" };
  for (const char* uri : uris)
  {
    std::vector<std::thread> threads;
    std::vector<Texts> results(8);
    for (size_t i = 0; i < results.size(); i++)
    {
      threads.emplace_back([&, i]() {
        AccessedResource::List target;
        parser_->Parse(target, uri, Arguments());
        results[i] = DescribeResources(target);
      });
    }

    for (std::thread& thread : threads)
    {
      thread.join();
    }

    for (const Texts& result : results)
    {
      // Threads that waited for another's read must get the same full list as the one that made
      // it.
      EXPECT_EQ(results[0], result) << uri;
    }
  }

  std::map<std::string, unsigned int> reads;
  for (const std::string& read : core_.GetGetJournal())
  {
    reads[read]++;
  }

  EXPECT_EQ(Texts({ P1, ST_CARDIO, SE_CARDIO, IN_CARDIO_1 }), Parse("/instances/dddd0001"));
  for (const auto& read : reads)
  {
    // Eight threads at once, yet one GET per path: concurrent misses on the same resource have to
    // share a single read.
    EXPECT_EQ(1u, read.second) << read.first;
  }
  // Without this, an empty journal would let the loop above pass without checking anything.
  EXPECT_FALSE(reads.empty());
  // Only the second path names UIDs. Its eight threads must share one lookup for the study and one
  // for the series.
  EXPECT_EQ(1u, core_.GetHost().GetServiceCount(HostService_LookupStudy));
  EXPECT_EQ(1u, core_.GetHost().GetServiceCount(HostService_LookupSeries));
}


TEST_F(AuthorizationParserTest, TheHierarchyNamedByADicomWebRequestMustBeTheHostsOwn)
{
  // In the sixth row the study and series agree, but instance 1.2.3.2.1.1 lies in series
  // 1.2.3.2.1, so the request is inconsistent. Tags and keywords may be mixed within one search.
  const struct
  {
    const char* uri;
    Arguments arguments;
    bool consistent;
  } cases[] = {
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/metadata", {}, true },
    { "/dicom-web/studies/1.2.3.2/series/1.2.3.1.1/metadata", {}, false },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.1.1.2/frames/1", {}, true },
    { "/dicom-web/studies/1.2.3.1/series/1.2.3.1.1/instances/1.2.3.2.1.1", {}, false },
    { "/dicom-web/instances", { { "0020000D", "1.2.3.3" }, { "SeriesInstanceUID", "1.2.3.1.1" } }, false },
    { "/dicom-web/instances", { { "0020000D", "1.2.3.1" }, { "SeriesInstanceUID", "1.2.3.1.1" },
                                { "SOPInstanceUID", "1.2.3.2.1.1" } }, false },
    { "/dicom-web/instances", { { "SeriesInstanceUID", "1.2.3.1.1" } }, true },     // no study named
    // what the host does not know is left to Parse, other routes are not looked at
    { "/dicom-web/studies/9.9/series/1.2.3.1.1", {}, true },
    { "/dicom-web/studies/1.2.3.1/series/9.9", {}, true },
    { "/series/cccc0002", { { "StudyInstanceUID", "1.2.3.1" } }, true },
    { "/tools/create-archive", { { "resources", "bbbb0001,cccc0002" } }, true },
  };

  for (const auto& c : cases)
  {
    // True means that no contradiction was found, not that the resources exist. Unknown UIDs also
    // give true here, and it is Parse that raises on them, so a caller needs both calls.
    EXPECT_EQ(c.consistent, parser_->IsHierarchyConsistent(c.uri, c.arguments)) << c.uri;
  }

  EXPECT_TRUE(parser_->IsSearchOfResources("/dicom-web/series/"));
  EXPECT_FALSE(parser_->IsSearchOfResources("/dicom-web/studies/1.2.3.1"));
  // The bare "/studies" is a list of the host's own REST API, which IsListOfResources recognises;
  // only the DICOMweb routes count as searches.
  EXPECT_FALSE(parser_->IsSearchOfResources("/studies"));
}


TEST_F(AuthorizationParserTest, ChildrenComeWithTheirOwnLabelsReadAgainFromTheHost)
{
  // Returns only what AddChildren appends. The parent itself is not among the expected results.
  const auto children = [&](const AccessedResource& parent) {
    AccessedResource::List target;
    parser_->AddChildren(target, parent);
    return DescribeResources(target);
  };

  const AccessedResource patient2(Vantiro::ResourceType_Patient, PATIENT_2, "P2", {});
  const AccessedResource study3(Vantiro::ResourceType_Study, STUDY_BOTH, "1.2.3.3", {});
  const AccessedResource instance(Vantiro::ResourceType_Instance, INSTANCE_PLAIN, "1.2.3.4.1.1", {});

  EXPECT_EQ(Texts({ ST_BOTH, ST_PLAIN }), children(patient2));
  EXPECT_EQ(Texts({ SE_BOTH }), children(study3));
  // Nothing lies below an instance, so this is an empty list and not an error.
  EXPECT_TRUE(children(instance).empty());

  // A study added since is not missed
  core_.GetStore().AddStudy("bbbb00ff", PATIENT_2, "1.2.3.255", { "new" });
  // The same parent was asked just above, so the new study appears only if the list of children is
  // not served from what that call left in a cache.
  EXPECT_EQ(Texts({ ST_BOTH, ST_PLAIN, "study bbbb00ff 1.2.3.255 [new]" }), children(patient2));
  core_.GetStore().Remove(HostStandIn::Level_Study, "bbbb00ff");

  // An unknown parent must raise. An empty list would look the same as a parent that has no
  // children.
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, VantiroTests::ErrorCodeOf([&]() {
    AccessedResource::List target;
    parser_->AddChildren(target, AccessedResource(Vantiro::ResourceType_Patient, "ffff0000", "", {}));
  }));
}


TEST_F(AuthorizationParserTest, AddDicomStudyIsOpenToTheFindRoute)
{
  AccessedResource::List target;
  // Access is checked against the static type, so calling through the interface shows that
  // AddDicomStudy is public there.
  VantiroPlugins::IAuthorizationParser& parser = *parser_;
  parser.AddDicomStudy(target, STUDY_UID_BOTH);
  EXPECT_EQ(Texts({ P2, ST_BOTH }), DescribeResources(target));
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, VantiroTests::ErrorCodeOf([&]() { parser.AddDicomStudy(target, "9.9"); }));
  // Still the two entries of the successful call: the failed one neither added to the list nor
  // cleared it.
  EXPECT_EQ(2u, target.size());
}


TEST_F(AuthorizationParserTest, AStudyFoundByItsUidWhoseParentCannotBeReadIsUnknown)
{
  // The study is found by its UID, then disappears before its patient is read
  // (deleted in between): nothing is appended.
  host_.SetServiceError(HostService_RestApiGet, VantiroPluginErrorCode_UnknownResource);

  AccessedResource::List target;
  VantiroPlugins::IAuthorizationParser& parser = *parser_;
  // Only GETs are made to fail. The lookup by UID is a separate host service and still finds the
  // study, so the error arises when its details are read.
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource,
            VantiroTests::ErrorCodeOf([&]() { parser.AddDicomStudy(target, STUDY_UID_BOTH); }));
  EXPECT_TRUE(target.empty());

  // Once the host answers again, the same study resolves with its patient.
  host_.SetServiceError(HostService_RestApiGet, VantiroPluginErrorCode_Success);
  // The earlier failure must not be remembered, or this retry would raise again.
  parser.AddDicomStudy(target, STUDY_UID_BOTH);
  EXPECT_EQ(Texts({ P2, ST_BOTH }), DescribeResources(target));
}


// ---- the resolution operations of the base

TEST_F(AuthorizationParserTest, ResourcesOfUnknownLevelAreProbedStudyFirst)
{
  // Tests the base operation directly, since the parser's routes would hide which level was tried
  // first.
  ExposedParser parser(factory_);

  struct Case
  {
    const char* id;
    Vantiro::ResourceType level;
    Texts probes;
  };

  // The rows go from the upper levels down. Resolving the instance first would also cache its
  // series and study, and their own probes could then be absent from the journal.
  const Case cases[] = {
    { STUDY_NEURO, Vantiro::ResourceType_Study, { "/studies/bbbb0002" } },
    { PATIENT_2, Vantiro::ResourceType_Patient, { "/studies/aaaa0002", "/patients/aaaa0002" } },
    { SERIES_NEURO, Vantiro::ResourceType_Series, { "/studies/cccc0002", "/patients/cccc0002", "/series/cccc0002" } },
    { INSTANCE_NEURO, Vantiro::ResourceType_Instance,
      { "/studies/dddd0003", "/patients/dddd0003", "/series/dddd0003", "/instances/dddd0003" } }
  };

  for (const Case& c : cases)
  {
    core_.ClearGetJournal();
    AccessedResource::List target;
    EXPECT_EQ(c.level, parser.AddVantiroUnknownResource(target, c.id)) << c.id;

    const Texts journal = core_.GetGetJournal();
    // The next line takes an iterator range of this length, which would run past the end of a
    // shorter journal, so the test has to stop here.
    ASSERT_LE(c.probes.size(), journal.size()) << c.id;
    // Only the start of the journal is compared, because reads for the parents can follow the
    // probe that succeeded.
    EXPECT_EQ(c.probes, Texts(journal.begin(), journal.begin() + c.probes.size())) << c.id;
  }

  core_.ClearGetJournal();
  AccessedResource::List target;
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, VantiroTests::ErrorCodeOf([&]() { parser.AddVantiroUnknownResource(target, "ffff0000"); }));
  // Here the journal must match in full: each of the four levels is tried once before the
  // identifier is declared unknown.
  EXPECT_EQ(Texts({ "/studies/ffff0000", "/patients/ffff0000", "/series/ffff0000", "/instances/ffff0000" }),
            core_.GetGetJournal());
  EXPECT_TRUE(target.empty());
}


// The two operations differ on purpose of the caller's rules: a patient that cannot be found
// leaves the list as it was, while a study raises. Code that needs a patient to be present must
// check the list itself.
TEST_F(AuthorizationParserTest, AnUnknownPatientIsOmittedWhereAnUnknownStudyRaises)
{
  ExposedParser parser(factory_);
  AccessedResource::List target;
  parser.AddVantiroPatient(target, "ffff0000");
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(Vantiro::ErrorCode_UnknownResource, VantiroTests::ErrorCodeOf([&]() { parser.AddVantiroStudy(target, "ffff0000"); }));
  EXPECT_TRUE(target.empty());
}
