'use strict';
// Starts the stand-in as its own process and talks to it over loopback.
const { spawn } = require('node:child_process');
const path = require('node:path');
const WebSocket = require('ws');

async function startProcess(args = ['--demo', '--test-control']) {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'orvel_server.js'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the stand-in printed no port')), 10000);
    child.stdout.on('data', (c) => {
      out += c;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`the stand-in exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const stop = () =>
    new Promise((r) => {
      if (child.exitCode !== null) return r();
      child.once('exit', r);
      child.kill('SIGTERM');
    });

  async function call(method, route, { body, token, headers = {}, raw, duplex } = {}) {
    const h = { 'x-orvel-version': '0.188.0', ...headers };
    if (token) h.authorization = `Bearer ${token}`;
    let payload;
    if (raw !== undefined) payload = raw;
    else if (body !== undefined) {
      payload = JSON.stringify(body);
      h['content-type'] = 'application/json';
    }
    const res = await fetch(base + route, { method, headers: h, body: payload, ...(duplex ? { duplex } : {}) });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, json, text, headers: res.headers };
  }
  const control = async (op, body = {}) => (await call('POST', `/_test/${op}`, { body })).json;
  const login = async (username, password = 'demo') => (await call('POST', '/login', { body: { username, password } })).json;

  return { port, base, child, stop, call, control, login, connect: (token, opts) => connect(port, token, opts) };
}

// A WebSocket client that keeps every frame it gets, with waits bounded in time.
function connect(port, token, { headers = {} } = {}) {
  const h = { 'x-orvel-version': '0.188.0', ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { headers: h });
  const frames = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const f = isBinary ? { binary: data } : safeParse(data.toString('utf8'));
    frames.push(f);
    for (const w of [...waiters]) w.check();
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`upgrade ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  let seen = 0;
  function next(pred = () => true, ms = 3000) {
    return new Promise((resolve, reject) => {
      const w = {
        check() {
          while (seen < frames.length) {
            const f = frames[seen++];
            if (pred(f)) {
              clearTimeout(w.timer);
              waiters.splice(waiters.indexOf(w), 1);
              return resolve(f);
            }
          }
        },
      };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error('no matching frame in time'));
      }, ms);
      waiters.push(w);
      w.check();
    });
  }
  const tag = (t, ms) => next((f) => f && f.t === t, ms);
  const send = (f) => ws.send(typeof f === 'string' ? f : JSON.stringify(f));
  const close = () => new Promise((r) => (ws.readyState === ws.CLOSED ? r() : (ws.once('close', r), ws.close())));
  return { ws, frames, opened, next, tag, send, close };
}

function safeParse(t) {
  try {
    return JSON.parse(t);
  } catch {
    return { unparsed: t };
  }
}

module.exports = { startProcess, connect };
