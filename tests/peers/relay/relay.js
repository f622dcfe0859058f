// A relay of the agent stream on @grpc/grpc-js: the agent connects to it over mutual TLS, and
// it opens the same stream to the real server with the agent's own client certificate, so the
// server sees the agent's messages as they are and the agent gets what the server sends. A
// control endpoint injects what the server itself never sends:
//
//   POST /command {"type": "...", "params": {...}}        a Command to the agent
//   POST /push    {"config", "version", "config_hash", "files"}   a ConfigPush to the agent
//   POST /report  {"discovery_report": {...}} (or another AgentMessage member)
//                                                          an agent message to the server
//   POST /hold    {"pushes": true|false}   while true, the server's configuration pushes are
//                                          printed (with "held": true) but not passed on
//   POST /renewals {"drop": n, "delay_ms": ms}   the next n RenewCertificate answers are lost
//                                          on the way (the agent gets UNAVAILABLE); each answer
//                                          is passed on ms after it arrived
//
// Each answers 200 once written, 409 while no agent stream is open (/hold and /renewals
// always 200). Every message that passes is printed as one JSON line {"from": "agent"|"server",
// "message": {...}}; a certificate renewal as {"from": "agent"|"server", "renewal": {...}}
// (a lost answer: {"from": "relay", "renewal_dropped": {...}}, a refusal: {"from": "server",
// "renewal_error": {"code", "details"}}).
//
// Every call to the server presents the agent's certificate as its files hold it at that
// moment, so a renewed certificate is used from the agent's next stream or call on.
// --insecure-upstream talks to --target without TLS (the server's plain port).
//
//   node relay.js --proto agent.proto --cert server.crt --key server.key --ca ca.crt \
//                 --target 127.0.0.1:50051 --agent-cert client.crt --agent-key client.key
//
// Prints "listening <grpc port> <control port>" once both accept connections on 127.0.0.1.
'use strict';
const fs = require('fs');
const http = require('http');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function arg(name) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const def = protoLoader.loadSync(arg('proto'), { keepCase: true, longs: Number, defaults: true });
const pkg = grpc.loadPackageDefinition(def).pelistrand.agent.v1;
const ca = fs.readFileSync(arg('ca'));
const insecureUpstream = process.argv.includes('--insecure-upstream');

// A client of the server with the agent's certificate as its files hold it now.
function upstream() {
  const creds = insecureUpstream
    ? grpc.credentials.createInsecure()
    : grpc.credentials.createSsl(ca, fs.readFileSync(arg('agent-key')),
                                 fs.readFileSync(arg('agent-cert')));
  return new pkg.AgentService(arg('target'), creds,
                              { 'grpc.ssl_target_name_override': 'localhost' });
}

function print(from, message) {
  process.stdout.write(JSON.stringify({ from, message }) + '\n');
}

let current = null;  // { agent, server, id }
let holdPushes = false;

function connect(agentCall) {
  const client = upstream();
  const serverCall = client.Connect();
  serverCall.on('status', () => client.close());
  const link = { agent: agentCall, server: serverCall, id: '' };
  current = link;
  agentCall.on('data', (msg) => {
    if (msg.agent_id) link.id = msg.agent_id;
    print('agent', msg);
    serverCall.write(msg);
  });
  agentCall.on('end', () => serverCall.end());
  agentCall.on('error', () => serverCall.cancel());
  agentCall.on('cancelled', () => serverCall.cancel());
  serverCall.on('data', (msg) => {
    if (holdPushes && msg.config_push) {
      process.stdout.write(JSON.stringify({ from: 'server', held: true, message: msg }) + '\n');
      return;
    }
    print('server', msg);
    agentCall.write(msg);
  });
  serverCall.on('end', () => agentCall.end());
  serverCall.on('error', (err) => {
    if (current === link) current = null;
    // Ends the agent's call with the server's status.
    agentCall.emit('error', { code: err.code, details: err.details });
  });
  serverCall.on('status', () => {
    if (current === link) current = null;
  });
}

const renewals = { drop: 0, delayMs: 0 };

function line(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function renewCertificate(call, callback) {
  line({ from: 'agent', renewal: call.request });
  const client = upstream();
  client.RenewCertificate(call.request, (err, resp) => {
    client.close();
    const pass = () => {
      if (err) {
        line({ from: 'server', renewal_error: { code: err.code, details: err.details } });
        callback({ code: err.code, details: err.details });
      } else if (renewals.drop > 0) {
        renewals.drop--;
        line({ from: 'relay', renewal_dropped: resp });
        callback({ code: grpc.status.UNAVAILABLE, details: 'answer lost on the way' });
      } else {
        line({ from: 'server', renewal: resp });
        callback(null, resp);
      }
    };
    if (renewals.delayMs > 0) setTimeout(pass, renewals.delayMs); else pass();
  });
}

const server = new grpc.Server();
server.addService(pkg.AgentService.service,
                  { Connect: connect, RenewCertificate: renewCertificate });
const creds = grpc.ServerCredentials.createSsl(
  ca, [{ private_key: fs.readFileSync(arg('key')), cert_chain: fs.readFileSync(arg('cert')) }],
  true);

function body(req) {
  return new Promise((resolve) => {
    let text = '';
    req.on('data', (c) => { text += c; });
    req.on('end', () => resolve(text ? JSON.parse(text) : {}));
  });
}

const control = http.createServer(async (req, res) => {
  const b = await body(req);
  if (req.url === '/renewals') {
    renewals.drop = b.drop || 0;
    renewals.delayMs = b.delay_ms || 0;
    res.writeHead(200);
    res.end('ok\n');
    return;
  }
  if (req.url === '/hold') {
    holdPushes = !!b.pushes;
    res.writeHead(200);
    res.end('ok\n');
    return;
  }
  if (!current) {
    res.writeHead(409);
    res.end('no agent stream\n');
    return;
  }
  if (req.url === '/command') {
    const msg = { command: { type: b.type, params: b.params || {} } };
    print('relay', msg);
    current.agent.write(msg);
  } else if (req.url === '/push') {
    const msg = { config_push: { config: b.config || '', version: b.version || 0,
                                 config_hash: b.config_hash || '', files: b.files || {} } };
    print('relay', msg);
    current.agent.write(msg);
  } else if (req.url === '/report') {
    const msg = Object.assign({ agent_id: current.id }, b);
    print('relay', msg);
    current.server.write(msg);
  } else {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200);
  res.end('ok\n');
});

server.bindAsync('127.0.0.1:0', creds, (err, port) => {
  if (err) throw err;
  control.listen(0, '127.0.0.1', () => {
    console.log(`listening ${port} ${control.address().port}`);
  });
});
process.on('SIGTERM', () => process.exit(0));
