// A real OpenID Connect provider (npm oidc-provider) on loopback for the end-to-end tests of the
// login callback, with one registered client (client_secret_post, PKCE S256 required, exact
// redirect URIs) and an interaction step that logs the named account in and grants consent at
// once, so every authorization request yields a real code and, at the token endpoint, a real
// ID token.
//
//   node provider.mjs <client-id> <client-secret> <redirect-uri>...
//       prints "listening <port>" once ready; the issuer is http://127.0.0.1:<port>
//
// Besides the provider's own endpoints (/.well-known/openid-configuration, /auth, /token,
// /jwks, ...) the tests use:
//   PUT  /test/accounts/<id>  the account's claims (JSON object; "email", "email_verified",
//                             "name", "preferred_username", "groups", "org", ...)
//   POST /test/authorize      {"account", "redirect_uri"}: runs the authorization request for
//                             the account as a browser would (PKCE S256, following the
//                             interaction) and answers {"code", "verifier"}
//   GET  /test/stats          {"tokenRequests": n}: POSTs that reached /token
import http from 'node:http';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const [clientId, clientSecret, ...redirectUris] = process.argv.slice(2);
if (!clientId || !clientSecret || redirectUris.length === 0) {
  process.stderr.write('usage: provider.mjs <client-id> <client-secret> <redirect-uri>...\n');
  process.exit(2);
}

const accounts = new Map();
let tokenRequests = 0;
let provider;
let issuer = '';

const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: 'jwk' }), kid: 'oidc-e2e-1', use: 'sig', alg: 'RS256' };
const SCOPE = 'openid email profile groups';

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

// The interaction: the account named by login_hint logs in and consents to everything asked.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const accountId = details.params.login_hint;
  if (!accounts.has(accountId)) {
    return provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'unknown account',
    }, { mergeWithLastSubmission: false });
  }
  const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  return provider.interactionFinished(req, res, {
    login: { accountId },
    consent: { grantId },
  }, { mergeWithLastSubmission: false });
}

// What a browser does between the web UI's redirect to the provider and the provider's redirect
// back: follow every redirect, keeping the provider's cookies, until the redirect URI is reached.
async function authorize({ account, redirect_uri: redirectUri }) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(8).toString('hex');
  let url = `${issuer}/auth?${new URLSearchParams({
    client_id: clientId,
    response_type: 'code',
    scope: SCOPE,
    redirect_uri: redirectUri,
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state,
    nonce: crypto.randomBytes(8).toString('hex'),
    login_hint: account,
  })}`;
  const jar = new Map();
  for (let hop = 0; hop < 10; hop++) {
    const answer = await fetch(url, {
      redirect: 'manual',
      headers: { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') },
    });
    for (const line of answer.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    const location = answer.headers.get('location');
    if (!location) throw new Error(`authorization stopped at ${url} with HTTP ${answer.status}`);
    const next = new URL(location, url);
    if (next.href.startsWith(redirectUri)) {
      if (next.searchParams.get('state') !== state) throw new Error('state changed');
      const code = next.searchParams.get('code');
      if (!code) throw new Error(`no code: ${next.searchParams.get('error')}`);
      return { code, verifier };
    }
    url = next.href;
  }
  throw new Error('too many redirects');
}

async function control(req, res) {
  const path = new URL(req.url, issuer).pathname;
  if (req.method === 'PUT' && path.startsWith('/test/accounts/')) {
    accounts.set(decodeURIComponent(path.slice('/test/accounts/'.length)), JSON.parse(await readBody(req)));
    return send(res, 200, {});
  }
  if (req.method === 'POST' && path === '/test/authorize') {
    try {
      return send(res, 200, await authorize(JSON.parse(await readBody(req))));
    } catch (e) {
      return send(res, 400, { error: String(e) });
    }
  }
  if (req.method === 'GET' && path === '/test/stats') return send(res, 200, { tokenRequests });
  return send(res, 404, { error: 'not found' });
}

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  if (path.startsWith('/test/')) return void control(req, res).catch((e) => send(res, 500, { error: String(e) }));
  if (path.startsWith('/interaction/')) {
    return void interaction(req, res).catch((e) => send(res, 500, { error: String(e) }));
  }
  if (req.method === 'POST' && path === '/token') tokenRequests++;
  return provider.callback()(req, res);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  issuer = `http://127.0.0.1:${port}`;
  provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: redirectUris,
      response_types: ['code'],
      grant_types: ['authorization_code'],
      token_endpoint_auth_method: 'client_secret_post',
    }],
    pkce: { required: () => true },
    jwks: { keys: [signingKey] },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'preferred_username'],
      groups: ['groups', 'org'],
    },
    scopes: ['openid', 'email', 'profile', 'groups'],
    // The claims of the granted scopes go into the ID token itself (the server reads no
    // userinfo).
    conformIdTokenClaims: false,
    features: { devInteractions: { enabled: false } },
    interactions: { url: (ctx, i) => `/interaction/${i.uid}` },
    findAccount: (ctx, sub) => (accounts.has(sub)
      ? { accountId: sub, claims: async () => ({ sub, ...accounts.get(sub) }) }
      : undefined),
  });
  process.stdout.write(`listening ${port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
