/**
 * A viewer opening a study, as the dev host sees it: the stand-in host with a
 * generated study of 500 instances (4 series), the dev host's HTTP front
 * (HostStandIn/DevHostServer, with its own routes for instance files and
 * DICOMweb frames) on 127.0.0.1, the loopback web service, and 16 kept-alive
 * client connections, each opened before any timing. One pass GETs the file
 * and the DICOMweb frame of every instance (1000 GETs), each connection taking
 * the next request as soon as it has its previous answer. The first pass is
 * cold (the plug-in has just started: no profile, no grant, no hierarchy in
 * its caches), the next ones are warm.
 *
 *   VantiroViewerLoad --vantiro-mode=user|resource|validation|provider|none [--passes=N] [--vantiro-out=FILE]
 *
 *   user        dev host configuration, the header "token" of a user whose label the study carries
 *   provider    dev host configuration and an identity provider (LoopbackIdentityProvider), the
 *               header "Authorization" with the provider's token of a user whose label the study carries
 *   resource    dev host configuration, a resource token that grants the study (it has no user profile)
 *   validation  token validation only configured, the same resource token
 *   none        the dev host without the plug-in
 *
 * Writes one line per pass to FILE (default stdout): "pass seconds requests failed web-service-exchanges
 * web-service-connections host-rest-calls", pass 0 being the cold one. The plug-in's log lines are counted
 * and dropped, and so are the dev host's request lines (for every mode), so that the figures are the
 * plug-in's work and not a log's.
 */
#include "BenchmarkPlugin.h"
#include "LoopbackIdentityProvider.h"

#include "HostStandIn/DevHostLog.h"
#include "HostStandIn/DevHostRoutes.h"
#include "HostStandIn/DevHostServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace VantiroBenchmarks;

namespace
{
  const size_t SERIES = 4;
  const size_t INSTANCES = 500;
  const size_t CONNECTIONS = 16;
  const char* const STUDY_UID = "1.2.826.0.1.99.500";

  std::string HexId(unsigned int prefix, size_t index)
  {
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%08x-%08zx", prefix, index);
    return buffer;
  }

  /** The generated study; returns the 2 x INSTANCES paths of a viewer's pass. */
  std::vector<std::string> FillStudy(HostStandIn::DicomStore& store)
  {
    const std::string patient = HexId(0xa5000000, 0);
    const std::string study = HexId(0xb5000000, 0);
    store.AddPatient(patient, "VIEWER-1");
    store.AddStudy(study, patient, STUDY_UID, {"cardio"});

    std::vector<std::string> files;
    std::vector<std::string> frames;
    for (size_t s = 0; s < SERIES; s++)
    {
      const std::string series = HexId(0xc5000000, s);
      const std::string seriesUid = std::string(STUDY_UID) + "." + std::to_string(s + 1);
      store.AddSeries(series, study, seriesUid);

      for (size_t i = 0; i < INSTANCES / SERIES; i++)
      {
        const std::string instance = HexId(0xd5000000, s * (INSTANCES / SERIES) + i);
        const std::string instanceUid = seriesUid + "." + std::to_string(i + 1);
        store.AddInstance(instance, series, instanceUid);
        files.push_back("/instances/" + instance + "/file");
        frames.push_back("/dicom-web/studies/" + std::string(STUDY_UID) + "/series/" + seriesUid +
                         "/instances/" + instanceUid + "/frames/1");
      }
    }

    // A viewer asks for an instance's header and its pixels one after the other
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); i++)
    {
      paths.push_back(files[i]);
      paths.push_back(frames[i]);
    }
    return paths;
  }


  /** CONNECTIONS threads, each with its own kept-alive connection, that run passes when told. */
  class Viewer
  {
  private:
    const std::vector<std::string>& paths_;
    httplib::Headers headers_;
    std::vector<std::unique_ptr<httplib::Client> > clients_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned int pass_ = 0;      // the pass the threads are told to run
    bool stop_ = false;
    unsigned int opened_ = 0;
    unsigned int finished_ = 0;  // threads done with the current pass
    std::atomic<size_t> next_{0};
    std::atomic<size_t> failed_{0};

    void Work(size_t index)
    {
      httplib::Client& client = *clients_[index];

      // The connection is opened before timing, with a request that the plug-in does not check
      client.Get("/ui/app/index.html", headers_);
      unsigned int done = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_++;
      }
      changed_.notify_all();

      for (;;)
      {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || pass_ > done; });
          if (stop_)
          {
            return;
          }
        }

        for (;;)
        {
          const size_t i = next_++;
          if (i >= paths_.size())
          {
            break;
          }

          httplib::Result result = client.Get(paths_[i].c_str(), headers_);
          if (!result || result->status != 200)
          {
            failed_++;
          }
        }

        done++;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          finished_++;
        }
        changed_.notify_all();
      }
    }

  public:
    Viewer(int port, const std::vector<std::string>& paths, const std::string& token,
           const std::string& header = "token") :
      paths_(paths)
    {
      if (!token.empty())
      {
        headers_.emplace(header, token);
      }

      for (size_t i = 0; i < CONNECTIONS; i++)
      {
        clients_.emplace_back(new httplib::Client("127.0.0.1", port));
        clients_.back()->set_keep_alive(true);
        clients_.back()->set_read_timeout(30, 0);
        clients_.back()->set_tcp_nodelay(true);
      }

      for (size_t i = 0; i < CONNECTIONS; i++)
      {
        threads_.emplace_back([this, i] { Work(i); });
      }

      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return opened_ == CONNECTIONS; });
    }

    ~Viewer()
    {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      for (std::thread& thread : threads_)
      {
        thread.join();
      }
    }

    /** One pass; returns its wall time in seconds. */
    double Run(size_t& failed)
    {
      failed_ = 0;
      next_ = 0;

      const auto start = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = 0;
        pass_++;
      }
      changed_.notify_all();

      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ == CONNECTIONS; });
      }
      const auto end = std::chrono::steady_clock::now();

      failed = failed_;
      return std::chrono::duration<double>(end - start).count();
    }
  };
}


int main(int argc, char** argv)
{
  std::string mode = "user";
  std::string outFile;
  unsigned int passes = 6;

  for (int i = 1; i < argc; i++)
  {
    const std::string arg = argv[i];
    if (arg.compare(0, 15, "--vantiro-mode=") == 0)
    {
      mode = arg.substr(15);
    }
    else if (arg.compare(0, 14, "--vantiro-out=") == 0)
    {
      outFile = arg.substr(14);
    }
    else if (arg.compare(0, 9, "--passes=") == 0)
    {
      passes = static_cast<unsigned int>(std::stoul(arg.substr(9)));
    }
    else
    {
      std::cerr << "VantiroViewerLoad: unknown option " << arg << std::endl;
      return 2;
    }
  }

  try
  {
    BenchmarkPlugin plugin(0, /* keep-alive web service */ true);
    const std::vector<std::string> paths = FillStudy(plugin.GetHost().GetStore());

    std::string token;
    std::string header = "token";
    std::unique_ptr<LoopbackIdentityProvider> provider;
    if (mode == "provider")
    {
      provider.reset(new LoopbackIdentityProvider);
      Json::Value extra;
      extra["OpenIdConnect"] = provider->GetOption();
      plugin.Start(Configuration_UsersAndResourceTokens, extra);
      header = "Authorization";
      token = "Bearer " + provider->IssueToken("viewer");
    }
    else if (mode == "user")
    {
      plugin.Start(Configuration_UsersAndResourceTokens);
      token = BenchmarkPlugin::USER_TOKEN;
    }
    else if (mode == "resource")
    {
      plugin.Start(Configuration_UsersAndResourceTokens);
      token = BenchmarkPlugin::RESOURCE_TOKEN;
    }
    else if (mode == "validation")
    {
      plugin.Start(Configuration_ResourceTokensOnly);
      token = BenchmarkPlugin::RESOURCE_TOKEN;
    }
    else if (mode == "none")
    {
      token = BenchmarkPlugin::USER_TOKEN;  // sent all the same; nobody reads it
    }
    else
    {
      std::cerr << "unknown --vantiro-mode: " << mode << std::endl;
      return 2;
    }

    Json::Value system;
    system["Name"] = "viewer load";
    const HostStandIn::DevHostRoutes routes(plugin.GetHost().GetStore(), "/dicom-web/", system);
    std::ostream discarded(nullptr);
    HostStandIn::DevHostLog log(discarded);
    HostStandIn::DevHostServer server(plugin.GetHost(), routes, log);
    const int port = server.Bind("127.0.0.1", 0);
    if (port <= 0)
    {
      throw std::runtime_error("the dev host cannot bind 127.0.0.1");
    }
    std::thread serving([&server] { server.Run(); });

    std::ostringstream out;
    {
      Viewer viewer(port, paths, token, header);
      for (unsigned int pass = 0; pass < passes; pass++)
      {
        const size_t webServiceRequests = plugin.GetWebService().CountRequests();
        const size_t webServiceConnections = plugin.GetWebService().CountConnections();
        const unsigned int restCalls = plugin.GetHost().GetTotalRestCount();

        size_t failed = 0;
        const double seconds = viewer.Run(failed);

        out << pass << " " << seconds << " " << paths.size() << " " << failed << " "
            << plugin.GetWebService().CountRequests() - webServiceRequests << " "
            << plugin.GetWebService().CountConnections() - webServiceConnections << " "
            << plugin.GetHost().GetTotalRestCount() - restCalls << "\n";
      }
    }

    server.Stop();
    serving.join();

    // Where the exchanges went, on stderr
    std::map<std::string, size_t> byPath;
    for (const VantiroTests::RecordedRequest& request : plugin.GetWebService().GetRequests())
    {
      byPath[request.method + " " + request.path]++;
    }
    for (const auto& item : byPath)
    {
      std::cerr << "web service: " << item.second << " x " << item.first << std::endl;
    }

    if (outFile.empty())
    {
      std::cout << out.str() << std::flush;
    }
    else
    {
      std::ofstream file(outFile, std::ios::binary);
      file << out.str();
      if (!file)
      {
        std::cerr << "cannot write " << outFile << std::endl;
        return 1;
      }
    }
    return 0;
  }
  catch (const std::exception& e)
  {
    std::cerr << "VantiroViewerLoad: " << e.what() << std::endl;
    return 1;
  }
}
