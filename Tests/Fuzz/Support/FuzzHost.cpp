#include "FuzzHost.h"

#include "Framework/Logging.h"
#include "PluginWrapper/PluginContext.h"
#include "Tests/Support/PluginTestHost.h"

namespace VantiroFuzz
{
  FuzzHost::FuzzHost() :
    errors_(0)
  {
    Renew();

    context_.hostData = this;
    context_.vantiroVersion = "mainline";
    context_.Free = &FuzzHost::FreeThunk;
    context_.InvokeService = &FuzzHost::InvokeThunk;

    VantiroPlugins::SetGlobalContext(&context_);
    Vantiro::Logging::InitializePluginContext(&context_, "authorization");
  }


  FuzzHost& FuzzHost::Get()
  {
    static FuzzHost* instance = new FuzzHost;  // never destroyed: the plug-in may log at exit
    return *instance;
  }


  void FuzzHost::Renew()
  {
    // Destroys the old host before the new one is built, so the two never coexist.
    host_.reset();
    host_.reset(new HostStandIn::StandInHost);
    FillSampleStore(host_->GetStore());
    errors_ = 0;
    // Installed after the store is filled, so lines logged by the filling are not counted.
    host_->SetLogSink([this] (const HostStandIn::LogLine& line)
    {
      if (line.level == 0)
      {
        errors_++;
      }
    });
  }


  void FuzzHost::RestoreStore()
  {
    HostStandIn::DicomStore& store = host_->GetStore();
    // Patients left behind would clash with the refill, since the store refuses duplicates.
    for (const std::string& patient : store.List(HostStandIn::Level_Patient))
    {
      store.Remove(HostStandIn::Level_Patient, patient);
    }

    FillSampleStore(store);
  }


  void FuzzHost::BeginInput()
  {
    host_->ResetCounts();
    errors_ = 0;
  }


  VantiroPluginErrorCode FuzzHost::InvokeThunk(VantiroPluginContext* context,
                                               VantiroPluginService service,
                                               const void* params)
  {
    VantiroPluginContext* target = Get().host_->GetContext();
    return target->InvokeService(target, service, params);
  }


  void FuzzHost::FreeThunk(void* buffer)
  {
    VantiroPluginContext* target = Get().host_->GetContext();
    target->Free(buffer);
  }
}
