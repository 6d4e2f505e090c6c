/**
 * The host of the fuzzers that link the plug-in's core: a stand-in host with
 * the sample store, reached through one forwarding context that is the
 * plug-in's global context for the whole process (logging in plug-in mode).
 * Renew() replaces the stand-in host by a fresh one; RestoreStore() puts the
 * sample store back after an input changed it, and BeginInput() forgets what
 * the host counted, so that nothing piles up over millions of runs. Log lines
 * are counted, not kept.
 *
 * Used from the fuzzer's thread only, except that the plug-in may call the
 * forwarding context from its own threads while an input runs; Renew() is
 * called between inputs.
 */
#pragma once

#include "HostStandIn/StandInHost.h"

#include <atomic>
#include <memory>

namespace VantiroFuzz
{
  class FuzzHost
  {
  private:
    std::unique_ptr<HostStandIn::StandInHost> host_;
    VantiroPluginContext context_;
    std::atomic<unsigned int> errors_;

    FuzzHost();

    static VantiroPluginErrorCode InvokeThunk(VantiroPluginContext* context,
                                              VantiroPluginService service,
                                              const void* params);
    static void FreeThunk(void* buffer);

  public:
    /** Created on first use; the global context is set then. */
    static FuzzHost& Get();

    HostStandIn::StandInHost& GetHost() { return *host_; }
    VantiroPluginContext* GetContext() { return &context_; }

    /** A fresh stand-in host with the sample store; the error count restarts at 0. */
    void Renew();

    /** Puts the store back to the sample hierarchy (cheaper than Renew()). */
    void RestoreStore();

    /** Forgets the call counts (one entry per URI would pile up) and the error count. */
    void BeginInput();

    /** ERROR lines since the last Renew(). */
    unsigned int CountErrors() const { return errors_.load(); }
  };
}
