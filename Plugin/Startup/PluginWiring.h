/**
 * The start-up of the plug-in once its options are read, and the way back.
 * Start() builds what the options ask for: the decision log and the metrics,
 * then the running Authorizer (the URI and permission parsers, the caches,
 * the web-service client behind its cache, the shared layer); it logs what
 * is enabled, then registers the change listener, the routes and the request
 * filter through the plug-in's global context (PluginContext.h), which must
 * be set. Reset() destroys the running Authorizer again, and with it what it
 * owns (its decision log and its metrics).
 *
 * VantiroPluginInitialize and VantiroPluginFinalize use it, and so do the
 * tests and fuzzers that need the plug-in's own wiring around a test host.
 * Failures raise VantiroException; a refused registration fails the start.
 *
 * Both run on one thread while the host calls no callback (before the first,
 * after the last).
 */
#pragma once

#include "../Decision/Authorizer.h"

#include <cstdint>
#include <memory>

namespace VantiroPlugins
{
  class PluginOptions;

  class PluginWiring
  {
  public:
    /** Entries that each cache of the parser and of the cached service holds at most. */
    static const uint32_t DEFAULT_CACHE_SIZE = 10000;

    /** The first part of Start(): the decision log and the metrics, the URI and permission
     *  parsers, and the lines that say what the web-service URLs enable. The start-up runs it
     *  from PluginOptions::Read() once the URLs and rules are read, so that the lines come
     *  before those of the options read later, and hands them to Start(). */
    static std::unique_ptr<Authorizer::Parts> StartParsers(const PluginOptions& options,
                                                           uint32_t cacheSize = DEFAULT_CACHE_SIZE);

    /** Builds and registers; cacheSize is made small by tests, so that the caches evict. */
    static void Start(const PluginOptions& options, uint32_t cacheSize = DEFAULT_CACHE_SIZE);

    /** The same over what StartParsers() built. */
    static void Start(const PluginOptions& options, std::unique_ptr<Authorizer::Parts> parsers,
                      uint32_t cacheSize = DEFAULT_CACHE_SIZE);

    /** What Start() runs, without registering anything: the Authorizer of the options over what
     *  StartParsers() built (the caches, the web-service client, the shared layer). */
    static std::unique_ptr<Authorizer> BuildAuthorizer(const PluginOptions& options,
                                                       std::unique_ptr<Authorizer::Parts> parsers,
                                                       uint32_t cacheSize = DEFAULT_CACHE_SIZE);

    /** The running Authorizer destroyed (its shared layer stopped first), its decision log
     *  written out and closed, its metrics gone. Never throws. */
    static void Reset() noexcept;
  };
}
