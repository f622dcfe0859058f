// An independent OpAMP agent on the plain-HTTP transport (npm @elastic/opamp-client-node) for the
// end-to-end tests. Prints one JSON line per event on standard output:
//   {"event":"poll","n":N,"flags":F,"described":bool,"remoteConfig":bool}  after each exchange
//   {"event":"config","poll":N,"hash":HEX,"files":{name:contentType}}      a remote configuration
//   {"event":"redescribed","poll":N}   a description sent again after the server asked for it
//   {"event":"fail","error":TEXT}      a refused exchange
// Usage: node agent.mjs --endpoint URL --token T --mode applied|failed|watch [--polls N]
//   applied/failed: acknowledge the first configuration so, then stop after N more polls (2);
//   watch: acknowledge APPLIED, print {"event":"idle"} and poll only every --idle seconds (8),
//   and stop once the description went out again after a ReportFullState request (a server
//   restart in that pause).
import diagnostics_channel from 'node:diagnostics_channel';
import {
  createOpAMPClient,
  AgentCapabilities,
  RemoteConfigStatuses,
} from '@elastic/opamp-client-node';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const mode = args.mode || 'applied';
const extraPolls = Number(args.polls || 2);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const hex = (u8) => Buffer.from(u8 || []).toString('hex');

let polls = 0;
let ackedAt = -1;
let fullStateAsked = false;
let done = false;

const client = createOpAMPClient({
  endpoint: args.endpoint,
  headers: {Authorization: `Bearer ${args.token}`},
  heartbeatIntervalSeconds: 0.5,
  diagEnabled: true,
  capabilities:
    BigInt(AgentCapabilities.AgentCapabilities_AcceptsRemoteConfig) |
    BigInt(AgentCapabilities.AgentCapabilities_ReportsRemoteConfig),
  onMessage: ({remoteConfig}) => {
    if (!remoteConfig || ackedAt >= 0) return;
    const files = {};
    for (const [name, f] of Object.entries(remoteConfig.config?.configMap || {})) {
      files[name] = f.contentType;
    }
    out({event: 'config', poll: polls, hash: hex(remoteConfig.configHash), files});
    client.setRemoteConfigStatus(
      mode === 'failed'
        ? {
            status: RemoteConfigStatuses.RemoteConfigStatuses_FAILED,
            lastRemoteConfigHash: remoteConfig.configHash,
            errorMessage: 'bad pipeline',
          }
        : {
            status: RemoteConfigStatuses.RemoteConfigStatuses_APPLIED,
            lastRemoteConfigHash: remoteConfig.configHash,
          }
    );
    ackedAt = polls;
  },
});

async function finish(code) {
  if (done) return;
  done = true;
  await client.shutdown();
  process.exit(code);
}

diagnostics_channel.subscribe('opamp-client.send.success', ({a2s, s2a}) => {
  polls++;
  const described = !!a2s.agentDescription;
  if (fullStateAsked && described) {
    out({event: 'redescribed', poll: polls});
    if (mode === 'watch') finish(0);
  }
  const flags = Number(s2a.flags || 0n);
  if (ackedAt >= 0 && (flags & 1) !== 0) fullStateAsked = true;
  out({event: 'poll', n: polls, flags, described, remoteConfig: !!s2a.remoteConfig});
  if (mode !== 'watch' && ackedAt >= 0 && polls >= ackedAt + extraPolls) finish(0);
  if (mode === 'watch' && ackedAt >= 0 && polls === ackedAt + 1) {
    // Quiet for a while, so the server can restart between two polls.
    client.setHeartbeatIntervalSeconds(Number(args.idle || 8));
    out({event: 'idle', poll: polls});
  }
});
diagnostics_channel.subscribe('opamp-client.send.fail', ({err}) => {
  out({event: 'fail', error: String(err && err.message ? err.message : err)});
});

client.setAgentDescription({
  identifyingAttributes: {'service.name': 'otelcol-contrib', 'service.version': '0.120.0'},
  nonIdentifyingAttributes: {'host.name': 'peer-host', 'os.type': 'linux', 'host.arch': 'amd64'},
});
client.start();
setTimeout(() => finish(1), Number(args.timeout || 60000));
