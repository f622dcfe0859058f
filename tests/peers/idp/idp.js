// A loopback OpenID Connect identity provider for the end-to-end tests: discovery, a JWKS with
// one RSA signing key, and a /mint endpoint that signs whatever the test asks for (including
// wrong algorithms), so the server's validation can be exercised. Node's own crypto only.
//
//   node idp.js [port]       prints "listening <port>" once ready
//
//   GET  /.well-known/openid-configuration
//   GET  /jwks               counts fetches
//   GET  /stats              {"jwksFetches": n}
//   POST /token              code "good": 200 with an id_token; any other code: 400
//                            {"error":"invalid_grant"}
//   GET  /last-token-request {"form": {...}, "contentType": "..."} of the latest POST /token
//   POST /mint               {"claims": {...}, "alg": "RS256"|"RS384"|"RS512"|"PS256"|"HS256-public",
//                             "kid": "..."}  ->  {"token": "..."}
'use strict';
const http = require('http');
const crypto = require('crypto');

const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const jwk = publicKey.export({ format: 'jwk' });
const KID = 'e2e-key-1';
let jwksFetches = 0;
let lastTokenRequest = {};
let base = '';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function mint({ claims, alg = 'RS256', kid = KID }) {
  const headerAlg = alg === 'HS256-public' ? 'HS256' : alg;
  const header = { alg: headerAlg, typ: 'JWT', kid };
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  let sig;
  if (alg === 'HS256-public') {
    // The classic confusion attack: HMAC keyed with the provider's public key.
    const pem = publicKey.export({ type: 'spki', format: 'pem' });
    sig = crypto.createHmac('sha256', pem).update(input).digest();
  } else if (alg === 'PS256') {
    sig = crypto.sign('sha256', Buffer.from(input), {
      key: privateKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32,
    });
  } else {
    const digest = { RS256: 'sha256', RS384: 'sha384', RS512: 'sha512' }[alg];
    sig = crypto.sign(digest, Buffer.from(input), privateKey);
  }
  return `${input}.${b64url(sig)}`;
}

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/.well-known/openid-configuration') {
      return send(res, 200, {
        issuer: base,
        jwks_uri: `${base}/jwks`,
        authorization_endpoint: `${base}/authorize`,
        token_endpoint: `${base}/token`,
      });
    }
    if (req.method === 'GET' && req.url === '/jwks') {
      jwksFetches++;
      return send(res, 200, { keys: [{ kty: 'RSA', kid: KID, use: 'sig', alg: 'RS256', n: jwk.n, e: jwk.e }] });
    }
    if (req.method === 'GET' && req.url === '/stats') return send(res, 200, { jwksFetches });
    if (req.method === 'POST' && req.url === '/token') {
      const form = Object.fromEntries(new URLSearchParams(body));
      lastTokenRequest = { form, contentType: req.headers['content-type'] };
      if (form.code !== 'good') return send(res, 400, { error: 'invalid_grant' });
      return send(res, 200, {
        id_token: 'id-token-text', access_token: 'access', token_type: 'Bearer', expires_in: 300,
      });
    }
    if (req.method === 'GET' && req.url === '/last-token-request') return send(res, 200, lastTokenRequest);
    if (req.method === 'POST' && req.url === '/mint') {
      try {
        return send(res, 200, { token: mint(JSON.parse(body)) });
      } catch (e) {
        return send(res, 400, { error: String(e) });
      }
    }
    send(res, 404, { error: 'not found' });
  });
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  const { port } = server.address();
  base = `http://127.0.0.1:${port}`;
  process.stdout.write(`listening ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
