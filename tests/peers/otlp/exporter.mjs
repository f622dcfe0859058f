// An independent OTLP/HTTP metrics exporter for the end-to-end tests: the OpenTelemetry JS
// metrics SDK with its protobuf or JSON exporter, exporting what a scenario records.
//
//   node exporter.mjs --url URL (--token TOKEN | --headers JSON) [--protocol proto|json]
//        [--temporality cumulative|delta] [--compression gzip|none] --steps JSON
//
// --token sends "Authorization: Bearer TOKEN"; --headers sends the given header object instead.
//
// --steps is a list of steps: {"advanceMs": N, "counters": [{"name", "add", "attrs"}],
// "gauges": [{"name", "value", "attrs"}]}. Each step moves the SDK's clock forward by advanceMs
// (no real waiting), records, then collects and exports once. A step starts at exactly the
// scenario's time (its first step's start plus every advanceMs so far), however long the
// exports before it took, unless that would move the clock back. Prints one JSON line:
// {"steps": [{"code": 0 (success) or 1, "error": text, "partialSuccess": {...}}]}.
import { diag, DiagLogLevel } from '@opentelemetry/api';
import { MeterProvider, MetricReader } from '@opentelemetry/sdk-metrics';
import { OTLPMetricExporter as ProtoExporter } from '@opentelemetry/exporter-metrics-otlp-proto';
import {
  OTLPMetricExporter as JsonExporter,
  AggregationTemporalityPreference,
} from '@opentelemetry/exporter-metrics-otlp-http';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}

// The SDK reads its time from Date.now() (and performance.now()); the scenario moves both.
let offsetMs = 0;
const realDateNow = Date.now;
Date.now = () => realDateNow() + offsetMs;
const realNow = performance.now.bind(performance);
performance.now = () => realNow() + offsetMs;

// Partial successes reach the application only as a diagnostic warning.
let lastPartial = null;
diag.setLogger(
  {
    error: () => {},
    warn: (msg, ...rest) => {
      if (String(msg).includes('Partial Success')) lastPartial = JSON.parse(rest[0]);
    },
    info: () => {},
    debug: () => {},
    verbose: () => {},
  },
  DiagLogLevel.WARN,
);

const options = {
  url: args.url,
  headers: args.headers ? JSON.parse(args.headers) : { Authorization: `Bearer ${args.token}` },
  compression: args.compression === 'gzip' ? 'gzip' : 'none',
  temporalityPreference:
    args.temporality === 'delta'
      ? AggregationTemporalityPreference.DELTA
      : AggregationTemporalityPreference.CUMULATIVE,
};
const exporter = args.protocol === 'json' ? new JsonExporter(options) : new ProtoExporter(options);

class ManualReader extends MetricReader {
  constructor() {
    super({ aggregationTemporalitySelector: (t) => exporter.selectAggregationTemporality(t) });
  }
  async onForceFlush() {}
  async onShutdown() {}
}

const reader = new ManualReader();
const provider = new MeterProvider({ readers: [reader] });
const meter = provider.getMeter('dovretan-peer');
const counters = new Map();
const gauges = new Map();

const results = [];
const scenarioStart = realDateNow();
let scenarioMs = 0;
for (const step of JSON.parse(args.steps)) {
  scenarioMs += step.advanceMs ?? 0;
  offsetMs = Math.max(offsetMs, scenarioStart + scenarioMs - realDateNow());
  for (const c of step.counters ?? []) {
    if (!counters.has(c.name)) counters.set(c.name, meter.createCounter(c.name));
    counters.get(c.name).add(c.add, c.attrs ?? {});
  }
  for (const g of step.gauges ?? []) {
    if (!gauges.has(g.name)) gauges.set(g.name, meter.createGauge(g.name));
    gauges.get(g.name).record(g.value, g.attrs ?? {});
  }
  const { resourceMetrics, errors } = await reader.collect();
  if (errors.length > 0) throw new Error(`collect: ${errors.join('; ')}`);
  lastPartial = null;
  const result = await new Promise((resolve) => exporter.export(resourceMetrics, resolve));
  results.push({
    code: result.code,
    error: result.error ? String(result.error.message ?? result.error) : '',
    partialSuccess: lastPartial,
  });
}
await exporter.shutdown();
console.log(JSON.stringify({ steps: results }));
