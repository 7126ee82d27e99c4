#!/usr/bin/env node
// Stand-in for the update files of an Orvel server, over HTTPS: the manifest at
// /dl/app/version.json and the archive it names (and, for phone builds, /dl/app/android.json and
// its package), with modes that break one thing at a time.
// The certificate comes from the test that starts it: node update_server.js --cert C --key K.
'use strict';

const https = require('node:https');
const crypto = require('node:crypto');
const fs = require('node:fs');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

// mode: ok | manifest_302 | manifest_404 | manifest_500 | foreign_port | http_url | relative_url |
// upper_hash | wrong_hash | too_long | too_short | file_404 | file_302 | stall | slow |
// huge_manifest (notes of 2 MB)
const state = {
  mode: 'ok',
  version: '0.189.0',
  date: '2026-12-17',
  notes: [],
  file: Buffer.from('no update file set'),
  requests: [],
};

function manifestFor(base, ext = 'zip') {
  const name = `orvel-${state.version.trim()}.${ext}`;
  const hash = crypto.createHash('sha256').update(state.file).digest('hex');
  const m = {
    version: state.version,
    url: `${base}/dl/app/${name}`,
    sha256: hash,
    size: state.file.length,
    date: state.date,
    notes: state.notes,
  };
  switch (state.mode) {
    case 'foreign_port': m.url = `https://127.0.0.1:${server.address().port + 1}/dl/app/${name}`; break;
    case 'http_url': m.url = `http://127.0.0.1:${server.address().port}/dl/app/${name}`; break;
    case 'relative_url': m.url = name; break;
    case 'upper_hash': m.sha256 = hash.toUpperCase(); break;
    case 'wrong_hash': m.sha256 = crypto.createHash('sha256').update('other bytes').digest('hex'); break;
    case 'too_long': m.size = state.file.length - 1; break;
    case 'too_short': m.size = state.file.length + 1; break;
    default: break;
  }
  if (state.mode === 'huge_manifest') m.notes = ['x'.repeat(2 << 20)];
  else if (!state.notes.length) delete m.notes;
  return m;
}

function control(req, res, body) {
  if (req.url === '/_test/setup') {
    const b = JSON.parse(body.toString('utf8') || '{}');
    if (b.mode !== undefined) state.mode = b.mode;
    if (b.version !== undefined) state.version = b.version;
    if (b.date !== undefined) state.date = b.date;
    if (b.notes !== undefined) state.notes = b.notes;
    if (b.file_base64 !== undefined) state.file = Buffer.from(b.file_base64, 'base64');
    state.requests = [];
    return send(res, 200, { ok: true });
  }
  if (req.url === '/_test/requests') return send(res, 200, { requests: state.requests });
  return send(res, 404, { error: 'not_found' });
}

function send(res, status, json, headers = {}) {
  const text = JSON.stringify(json);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function serveFile(res) {
  const file = state.file;
  switch (state.mode) {
    case 'file_404': return send(res, 404, { code: 'not_found', message: 'No such file.' });
    case 'file_302': res.writeHead(302, { location: '/dl/app/elsewhere.zip', 'content-length': 0 }); return res.end();
    case 'stall': {
      // Half the body, then nothing more until the client gives up.
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': file.length });
      res.write(file.subarray(0, Math.floor(file.length / 2)));
      return;
    }
    case 'slow': {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': file.length });
      let at = 0;
      const step = () => {
        if (res.destroyed) return;
        const next = Math.min(file.length, at + 16384);
        res.write(file.subarray(at, next));
        at = next;
        if (at >= file.length) res.end();
        else setTimeout(step, 20);
      };
      return step();
    }
    case 'too_long':
    case 'too_short':
    default:
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': file.length });
      return res.end(file);
  }
}

const server = https.createServer({ cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (req.url.startsWith('/_test/')) return control(req, res, body);
    state.requests.push(`${req.method} ${req.url}`);
    const base = `https://127.0.0.1:${server.address().port}`;
    const manifests = { '/dl/app/version.json': 'zip', '/dl/app/android.json': 'apk' };
    if (req.method === 'GET' && manifests[req.url]) {
      switch (state.mode) {
        case 'manifest_302': res.writeHead(302, { location: `${base}/elsewhere.json`, 'content-length': 0 }); return res.end();
        case 'manifest_404': return send(res, 404, { code: 'not_found', message: 'No manifest.' });
        case 'manifest_500': return send(res, 500, { code: 'internal', message: 'Down.' });
        default: return send(res, 200, manifestFor(base, manifests[req.url]));
      }
    }
    if (req.method === 'GET' && /^\/dl\/app\/[^/]+\.(zip|apk)$/.test(req.url)) return serveFile(res);
    return send(res, 404, { code: 'not_found', message: 'No such path.' });
  });
});

server.listen(Number(arg('--port') || 0), '127.0.0.1', () => {
  console.log(`update stand-in listening on https://127.0.0.1:${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
