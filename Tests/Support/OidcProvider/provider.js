// An OpenID Connect provider on 127.0.0.1 for the plug-in's tests and demo.
// Usage: node provider.js PORT
// Prints "ready" once it listens. The issuer is http://127.0.0.1:PORT.
//
// Users (any password): alice (role doctor, group cardiology), bob
// (role admin, group admins), carol (no role, no group), dave (role doctor,
// group label:neuro). Clients: "viewer" (public, authorization code with
// PKCE, redirect http://127.0.0.1/callback) and "vantiro-plugin" (secret
// "plugin-secret", introspection only). Access tokens for the resource
// "urn:vantiro" are JWTs (audience "vantiro"); those for "urn:vantiro:opaque"
// are opaque, for introspection.
//
// Test routes (not part of any provider):
//   GET  /test/token?user=U&format=jwt|opaque[&audience=A]   an access token issued by the provider
//                                               (for the audience "vantiro" unless A is given)
//   POST /test/sign   (JSON claims)             a JWS over those claims with the current key
//   GET  /test/public.pem                       the current public key
//   POST /test/rotate                           new signing key, the old one dropped
//   POST /test/mode?m=normal|garbage|huge|down  how the documents are answered
//   GET  /test/count?path=P                     requests received on the provider's path P so far
import * as crypto from 'node:crypto';
import * as http from 'node:http';
import Provider from 'oidc-provider';

const port = Number(process.argv[2] || 4000);
const issuer = `http://127.0.0.1:${port}`;

const USERS = {
  alice: { roles: ['doctor'], groups: ['cardiology'] },
  bob: { roles: ['admin'], groups: ['admins'] },
  carol: { roles: [], groups: [] },
  dave: { roles: ['doctor'], groups: ['label:neuro'] },
};

let mode = 'normal';
const counts = new Map();
let signingKey;
let provider;

function newSigningKey() {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  jwk.kid = crypto.randomBytes(8).toString('hex');
  jwk.use = 'sig';
  jwk.alg = 'RS256';
  return { privateKey, jwk };
}

function resourceServer(format, audience = 'vantiro') {
  return {
    scope: 'openid profile',
    audience,
    accessTokenTTL: 3600,
    accessTokenFormat: format,
    jwt: { sign: { alg: 'RS256' } },
  };
}

function claimsOf(user) {
  const u = USERS[user] || { roles: [], groups: [] };
  return {
    preferred_username: user,
    realm_access: { roles: u.roles },
    groups: u.groups,
  };
}

function makeProvider() {
  const configuration = {
    clients: [
      {
        client_id: 'viewer',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['http://127.0.0.1/callback'],
        grant_types: ['authorization_code'],
        response_types: ['code'],
      },
      {
        client_id: 'vantiro-plugin',
        client_secret: 'plugin-secret',
        redirect_uris: [],
        grant_types: [],
        response_types: [],
      },
    ],
    jwks: { keys: [signingKey.jwk] },
    findAccount: async (ctx, id) => (USERS[id] ? {
      accountId: id,
      claims: async () => ({ sub: id, preferred_username: id }),
    } : undefined),
    extraTokenClaims: async (ctx, token) => (token.kind === 'AccessToken' ? claimsOf(token.accountId) : undefined),
    features: {
      devInteractions: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => 'urn:vantiro',
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => resourceServer(resource === 'urn:vantiro:opaque' ? 'opaque' : 'jwt'),
      },
    },
    loadExistingGrant: async (ctx) => {
      // Every grant asked for is given: the demo's users consent once, by logging in
      const grant = new ctx.oidc.provider.Grant({ clientId: ctx.oidc.client.clientId, accountId: ctx.oidc.session.accountId });
      grant.addOIDCScope('openid profile');
      grant.addResourceScope('urn:vantiro', 'openid profile');
      await grant.save();
      return grant;
    },
  };
  const p = new Provider(issuer, configuration);
  p.on('server_error', (ctx, err) => console.error('server_error', err));
  return p;
}

async function issueToken(user, format, audience) {
  const client = await provider.Client.find('viewer');
  const token = new provider.AccessToken({
    accountId: user,
    client,
    scope: 'openid profile',
    resourceServer: resourceServer(format, audience || 'vantiro'),
    extra: claimsOf(user),
  });
  return token.save();
}

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

function sign(claims) {
  const header = { alg: 'RS256', typ: 'JWT', kid: signingKey.jwk.kid };
  const input = `${base64url(JSON.stringify(header))}.${base64url(JSON.stringify(claims))}`;
  return `${input}.${crypto.sign('sha256', Buffer.from(input), signingKey.privateKey).toString('base64url')}`;
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve(body));
  });
}

function answer(res, status, type, body) {
  res.writeHead(status, { 'content-type': type });
  res.end(body);
}

async function testRoute(req, res, url) {
  try {
    if (url.pathname === '/test/token') {
      answer(res, 200, 'text/plain', await issueToken(url.searchParams.get('user'), url.searchParams.get('format') || 'jwt',
        url.searchParams.get('audience')));
    } else if (url.pathname === '/test/sign' && req.method === 'POST') {
      answer(res, 200, 'text/plain', sign(JSON.parse(await readBody(req))));
    } else if (url.pathname === '/test/public.pem') {
      answer(res, 200, 'text/plain', crypto.createPublicKey(signingKey.privateKey).export({ type: 'spki', format: 'pem' }));
    } else if (url.pathname === '/test/rotate' && req.method === 'POST') {
      signingKey = newSigningKey();
      provider = makeProvider();
      answer(res, 200, 'text/plain', signingKey.jwk.kid);
    } else if (url.pathname === '/test/count') {
      answer(res, 200, 'text/plain', String(counts.get(url.searchParams.get('path')) || 0));
    } else if (url.pathname === '/test/mode' && req.method === 'POST') {
      mode = url.searchParams.get('m') || 'normal';
      answer(res, 200, 'text/plain', mode);
    } else {
      answer(res, 404, 'text/plain', 'unknown test route');
    }
  } catch (err) {
    answer(res, 500, 'text/plain', String(err && err.stack));
  }
}

const DOCUMENTS = ['/.well-known/openid-configuration', '/jwks'];

const server = http.createServer((req, res) => {
  const url = new URL(req.url, issuer);
  if (url.pathname.startsWith('/test/')) {
    testRoute(req, res, url);
    return;
  }
  counts.set(url.pathname, (counts.get(url.pathname) || 0) + 1);
  if (mode === 'down') {
    req.socket.destroy();
  } else if (mode === 'garbage' && DOCUMENTS.includes(url.pathname)) {
    answer(res, 200, 'application/json', '{"keys": [ this is not JSON');
  } else if (mode === 'huge' && DOCUMENTS.includes(url.pathname)) {
    answer(res, 200, 'application/json', `{"keys": [], "padding": "${'x'.repeat(4 * 1024 * 1024)}"}`);
  } else {
    provider.callback()(req, res);
  }
});

signingKey = newSigningKey();
provider = makeProvider();
server.listen(port, '127.0.0.1', () => console.log('ready'));
process.on('SIGTERM', () => process.exit(0));
