// One exchange with a loopback web service through Framework/HttpClient, as
// the web-service client makes it (POST of a small JSON body, JSON answer):
// over a connection kept from the previous exchange of the thread, and over
// a new connection each time (the server closes every connection after its
// answer, as a client without keep-alive would), for http:// and https://.
// Side by side in one run, so that the ratios can be read.

#include "Framework/HttpClient.h"
#include "Framework/WebServiceParameters.h"
#include "Tests/Support/TestCertificates.h"
#include "Tests/Support/TestWebService.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace
{
  VantiroTests::TestCertificates* certificates_ = nullptr;


  void Exchange(benchmark::State& state, bool https, bool keepAlive)
  {
    VantiroTests::TestServerOptions options;
    options.keepAlive = keepAlive;
    Vantiro::WebServiceParameters parameters;
    if (https)
    {
      options.certificateFile = certificates_->GetCertificate("Server");
      options.keyFile = certificates_->GetKey("Server");
      parameters.SetCaBundleFile(certificates_->GetAuthority());
    }

    VantiroTests::TestWebService service(options);
    service.AnswerTokenValidation(true, 60);
    const std::string url = service.GetTokenValidationUrl();

    for (auto _ : state)
    {
      Vantiro::HttpClient client(parameters, "");
      client.SetUrl(url);
      client.SetMethod(Vantiro::HttpMethod_Post);
      client.AssignBody("{\"method\":\"get\",\"level\":\"study\",\"token-key\":\"token\",\"token-value\":\"t\"}");
      client.AddHeader("Content-Type", "application/json");
      client.AddHeader("Expect", "");

      Json::Value answer;
      client.ApplyAndThrowException(answer);
      if (!answer["granted"].asBool())
      {
        state.SkipWithError("unexpected answer");
        break;
      }
    }

    state.counters["connections"] = static_cast<double>(service.CountConnections());
  }
}


int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
  {
    return 2;
  }

  Vantiro::HttpClient::GlobalInitialize();
  VantiroTests::TestCertificates certificates;
  certificates_ = &certificates;

  benchmark::RegisterBenchmark("exchange/http/new_connection", Exchange, false, false)->UseRealTime();
  benchmark::RegisterBenchmark("exchange/http/kept_connection", Exchange, false, true)->UseRealTime();
  benchmark::RegisterBenchmark("exchange/https/new_connection", Exchange, true, false)->UseRealTime();
  benchmark::RegisterBenchmark("exchange/https/kept_connection", Exchange, true, true)->UseRealTime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
