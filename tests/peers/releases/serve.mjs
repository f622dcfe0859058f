// A stand-in for the OpenTelemetry project's release downloads, over HTTPS on loopback, for the
// installer tests: serves the files below ROOT by their raw request path (nothing is decoded, so
// "cmd%2Fopampsupervisor%2Fv1.0.0" is a directory of that very name), 404 for anything else.
// Prints {"port":N} once listening, then {"path":P,"status":S} per request.
// Usage: node serve.mjs ROOT CERT KEY
import {createServer} from 'node:https';
import {createReadStream, readFileSync, statSync} from 'node:fs';
import {join, resolve, sep} from 'node:path';

const [root, cert, key] = process.argv.slice(2).map((p, i) => (i === 0 ? resolve(p) : p));
const server = createServer({cert: readFileSync(cert), key: readFileSync(key)}, (req, res) => {
  const raw = req.url.split('?')[0];
  const rel = raw.replace(/^\/+/, '');
  const file = join(root, rel);
  let status = 404;
  try {
    if (!rel.split('/').includes('..') && file.startsWith(root + sep) && statSync(file).isFile()) {
      status = 200;
    }
  } catch {
    status = 404;
  }
  process.stdout.write(JSON.stringify({path: raw, status}) + '\n');
  if (status !== 200) {
    res.writeHead(404, {'Content-Type': 'text/plain'});
    res.end('Not Found\n');
    return;
  }
  res.writeHead(200, {'Content-Type': 'application/octet-stream'});
  createReadStream(file).pipe(res);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
