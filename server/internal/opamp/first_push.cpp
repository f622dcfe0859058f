/*
 * Builds the callback that gives a newly described agent its configuration. The callback picks the
 * clone directory, generates the files, pushes them and then offers own metrics, in that order. A
 * generation or push that throws ends it early, so the offer follows a push that went through
 * without an exception.
 */
#include "server/internal/opamp/first_push.h"

#include "server/internal/configgen/generate.h"
#include "server/internal/logging/logging.h"

namespace dovretan::opamp {

AgentReadyFunc NewFirstDescriptionPush(store::DataStore& store, Server& server,
                                       FirstPushOptions options) {
  return [&store, &server, options](const Context& ctx, const std::string& id) {
    // Collectors get what was published: generation reads the production clone.
    std::string tree = options.production_clone_path;
    // The settings are read on each call, so a changed clone path applies from the next agent on.
    // If the read throws, tree keeps the path from options.
    try {
      auto settings = store.GitSettings().Get(ctx);
      if (!settings.productionClonePath.empty()) tree = settings.productionClonePath;
    } catch (const std::exception&) {
    }
    configgen::GenerateResult gen;
    try {
      gen = configgen::GenerateBroadcastConfig(ctx, &store, id, tree,
                                               {.ServerURL = options.external_url,
                                                .CollectorID = id,
                                                .HostMetrics = true,
                                                .ServiceTelemetry = true});
    } catch (const std::exception& e) {
      logging::Warn("opamp.auto-push: config generation failed",
                    {{"collectorId", id}, {"err", e.what()}});
      return;
    }
    std::map<std::string, std::string> files = gen.Files;
    // A single generated text is pushed as config.yaml, unless the generator already gave a file
    // of that name or the format is alloy; an alloy result is pushed with just the entries of
    // gen.Files.
    if (!gen.Config.empty() && !files.contains("config.yaml") && gen.Format != "alloy") {
      files["config.yaml"] = gen.Config;
    }
    try {
      server.PushConfig(ctx, id, files);
    } catch (const std::exception& e) {
      logging::Warn("opamp.auto-push: PushConfig failed", {{"collectorId", id}, {"err", e.what()}});
      return;
    }
    logging::Info("opamp.auto-push: config delivered",
                  {{"collectorId", id}, {"files", files.size()}});
    try {
      server.OfferOwnMetrics(ctx, id);
    } catch (const std::exception& e) {
      logging::Warn("opamp.auto-push: OfferOwnMetrics failed",
                    {{"collectorId", id}, {"err", e.what()}});
    }
  };
}

}  // namespace dovretan::opamp
