// A fake collector's own metrics endpoint: the OpenTelemetry Collector's counter names, counted
// up by prom-client at a known rate, served as Prometheus text.
//
//   node collector.mjs [RATE] [--port P] [--config FILE] [--build NAME]
//     RATE: spans per second accepted by receiver "otlp" (default 300); P: the port (default:
//     any free one); FILE: the configuration it runs with, read once at the start; NAME: a
//     label of the executable that started it.
//
// Prints "listening <port>" once it accepts connections on 127.0.0.1. Paths:
//   /metrics   the metrics (receiver/otlp split over two transports, 2:1; exporter/otlphttp);
//              503 when the configuration holds the line "fake-collector: unhealthy"
//   /status    JSON {pid, build, configHash}: this process and the SHA-256 of its configuration
//   /missing   404
//   /garbage   200 with text that is no Prometheus format
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import client from 'prom-client';

function flag(name) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const positional = process.argv.slice(2).filter(
  (a, i, all) => !a.startsWith('--') && !(i > 0 && all[i - 1].startsWith('--')));
const rate = Number(positional[0] ?? 300);
const port = Number(flag('port') ?? 0);
const build = flag('build') ?? '';
const configText = flag('config') ? fs.readFileSync(flag('config')) : Buffer.alloc(0);
const configHash = crypto.createHash('sha256').update(configText).digest('hex');
const unhealthy = /^fake-collector: unhealthy$/m.test(configText.toString());
const registry = new client.Registry();
client.collectDefaultMetrics({ register: registry });
const accepted = new client.Counter({
  name: 'otelcol_receiver_accepted_spans',
  help: 'Number of spans successfully pushed into the pipeline.',
  labelNames: ['receiver', 'transport'],
  registers: [registry],
});
const sent = new client.Counter({
  name: 'otelcol_exporter_sent_spans',
  help: 'Number of spans successfully sent to destination.',
  labelNames: ['exporter'],
  registers: [registry],
});
const queue = new client.Gauge({
  name: 'otelcol_exporter_queue_size',
  help: 'Current size of the retry queue (in batches)',
  labelNames: ['exporter'],
  registers: [registry],
});

// The counters follow the clock: at every read they hold rate × seconds since the start.
const start = process.hrtime.bigint();
let counted = 0;
function catchUp() {
  const due = Math.floor((rate * Number(process.hrtime.bigint() - start)) / 1e9);
  if (due > counted) {
    const n = due - counted;
    const grpc = Math.floor(n * 2 / 3);
    accepted.inc({ receiver: 'otlp', transport: 'grpc' }, grpc);
    accepted.inc({ receiver: 'otlp', transport: 'http' }, n - grpc);
    sent.inc({ exporter: 'otlphttp' }, n);
    counted = due;
  }
  queue.set({ exporter: 'otlphttp' }, 7);
}

const server = http.createServer(async (req, res) => {
  if (req.url === '/metrics' && unhealthy) {
    res.writeHead(503);
    res.end('unhealthy\n');
  } else if (req.url === '/metrics') {
    catchUp();
    res.writeHead(200, { 'Content-Type': registry.contentType });
    res.end(await registry.metrics());
  } else if (req.url === '/status') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ pid: process.pid, build, configHash }));
  } else if (req.url === '/garbage') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('<html>\x00\xff{{}} = , otelcol_receiver_accepted_spans{receiver=\n}}} NaN NaN\n');
  } else {
    res.writeHead(404);
    res.end('not found\n');
  }
});
server.listen(port, '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
