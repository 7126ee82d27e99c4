'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startProcess } = require('./harness');

test('test control', async (t) => {
  const s = await startProcess();
  t.after(() => s.stop());
  const demo = await s.login('demo');
  const open = async () => {
    const c = s.connect(demo.token);
    await c.opened;
    t.after(() => c.close());
    await c.tag('ready');
    return c;
  };

  await t.test('inject sends frames, raw text and binary in order', async () => {
    const c = await open();
    await s.control('inject', { frames: [{ t: 'pong', d: { id: 1 } }], raw: ['[1,2]', '{"t":'], binary: Buffer.from('hi').toString('base64') });
    const got = [await c.next(), await c.next(), await c.next(), await c.next()];
    assert.deepEqual(got.slice(0, 3), [{ t: 'pong', d: { id: 1 } }, [1, 2], { unparsed: '{"t":' }]);
    assert.equal(got[3].binary.toString(), 'hi');
  });

  await t.test('a burst arrives in order with the malformed texts between', async () => {
    const c = await open();
    const r = await s.control('burst', { count: 1000, bad_every: 10 });
    assert.deepEqual([r.good, r.bad], [1000, 100]);
    let n = 0;
    while (n < 1000) {
      const f = await c.next();
      if (f.t === 'msg_new' && typeof f.d.id === 'number') assert.equal(f.d.id, ++n);
    }
  });

  await t.test('drop closes sockets; withheld ready and refused upgrades are counted', async () => {
    const c = await open();
    const closed = new Promise((r) => c.ws.once('close', r));
    await s.control('drop', {});
    await closed;

    await s.control('reset_counters');
    await s.control('config', { withhold_ready: true });
    const quiet = s.connect(demo.token);
    await quiet.opened;
    await assert.rejects(quiet.next(() => true, 300));
    await quiet.close();
    await s.control('config', { withhold_ready: false });

    for (const status of [401, 403, 500]) {
      await s.control('config', { refuse_upgrade: status });
      await assert.rejects(s.connect(demo.token).opened, (e) => e.status === status);
    }
    await s.control('config', { refuse_upgrade: 0 });
    const n = await s.control('counters');
    assert.equal(n.upgrade_attempts, 4);
    assert.equal(n.upgrades_refused, 3);
    assert.equal(n.upgrades[0].headers['x-orvel-version'], '0.188.0');
  });

  await t.test('faults delay, break or replace one HTTP reply', async () => {
    await s.control('fault', { path: '/diagnostics', status: 502, reason: 'Bad Gateway', body: '<html>down</html>', once: true });
    const r = await s.call('GET', '/diagnostics', { token: demo.token });
    assert.equal(r.status, 502);
    assert.equal(r.text, '<html>down</html>');
    assert.equal((await s.call('GET', '/diagnostics', { token: demo.token })).status, 200);

    await s.control('fault', { path: '/diagnostics', status: 200, body: '[]', content_type: 'application/json', once: true });
    assert.equal((await s.call('GET', '/diagnostics', { token: demo.token })).text, '[]');

    await s.control('fault', { path: '/diagnostics', delay_ms: 300, once: true });
    const t0 = Date.now();
    await s.call('GET', '/diagnostics', { token: demo.token });
    assert.ok(Date.now() - t0 >= 280);

    await s.control('fault', { path: '/diagnostics', destroy: true, once: true });
    await assert.rejects(s.call('GET', '/diagnostics', { token: demo.token }));

    await s.control('fault', { path: '/diagnostics', status: 200, body_base64: Buffer.from([0x7b, 0xff]).toString('base64'), once: true });
    const bytes = await fetch(`${s.base}/diagnostics`, { headers: { authorization: `Bearer ${demo.token}` } });
    assert.deepEqual([...Buffer.from(await bytes.arrayBuffer())], [0x7b, 0xff]);

    await s.control('fault', { path: '/diagnostics', status: 302, headers: { location: 'http://127.0.0.1:1/x' }, once: true });
    const moved = await fetch(`${s.base}/diagnostics`, { redirect: 'manual' });
    assert.deepEqual([moved.status, moved.headers.get('location')], [302, 'http://127.0.0.1:1/x']);
  });

  await t.test('upgrades can be held back', async () => {
    await s.control('config', { upgrade_delay_ms: 300 });
    const t0 = Date.now();
    const c = s.connect(demo.token);
    await c.opened;
    assert.ok(Date.now() - t0 >= 280);
    await c.tag('ready');
    await c.close();
    await s.control('config', { upgrade_delay_ms: 0 });
  });

  await t.test('requests are recorded with their headers', async () => {
    await s.control('reset_counters');
    await s.call('POST', '/login', { body: { username: 'demo', password: 'demo' } });
    await s.call('GET', '/feedback', { token: demo.token });
    const { requests } = await s.control('counters');
    assert.deepEqual(requests.map((r) => r.path), ['/login', '/feedback']);
    assert.equal(requests[0].headers.authorization, undefined);
    assert.equal(requests[1].headers.authorization, `Bearer ${demo.token}`);
  });

  await t.test('a scripted second user acts through the same frame handlers', async () => {
    const c = await open();
    const { received } = await s.control('act', { username: 'alice', frame: { t: 'msg_send', d: { channel_id: 1, content: 'from alice' } } });
    assert.equal(received.at(-1).t, 'msg_new');
    const f = await c.next((x) => x.t === 'msg_new');
    assert.deepEqual([f.d.author, f.d.content], ['alice', 'from alice']);
    await s.control('act', { username: 'alice', frame: { t: 'typing', d: { channel_id: 1 } } });
    assert.deepEqual((await c.tag('typing')).d, { channel_id: 1, user: 2 });
    const bad = await s.control('act', { username: 'alice', frame: { t: 'voice_leave' } });
    assert.equal(bad.received.at(-1).d.code, 'not_in_voice');
    await s.control('act', { username: 'alice', leave: true });
    assert.equal((await c.next((x) => x.t === 'presence' && !x.d.online)).d.user.id, 2);
    const { frames } = await s.control('counters');
    assert.ok(frames.some((x) => x.frame.d && x.frame.d.content === 'from alice'));
  });
});
