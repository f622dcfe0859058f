// An independent client of the collector remote-configuration service: @connectrpc/connect-node
// with code that protoc and @bufbuild/protoc-gen-es generate from the server's collector.proto.
//
//   node client.mjs --base-url http://127.0.0.1:8080 --token T --proto path/collector.proto \
//     [--name NAME] [--id ID] [--json] scenario|getconfig
//
// "scenario": RegisterCollector, GetConfig over POST, GetConfig over GET with the hash it got,
// GetConfig over GET without a hash, UnregisterCollector, GetConfig again; prints one JSON object
// with every answer. "getconfig": one GetConfig over POST; prints {"ok":...} or {"error":{code,
// message}}. Exit status 0 unless the client itself fails.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const baseUrl = opt("--base-url");
const token = opt("--token", "");
const proto = opt("--proto");
const name = opt("--name", "");
const id = opt("--id", "");
const useJSON = args.includes("--json");
const command = args[args.length - 1];

// Generate the service code from the schema, beside node_modules so its imports resolve.
const gen = mkdtempSync(join(here, "gen-"));
let mod;
try {
  execFileSync("protoc", [
    `--plugin=protoc-gen-es=${join(here, "node_modules/.bin/protoc-gen-es")}`,
    `--es_out=${gen}`,
    "--es_opt=target=js",
    `-I${dirname(proto)}`,
    proto,
  ]);
  mod = await import(pathToFileURL(join(gen, "collector_pb.js")).href);
} finally {
  rmSync(gen, { recursive: true, force: true });
}
const { CollectorService } = mod;

const auth = (next) => async (req) => {
  if (token) req.header.set("Authorization", `Bearer ${token}`);
  return next(req);
};
const client = (useHttpGet) =>
  createClient(
    CollectorService,
    createConnectTransport({
      baseUrl,
      httpVersion: "1.1",
      useBinaryFormat: !useJSON,
      useHttpGet,
      interceptors: [auth],
    }),
  );
const post = client(false);
const get = client(true);

const outcome = async (fn) => {
  try {
    const r = await fn();
    return { ok: { content: r.content ?? "", hash: r.hash ?? "", notModified: !!r.notModified } };
  } catch (e) {
    const err = ConnectError.from(e);
    return { error: { code: err.code, codeName: Code[err.code], message: err.rawMessage } };
  }
};

if (command === "getconfig") {
  console.log(JSON.stringify(await outcome(() => post.getConfig({ id }))));
} else if (command === "scenario") {
  const out = {};
  out.register = await outcome(() =>
    post.registerCollector({ id, name, localAttributes: { env: "peer" } }),
  );
  out.post = await outcome(() => post.getConfig({ id }));
  const hash = out.post.ok ? out.post.ok.hash : "";
  out.getSameHash = await outcome(() => get.getConfig({ id, hash }));
  out.getNoHash = await outcome(() => get.getConfig({ id }));
  out.unregister = await outcome(() => post.unregisterCollector({ id }));
  out.afterUnregister = await outcome(() => post.getConfig({ id, hash }));
  console.log(JSON.stringify(out));
} else {
  console.error(`unknown command ${command}`);
  process.exit(2);
}
