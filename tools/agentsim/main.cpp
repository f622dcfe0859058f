// agentsim: simulated agents for the agent channel.
//
//   agentsim load --target 127.0.0.1:50052 --agents 300 --heartbeat-phase 60 [--no-storm]
//       runs a load of simulated agents on the server's plain port and prints a JSON summary;
//   agentsim cert --store state.db --secret S --id agent-1 --out DIR
//       signs a client certificate with the internal CA of a stopped server's store and writes
//       DIR/<id>.crt and DIR/<id>.key.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/agentsim/load.h"
#include "tools/agentsim/pki.h"

// Parses the command line into local variables and then runs the one subcommand that was picked.
// The load path copies the parsed values into a LoadOptions, hands it to RunLoad and turns the
// LoadResult into JSON and an exit code. The cert path passes its strings to IssueFromStore and
// writes the returned PEM texts to disk. Results go to stdout, while progress and errors go to
// stderr.
int main(int argc, char** argv) {
  using namespace dovretan::agentsim;
  CLI::App app{"Simulated agents for the agent channel"};
  // Exactly one subcommand must be given, which is why the code below tests load_cmd alone and
  // treats the other case as cert.
  app.require_subcommand(1);

  LoadOptions load;
  // Plain ints for CLI11 to fill; they become chrono seconds after parsing. The values here apply
  // when the flags are absent.
  int interval_s = 15, phase_s = 60;
  bool no_storm = false;
  auto* load_cmd = app.add_subcommand("load", "run a load of simulated agents");
  load_cmd->add_option("--target", load.target, "host:port of the plain listener")->required();
  load_cmd->add_option("--agents", load.agents, "number of agents");
  load_cmd->add_option("--rate", load.registrationsPerSecond, "registrations per second");
  load_cmd->add_option("--interval", interval_s, "heartbeat interval, seconds");
  load_cmd->add_option("--heartbeat-phase", phase_s, "length of the heartbeat phase, seconds");
  load_cmd->add_option("--components", load.components, "component metrics per heartbeat");
  load_cmd->add_option("--prefix", load.prefix, "agent id prefix");
  load_cmd->add_flag("--no-storm", no_storm, "skip the reconnect storm");

  std::string store_path, secret, id, out_dir = ".";
  auto* cert_cmd = app.add_subcommand("cert", "issue a client certificate from a stopped store");
  cert_cmd->add_option("--store", store_path, "the server's store file")->required();
  cert_cmd->add_option("--secret", secret, "ca.serverSecret")->required();
  cert_cmd->add_option("--id", id, "collector id (certificate common name)")->required();
  cert_cmd->add_option("--out", out_dir, "output directory");

  // The macro returns from main on a parse error or --help, so the code below runs with the
  // required options present.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*load_cmd) {
      // The flag is negative and the option positive: without --no-storm, no_storm stays false and
      // storm becomes true.
      load.storm = !no_storm;
      load.heartbeatInterval = std::chrono::seconds(interval_s);
      load.heartbeatPhase = std::chrono::seconds(phase_s);
      // Phases are reported on stderr so that stdout holds nothing but the JSON and can be piped
      // to a parser.
      load.onPhase = [](const std::string& p) { std::cerr << "phase: " << p << std::endl; };
      LoadResult r = RunLoad(load);
      nlohmann::json j = {{"agents", r.agents},
                          {"rampSeconds", r.rampSeconds},
                          {"stormReconnectSeconds", r.stormReconnectSeconds},
                          {"heartbeatsSent", r.heartbeatsSent},
                          {"streamsEndedEarly", r.streamsEndedEarly}};
      std::cout << j.dump(2) << std::endl;
      // One stream that ended early is enough for exit code 1, so a script can detect a bad run
      // without reading the JSON.
      return r.streamsEndedEarly == 0 ? 0 : 1;
    }
    IssuedPEM c = IssueFromStore(store_path, secret, id);
    // Succeeds without change when the directory already exists, so several ids can be written to
    // one place.
    std::filesystem::create_directories(out_dir);
    std::ofstream(std::filesystem::path(out_dir) / (id + ".crt")) << c.certPEM;
    std::ofstream key(std::filesystem::path(out_dir) / (id + ".key"));
    key << c.keyPEM;
    std::filesystem::permissions(
        std::filesystem::path(out_dir) / (id + ".key"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::cout << "serial " << c.serialHex << std::endl;
    return 0;
  } catch (const std::exception& e) {
    // Exceptions from both subcommands end here as one line on stderr and exit code 1.
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
