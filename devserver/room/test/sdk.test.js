'use strict';

// The official Node SDK on both ends of the room server: what its encoder makes in each codec
// reaches a subscriber of its own, decoded at the published size. The peers are sdk_peer.js
// processes; the cases run on each signalling path.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { RoomServer } = require('../room_server');

const KEY = 'devkey';
const SECRET = 'sdk-test-secret';

// One sdk_peer.js process and its reports.
function sdkPeer(url, room, identity, flags = []) {
  const child = spawn(process.execPath, [path.join(__dirname, 'sdk_peer.js'), url, room, identity, KEY, SECRET, ...flags], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const waiters = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let e;
    try {
      e = JSON.parse(line);
    } catch {
      return;
    }
    if (!e.event) return; // the SDK's own log lines
    events.push(e);
    for (const w of waiters) w();
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    events,
    // The first report that `match` accepts; rejects after `ms`.
    waitFor(match, ms, what) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const e = events.find(match);
          if (!e) return;
          cleanup();
          resolve(e);
        };
        const timer = setTimeout(() => {
          cleanup();
          reject(new Error(`${identity}: no ${what} within ${ms} ms; reports:\n${events.map((x) => JSON.stringify(x)).join('\n')}`));
        }, ms);
        const cleanup = () => {
          clearTimeout(timer);
          waiters.delete(check);
        };
        waiters.add(check);
        check();
      });
    },
    // SIGTERM: the peer leaves and disposes of the SDK.
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const kill = setTimeout(() => child.kill('SIGKILL'), 10_000);
      const code = await exited;
      clearTimeout(kill);
      return code;
    },
  };
}

const cases = [
  { codec: 'vp8', mime: 'video/VP8' },
  { codec: 'av1', mime: 'video/AV1' },
  // Three layers to the server; the subscriber, asking nothing, gets the top one.
  { codec: 'h264', mime: 'video/H264', simulcast: true },
];

for (const route of [{ name: '/rtc', v1: false }, { name: '/rtc/v1', v1: true }]) {
  for (const c of cases) {
    test(`${c.codec}${c.simulcast ? ' in simulcast' : ''} from the SDK reaches an SDK subscriber on ${route.name}`, { timeout: 60_000 }, async () => {
      const server = new RoomServer({ testControl: true, apiKey: KEY, apiSecret: SECRET });
      const url = await server.listen(0);
      if (!route.v1) server.control.v1 = false;
      const pub = sdkPeer(url, 'sdk', 'pub', [`--video=${c.codec}`, ...(c.simulcast ? ['--simulcast'] : []), '--no-subscribe']);
      let sub;
      let codes;
      try {
        const published = await pub.waitFor((e) => e.event === 'published' && e.kind === 'video', 20_000, 'published video');
        sub = sdkPeer(url, 'sdk', 'sub');
        const subscribed = await sub.waitFor((e) => e.event === 'subscribed' && e.track === published.sid, 20_000, 'subscription');
        assert.equal(subscribed.mime.toLowerCase(), c.mime.toLowerCase());
        assert.equal(subscribed.simulcast, !!c.simulcast);
        const seen = await sub.waitFor((e) => e.event === 'video' && e.track === published.sid && e.frames >= 60, 20_000, '60 frames');
        assert.deepEqual([seen.width, seen.height], [640, 360]);
        assert.equal(server.counters[route.v1 ? 'joins_v1' : 'joins_legacy'], server.counters.joins);
      } finally {
        codes = await Promise.all([pub.stop(), sub && sub.stop()]);
        await server.close();
      }
      // Both left and disposed of the SDK without an error of their own.
      assert.deepEqual(codes, [0, 0]);
    });
  }
}
