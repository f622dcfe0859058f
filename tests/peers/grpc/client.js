// An independent agent-protocol client on @grpc/grpc-js: opens Connect, registers, sends one
// heartbeat, half-closes and prints the stream's final status as JSON.
//
//   node client.js --target 127.0.0.1:50052 --proto agent.proto --id agent-9 \
//                  [--ca ca.crt --cert c.crt --key c.key]
'use strict';
const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function arg(name) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const def = protoLoader.loadSync(arg('proto'), { keepCase: true, longs: String, defaults: true });
const pkg = grpc.loadPackageDefinition(def).pelistrand.agent.v1;
let creds = grpc.credentials.createInsecure();
const options = {};
if (arg('ca')) {
  creds = grpc.credentials.createSsl(
    fs.readFileSync(arg('ca')),
    arg('key') ? fs.readFileSync(arg('key')) : null,
    arg('cert') ? fs.readFileSync(arg('cert')) : null);
  options['grpc.ssl_target_name_override'] = 'localhost';
}
const client = new pkg.AgentService(arg('target'), creds, options);
const id = arg('id');
const call = client.Connect();
call.on('data', () => {});
call.on('error', (err) => {
  console.log(JSON.stringify({ code: err.code, details: err.details }));
  process.exit(0);
});
call.on('status', (st) => {
  if (st.code === grpc.status.OK) {
    console.log(JSON.stringify({ code: st.code, details: st.details }));
    process.exit(0);
  }
});
call.write({
  agent_id: id,
  registration: { hostname: 'node-host', version: '9.9.9', collector_type: 'otelcol',
                  environment: 'peer' },
});
call.write({
  agent_id: id,
  heartbeat: { cpu_percent: 5, memory_mb: 64, component_metrics: [
    { component_key: 'receiver/otlp', component_type: 'receiver', records_per_sec: 42 }] },
});
call.end();
