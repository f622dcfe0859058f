// Independent reader and writer of the test database, on the official MongoDB Node driver.
// Prints one JSON document on standard output; exits 1 with the error on standard error.
//   node reader.mjs <uri> <db> indexes <collection>...   -> {coll: [{name, key, unique, expireAfterSeconds}]}
//   node reader.mjs <uri> <db> docs <collection>         -> [{<key>: {type, value}}] (BSON type per key)
//   node reader.mjs <uri> <db> insert <collection> <EJSON array>  -> {inserted: n}
import { MongoClient } from 'mongodb';
import { EJSON } from 'bson';

const [uri, dbName, command, ...args] = process.argv.slice(2);

// The BSON type name of a value as the driver decoded it.
function typeOf(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  if (v instanceof Date) return 'date';
  if (typeof v === 'string') return 'string';
  if (typeof v === 'boolean') return 'bool';
  if (typeof v === 'number') return 'double';
  if (v && v._bsontype) return { ObjectId: 'objectId', Int32: 'int', Long: 'long', Double: 'double', Decimal128: 'decimal' }[v._bsontype] || v._bsontype;
  return 'object';
}

function describe(doc) {
  const out = {};
  for (const [k, v] of Object.entries(doc)) {
    out[k] = { type: typeOf(v), value: JSON.parse(EJSON.stringify(v, { relaxed: true })) };
    if (typeOf(v) === 'object') out[k].fields = describe(v);
  }
  return out;
}

const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000, promoteValues: false });
try {
  await client.connect();
  const db = client.db(dbName);
  let result;
  if (command === 'indexes') {
    result = {};
    for (const coll of args) {
      const list = await db.collection(coll).listIndexes().toArray().catch(() => []);
      result[coll] = list.map((i) => ({
        name: i.name, key: JSON.parse(EJSON.stringify(i.key, { relaxed: true })),
        unique: i.unique === true,
        ...(i.expireAfterSeconds !== undefined ? { expireAfterSeconds: Number(i.expireAfterSeconds) } : {}),
      }));
    }
  } else if (command === 'docs') {
    result = (await db.collection(args[0]).find({}).toArray()).map(describe);
  } else if (command === 'insert') {
    const docs = EJSON.parse(args[1], { relaxed: false });
    result = { inserted: (await db.collection(args[0]).insertMany(docs)).insertedCount };
  } else {
    throw new Error(`unknown command ${command}`);
  }
  process.stdout.write(JSON.stringify(result) + '\n');
} catch (e) {
  process.stderr.write(`${e.message}\n`);
  process.exitCode = 1;
} finally {
  await client.close();
}
