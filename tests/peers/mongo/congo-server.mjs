// CongoDB (from @push.rocks/smartmongo 2.2.0) on 127.0.0.1:$PORT (default 27117), in memory.
// Run-time shims applied from this launcher (the installed package is not edited):
//  1. unique secondary indexes enforced on insert/update/upsert -> E11000 (code 11000)
//  2. transactions rejected like a standalone mongod (code 20 IllegalOperation)
//     instead of being silently accepted without isolation or rollback
//  3. a TTL monitor (every $TTL_INTERVAL_MS, default 1000) deleting expired documents
//  4. string and number _id values kept as they are (CongoDB turns them into ObjectIds
//     or rejects them); duplicate _id -> E11000
//  5. index commands re-read the stored indexes (CongoDB caches index engines per
//     collection: after drop/dropDatabase, re-creating an index was a silent no-op);
//     sparse compound unique indexes can be created over documents lacking the fields
//  6. awaitable hello held for maxAwaitTimeMS with one fixed topologyVersion (else a
//     pooled libmongoc client loops on hello and the server burns ~55% of a core idle)
//  7. an immutable _id: an update or replacement that would change a document's _id is
//     refused with code 66 (ImmutableField), as mongod refuses it
//  8. createIndexes with the name of an existing index but other keys or options is refused
//     with code 86 (IndexKeySpecsConflict) or 85 (IndexOptionsConflict), as mongod refuses it;
//     the same index again stays a no-op
//  9. filtered positional paths ("targets.$[t].status") in $set and $unset, applied with the
//     update's arrayFilters to every array element that matches them (CongoDB passes
//     arrayFilters only to $push and $pull and stores "$[t]" as a plain key)
// 10. write commands (insert, update, delete, findAndModify) run one at a time, so each one
//     reads and writes its documents without another write in between: CongoDB reads all
//     documents, awaits, then writes, and concurrent conditional updates of one document could
//     both match (mongod applies each single-document write atomically)
// Each of 7, 8, 9 and 10 has a canary test in server/internal/store/mongo/test_server_test.cpp.
import {
  CongoServer, CommandRouter, MemoryStorageAdapter, QueryEngine, IndexEngine, UpdateEngine, plugins,
} from '@push.rocks/smartmongo/dist_ts/congodb/index.js';

const { EJSON } = plugins.bson;
const t0 = performance.now();
const port = parseInt(process.env.PORT || '27117', 10);
const ttlInterval = parseInt(process.env.TTL_INTERVAL_MS || '1000', 10);

// ---- 1. unique index enforcement (incremental key maps per unique index) -----
function keyOf(doc, key) {
  const vals = Object.keys(key).map((f) => {
    const v = QueryEngine.getNestedValue(doc, f);
    return v === undefined ? null : v;
  });
  return EJSON.stringify(vals, { relaxed: true });
}
const skipSparse = (spec, doc) => spec.sparse && Object.keys(spec.key).every((f) => QueryEngine.getNestedValue(doc, f) === undefined);
const uniq = new Map(); // "db.coll" -> [{ spec, map: Map<keyString, idHex> }]
async function uniqueIndexes(storage, db, coll) {
  const ns = `${db}.${coll}`;
  let list = uniq.get(ns);
  if (!list) {
    list = [];
    const specs = (await storage.getIndexes(db, coll)).filter((i) => i.unique && i.name !== '_id_');
    if (specs.length) {
      const docs = await storage.findAll(db, coll);
      for (const spec of specs) {
        const map = new Map();
        for (const d of docs) if (!skipSparse(spec, d)) map.set(keyOf(d, spec.key), d._id.toHexString());
        list.push({ spec, map });
      }
    }
    uniq.set(ns, list);
  }
  return list;
}
function dupError(db, coll, name, k) {
  const err = new Error(`E11000 duplicate key error collection: ${db}.${coll} index: ${name} dup key: ${k}`);
  err.code = 11000;
  err.codeName = 'DuplicateKey';
  return err;
}
const invalidate = (prefix) => { for (const ns of [...uniq.keys()]) if (ns === prefix || ns.startsWith(prefix + '.')) uniq.delete(ns); };
const SA = MemoryStorageAdapter.prototype;
for (const m of ['saveIndex', 'dropIndex', 'dropCollection', 'renameCollection']) {
  const orig = SA[m];
  SA[m] = async function (db, coll, ...rest) { invalidate(`${db}.${coll}`); if (m === 'renameCollection') invalidate(`${db}.${rest[0]}`); return orig.call(this, db, coll, ...rest); };
}
const origDropDb = SA.dropDatabase;
SA.dropDatabase = async function (db) { invalidate(db); return origDropDb.call(this, db); };
async function uniqueBeforeInsert(storage, db, coll, doc) {
  const list = await uniqueIndexes(storage, db, coll);
  for (const { spec, map } of list) if (!skipSparse(spec, doc) && map.has(keyOf(doc, spec.key))) throw dupError(db, coll, spec.name, keyOf(doc, spec.key));
  return list;
}
function uniqueAfterInsert(list, doc) {
  for (const { spec, map } of list) if (!skipSparse(spec, doc)) map.set(keyOf(doc, spec.key), doc._id.toHexString());
}
function uniqueRemove(list, doc) {
  const id = doc._id.toHexString();
  for (const { spec, map } of list) { const k = keyOf(doc, spec.key); if (map.get(k) === id) map.delete(k); }
}
const origUpdate = SA.updateById;
SA.updateById = async function (db, coll, id, doc) {
  const list = await uniqueIndexes(this, db, coll);
  const old = list.length ? await this.findById(db, coll, id) : null;
  const idHex = id.toHexString();
  for (const { spec, map } of list) {
    if (skipSparse(spec, doc)) continue;
    const holder = map.get(keyOf(doc, spec.key));
    if (holder !== undefined && holder !== idHex) throw dupError(db, coll, spec.name, keyOf(doc, spec.key));
  }
  const ok = await origUpdate.call(this, db, coll, id, doc);
  if (ok && old) { uniqueRemove(list, old); uniqueAfterInsert(list, doc); }
  return ok;
};
const origDelete = SA.deleteById;
SA.deleteById = async function (db, coll, id) {
  const list = await uniqueIndexes(this, db, coll);
  const old = list.length ? await this.findById(db, coll, id) : null;
  const ok = await origDelete.call(this, db, coll, id);
  if (ok && old) uniqueRemove(list, old);
  return ok;
};

// ---- 4. non-ObjectId _id: the storage keys documents by _id.toHexString() ------
for (const [proto, tag] of [[String.prototype, 's:'], [Number.prototype, 'n:']]) {
  Object.defineProperty(proto, 'toHexString', {
    value: function () { return tag + String(this); }, enumerable: false, configurable: true, writable: true,
  });
}
SA.insertOne = async function (db, coll, doc) {
  const stored = { ...doc };
  if (stored._id === undefined || stored._id === null) stored._id = new plugins.bson.ObjectId();
  if (typeof stored._id.toHexString !== 'function') {
    const err = new Error(`_id of this BSON type is not supported by this test server: ${EJSON.stringify({ _id: stored._id })}`);
    err.code = 2;
    throw err;
  }
  const list = await uniqueBeforeInsert(this, db, coll, stored);
  const collection = this.ensureCollection(db, coll); // TS-private method, present at run time
  const idStr = stored._id.toHexString();
  if (collection.has(idStr)) {
    const err = new Error(`E11000 duplicate key error collection: ${db}.${coll} index: _id_ dup key: ${EJSON.stringify({ _id: stored._id })}`);
    err.code = 11000;
    err.codeName = 'DuplicateKey';
    throw err;
  }
  collection.set(idStr, stored);
  uniqueAfterInsert(list, stored);
  return stored;
};

// ---- 5. index engine cache: resync from storage on every index command -------
for (const m of ['createIndex', 'dropIndex', 'dropAllIndexes', 'listIndexes', 'indexExists']) {
  const orig = IndexEngine.prototype[m];
  IndexEngine.prototype[m] = async function (...args) {
    this.indexes = new Map();
    this.initialized = false;
    return orig.apply(this, args);
  };
}

// sparse compound unique index creation: treat "all key fields missing" as missing
const origExtract = IndexEngine.prototype.extractKeyValue;
IndexEngine.prototype.extractKeyValue = function (doc, key) {
  const v = origExtract.call(this, doc, key);
  return Array.isArray(v) && Object.keys(key).length > 1 && v.every((x) => x === null) ? null : v;
};

// ---- 7. immutable _id --------------------------------------------------------------
const sameValue = (a, b) => EJSON.stringify({ v: a }) === EJSON.stringify({ v: b });
function commandError(code, codeName, message) {
  const err = new Error(message);
  err.code = code;
  err.codeName = codeName;
  return err;
}
const updateWithUnique = SA.updateById;
SA.updateById = async function (db, coll, id, doc) {
  if (doc._id !== undefined && !sameValue(doc._id, id)) {
    throw commandError(66, 'ImmutableField',
      "Performing an update on the path '_id' would modify the immutable field '_id'");
  }
  return updateWithUnique.call(this, db, coll, id, doc);
};

// ---- 8. index options conflicts ----------------------------------------------------
const createWithResync = IndexEngine.prototype.createIndex;
IndexEngine.prototype.createIndex = async function (key, options) {
  this.indexes = new Map();
  this.initialized = false;
  await this.initialize();
  const name = options?.name || this.generateIndexName(key);
  const existing = this.indexes.get(name);
  if (existing) {
    if (!sameValue(existing.key, key)) {
      throw commandError(86, 'IndexKeySpecsConflict',
        `An existing index has the same name as the requested index but different keys: ${name}`);
    }
    const ttl = (o) => (typeof o?.expireAfterSeconds === 'number' ? o.expireAfterSeconds : null);
    if (Boolean(existing.unique) !== Boolean(options?.unique) || ttl(existing) !== ttl(options)) {
      throw commandError(85, 'IndexOptionsConflict',
        `An equivalent index already exists with the same name but different options: ${name}`);
    }
  }
  return createWithResync.call(this, key, options);
};

// ---- 9. filtered positional paths -------------------------------------------------
// Each "$[name]" segment expands to the indexes of the array elements that the arrayFilters
// entries of that name match; paths without such a segment stay as they are.
const applyWithoutFilters = UpdateEngine.applyUpdate;
UpdateEngine.applyUpdate = function (document, update, arrayFilters) {
  if (Array.isArray(update) || !update || !Array.isArray(arrayFilters) || !arrayFilters.length) {
    return applyWithoutFilters.call(this, document, update, arrayFilters);
  }
  const conditions = new Map(); // name -> filter over the element
  for (const f of arrayFilters) {
    for (const [key, value] of Object.entries(f)) {
      const dot = key.indexOf('.');
      const name = dot < 0 ? key : key.slice(0, dot);
      if (!conditions.has(name)) conditions.set(name, {});
      if (dot < 0) conditions.get(name).$self = value; else conditions.get(name)[key.slice(dot + 1)] = value;
    }
  }
  const expand = (path) => {
    let paths = [[]];
    for (const part of path.split('.')) {
      const m = /^\$\[(\w+)\]$/.exec(part);
      if (!m) { paths = paths.map((p) => [...p, part]); continue; }
      const cond = conditions.get(m[1]);
      if (!cond) throw commandError(2, 'BadValue', `No array filter found for identifier '${m[1]}' in path '${path}'`);
      const next = [];
      for (const p of paths) {
        const arr = p.length ? QueryEngine.getNestedValue(document, p.join('.')) : document;
        if (!Array.isArray(arr)) continue;
        arr.forEach((el, i) => {
          const hit = "$self" in cond ? sameValue(el, cond.$self) : QueryEngine.matches(el, cond);
          if (hit) next.push([...p, String(i)]);
        });
      }
      paths = next;
    }
    return paths.map((p) => p.join('.'));
  };
  const rewritten = {};
  for (const [op, operand] of Object.entries(update)) {
    if ((op !== '$set' && op !== '$unset') || !operand || typeof operand !== 'object') { rewritten[op] = operand; continue; }
    const out = {};
    for (const [path, value] of Object.entries(operand)) {
      if (!path.includes('$[')) { out[path] = value; continue; }
      for (const p of expand(path)) out[p] = value;
    }
    rewritten[op] = out;
  }
  return applyWithoutFilters.call(this, document, rewritten, arrayFilters);
};

// ---- 2. transactions: answer like a standalone mongod ----------------------
// ---- 6. awaitable hello: CongoDB answers at once and with a new processId each time,
//         so a pooled libmongoc client (streaming monitor) loops on hello, ~55% CPU idle.
//         Hold awaitable hellos for maxAwaitTimeMS and keep one topologyVersion.
const PROCESS_ID = new plugins.bson.ObjectId();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const origRoute = CommandRouter.prototype.route;
// ---- 10. one write command at a time (see the header) ----
const WRITE_COMMANDS = new Set(['insert', 'update', 'delete', 'findandmodify']);
let writeChain = Promise.resolve();
CommandRouter.prototype.route = async function (parsed) {
  const c = parsed.command || {};
  const name = String(parsed.commandName || '').toLowerCase();
  if (name === 'hello' || name === 'ismaster') {
    if (c.topologyVersion && c.maxAwaitTimeMS !== undefined) await sleep(Math.min(Number(c.maxAwaitTimeMS), 10000));
    const r = await origRoute.call(this, parsed);
    r.topologyVersion = { processId: PROCESS_ID, counter: plugins.bson.Long.fromNumber(0) };
    return r;
  }
  if (c.startTransaction || c.autocommit === false || c.commitTransaction !== undefined || c.abortTransaction !== undefined) {
    return {
      ok: 0, code: 20, codeName: 'IllegalOperation',
      errmsg: 'Transaction numbers are only allowed on a replica set member or mongos',
    };
  }
  if (WRITE_COMMANDS.has(name)) {
    const run = writeChain.then(() => origRoute.call(this, parsed));
    writeChain = run.catch(() => {});
    return run;
  }
  return origRoute.call(this, parsed);
};

// ---- start ----------------------------------------------------------------
const server = new CongoServer({ port, host: '127.0.0.1', storage: 'memory' });
await server.start();

// ---- 3. TTL monitor -----------------------------------------------------------
const storage = server.storage; // TS-private field, present at run time
async function ttlPass() {
  const now = Date.now();
  for (const db of await storage.listDatabases()) {
    for (const coll of await storage.listCollections(db)) {
      const ttl = (await storage.getIndexes(db, coll)).filter((i) => typeof i.expireAfterSeconds === 'number');
      if (!ttl.length) continue;
      for (const doc of await storage.findAll(db, coll)) {
        for (const idx of ttl) {
          let v = QueryEngine.getNestedValue(doc, Object.keys(idx.key)[0]);
          if (Array.isArray(v)) v = v.filter((x) => x instanceof Date).sort((a, b) => a - b)[0];
          if (v instanceof Date && now - v.getTime() >= idx.expireAfterSeconds * 1000) {
            await storage.deleteById(db, coll, doc._id);
            break;
          }
        }
      }
    }
  }
}
let ttlBusy = false;
const ttlTimer = setInterval(async () => {
  if (ttlBusy) return;
  ttlBusy = true;
  try { await ttlPass(); } catch (e) { console.error('TTL pass failed:', e); } finally { ttlBusy = false; }
}, ttlInterval);

console.log(`READY ${server.getConnectionUri()} in ${(performance.now() - t0).toFixed(1)} ms`);
const stop = async () => { clearInterval(ttlTimer); await server.stop(); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
