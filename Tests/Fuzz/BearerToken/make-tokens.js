#!/usr/bin/env node
// Makes the fixed keys and tokens of BearerTokenFuzzer: a new RSA key and a
// new EC P-256 key, whose public halves go to jwks.json; tokens signed with
// them, listed in signed-tokens.txt (the fuzzer's oracle: no other content
// may pass the signature check) and written, with a few unsigned forgeries,
// as the seed corpus. The private keys are never written anywhere: once this
// script ends, nothing can sign for jwks.json any more.
//
// Usage (node only, no packages): node Tests/Fuzz/BearerToken/make-tokens.js
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const here = __dirname;
const corpus = path.join(here, '..', 'corpus', 'BearerTokenFuzzer');

// The fuzzer's fixed settings and clock (BearerTokenFuzzer.cpp)
const ISSUER = 'https://idp.fuzz.test/realms/clinic';
const AUDIENCE = 'vantiro';
const NOW = 1800000000;

const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });

const jwks = {
  keys: [
    Object.assign({ kid: 'rsa-1', use: 'sig' }, rsa.publicKey.export({ format: 'jwk' })),
    Object.assign({ kid: 'ec-1', use: 'sig', alg: 'ES256' }, ec.publicKey.export({ format: 'jwk' })),
  ],
};

function encode(value) {
  return Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');
}

function sign(alg, input) {
  const hash = 'sha' + alg.slice(2);
  switch (alg.slice(0, 2)) {
    case 'RS': return crypto.sign(hash, input, rsa.privateKey);
    case 'PS': return crypto.sign(hash, input, { key: rsa.privateKey, padding: crypto.constants.RSA_PKCS1_PSS_PADDING,
                                                saltLength: Number(alg.slice(2)) / 8 });
    case 'ES': return crypto.sign(hash, input, { key: ec.privateKey, dsaEncoding: 'ieee-p1363' });
    default: throw new Error('no such algorithm ' + alg);
  }
}

function claims(extra) {
  return Object.assign({
    iss: ISSUER, aud: AUDIENCE, sub: 'user-1', preferred_username: 'alice', iat: NOW - 60, exp: NOW + 3600,
    realm_access: { roles: ['doctor'] }, groups: ['cardiology', 'label:neuro'],
  }, extra);
}

function signed(header, payload) {
  const input = encode(header) + '.' + encode(payload);
  return input + '.' + sign(header.alg, Buffer.from(input)).toString('base64url');
}

const seeds = {
  'rs256-valid': signed({ alg: 'RS256', kid: 'rsa-1', typ: 'JWT' }, claims({})),
  'es256-valid': signed({ alg: 'ES256', kid: 'ec-1' }, claims({ aud: ['other', AUDIENCE], sub: 'user-2' })),
  'ps384-no-kid': signed({ alg: 'PS384' }, claims({ nbf: NOW - 10, scope: 'openid doctor' })),
  'rs512-expired': signed({ alg: 'RS512', kid: 'rsa-1' }, claims({ exp: NOW - 3600 })),
  'es256-wrong-audience': signed({ alg: 'ES256', kid: 'ec-1' }, claims({ aud: 'another-service' })),
  'rs256-crit': signed({ alg: 'RS256', kid: 'rsa-1', crit: ['exp'] }, claims({})),
  'rs256-unknown-kid': signed({ alg: 'RS256', kid: 'rsa-2' }, claims({})),
};
const signedTokens = Object.values(seeds);

// The same tokens as the fuzzer's other input form: header and payload as JSON text, one line each
for (const name of ['rs256-valid', 'es256-valid']) {
  const parts = seeds[name].split('.').map((part, i) => i < 2 ? Buffer.from(part, 'base64url').toString() : part);
  seeds[name + '-as-json'] = parts.join('\n');
}

// Forgeries: no signature, and the public key used as an HMAC secret
seeds['alg-none'] = encode({ alg: 'none' }) + '.' + encode(claims({})) + '.';
{
  const input = encode({ alg: 'HS256', kid: 'rsa-1' }) + '.' + encode(claims({}));
  const secret = rsa.publicKey.export({ type: 'spki', format: 'pem' });
  seeds['hs256-public-key'] = input + '.' + crypto.createHmac('sha256', secret).update(input).digest('base64url');
}

fs.writeFileSync(path.join(here, 'jwks.json'), JSON.stringify(jwks, null, 2) + '\n');
fs.writeFileSync(path.join(here, 'signed-tokens.txt'), signedTokens.join('\n') + '\n');
fs.rmSync(corpus, { recursive: true, force: true });
fs.mkdirSync(corpus, { recursive: true });
for (const [name, token] of Object.entries(seeds)) {
  fs.writeFileSync(path.join(corpus, name), token);
}
