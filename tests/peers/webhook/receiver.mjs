// A webhook receiver for the end-to-end tests: records every request and answers as its path
// asks. Node's own http module only.
//
//   node receiver.mjs <address> [port]     prints "listening <port>" once it accepts connections
//
// Paths under test (every request to them is recorded):
//   /status/<code>/...        answers <code>
//   /redirect/<code>?to=<url> answers <code> with Location: <url>
//   /hold/...                 holds the answer until POST /control/release, then 200 (requests
//                             after the release are answered at once)
//   anything else             200 "ok"
// Control paths (not recorded):
//   GET  /control/requests    [{"ms", "method", "url", "headers" (lower-case names), "body"}]
//   GET  /control/held        {"held": <requests held now>}
//   POST /control/release     answers every held request and stops holding
//   GET  /control/wait?requests=<n>&held=<m>
//                             answers {"requests": <recorded>, "held": <held>} once at least n
//                             requests were recorded and m are held (either may be left out), or
//                             after 60 seconds
import http from 'node:http';

const [address = '127.0.0.1', port = '0'] = process.argv.slice(2);
const requests = [];
const held = [];
let holding = true;
const waiters = [];

function wake() {
  for (const w of waiters.splice(0)) {
    if (requests.length >= w.requests && held.length >= w.held) w.done();
    else waiters.push(w);
  }
}

function answer(res, status, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'text/plain', ...headers });
  res.end(status < 300 ? 'ok' : 'no');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://receiver');
    if (url.pathname.startsWith('/control/')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      if (url.pathname === '/control/requests') return res.end(JSON.stringify(requests));
      if (url.pathname === '/control/held') return res.end(JSON.stringify({ held: held.length }));
      if (url.pathname === '/control/release') {
        holding = false;
        for (const h of held.splice(0)) answer(h, 200);
        return res.end('{}');
      }
      if (url.pathname === '/control/wait') {
        const w = {
          requests: Number(url.searchParams.get('requests') ?? 0),
          held: Number(url.searchParams.get('held') ?? 0),
        };
        const timer = setTimeout(() => w.done(), 60000);
        w.done = () => {
          clearTimeout(timer);
          const at = waiters.indexOf(w);
          if (at >= 0) waiters.splice(at, 1);
          res.end(JSON.stringify({ requests: requests.length, held: held.length }));
        };
        waiters.push(w);
        return wake();
      }
      return res.end('{}');
    }
    requests.push({
      ms: Number(process.hrtime.bigint() / 1000000n),
      method: req.method,
      url: req.url,
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8'),
    });
    const parts = url.pathname.split('/');
    if (parts[1] === 'hold' && holding) {
      held.push(res);
      return wake();
    }
    wake();
    if (parts[1] === 'status') return answer(res, Number(parts[2]));
    if (parts[1] === 'redirect') {
      return answer(res, Number(parts[2]), { Location: url.searchParams.get('to') });
    }
    return answer(res, 200);
  });
});
server.keepAliveTimeout = 60000;
server.listen(Number(port), address, () => console.log(`listening ${server.address().port}`));
