// Reads an OpAMP supervisor configuration (YAML, npm yaml) and prints what a supervisor takes
// from it to reach its server, as one JSON line:
//   {"endpoint":URL,"authorization":TEXT,"token":TEXT,"environment":TEXT,"capabilities":{...}}
// Usage: node supervisor_config.mjs FILE
import {readFileSync} from 'node:fs';
import {parse} from 'yaml';

const doc = parse(readFileSync(process.argv[2], 'utf8'));
const authorization = doc.server.headers.Authorization;
process.stdout.write(
  JSON.stringify({
    endpoint: doc.server.endpoint,
    authorization,
    token: authorization.replace(/^Bearer /, ''),
    environment: doc.agent.description.non_identifying_attributes['dovretan.environment'],
    capabilities: doc.capabilities,
    executable: doc.agent.executable,
    storage: doc.storage.directory,
  }) + '\n'
);
