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

  await t.test('a burst of large messages; close codes are counted', async () => {
    const c = await open();
    await s.control('burst', { count: 2, content_size: 300000 });
    for (let id = 1; id <= 2; id++) {
      const f = await c.next((x) => x.t === 'msg_new');
      assert.deepEqual([f.d.id, f.d.content.length], [id, 300000]);
    }
    await s.control('reset_counters');
    const closed = new Promise((r) => c.ws.once('close', r));
    c.ws.close(1009);
    await closed;
    let codes = [];
    for (let i = 0; i < 50 && codes.length === 0; i++) {
      codes = (await s.control('counters')).close_codes;
      if (codes.length === 0) await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(codes, [1009]);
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

  await t.test('faults delay, hold, break or replace one HTTP reply', async () => {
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

    await s.control('fault', { path: '/diagnostics', hold: true, once: true });
    let answered = false;
    const held = s.call('GET', '/diagnostics', { token: demo.token }).then((r) => ((answered = true), r));
    let released = 0;
    while (released === 0) {
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(answered, false);
      released = (await s.control('release')).released;
    }
    assert.equal(released, 1);
    assert.equal((await held).status, 200);

    await s.control('fault', { path: '/diagnostics', destroy: true, once: true });
    await assert.rejects(s.call('GET', '/diagnostics', { token: demo.token }));

    await s.control('fault', { path: '/diagnostics', status: 200, body_base64: Buffer.from([0x7b, 0xff]).toString('base64'), once: true });
    const bytes = await fetch(`${s.base}/diagnostics`, { headers: { authorization: `Bearer ${demo.token}` } });
    assert.deepEqual([...Buffer.from(await bytes.arrayBuffer())], [0x7b, 0xff]);

    // A long streamed body: its head, then zeros, as much as the reader takes.
    await s.control('reset_counters');
    await s.control('fault', { path: '/diagnostics', status: 200, body_base64: Buffer.from('GIF89a').toString('base64'), body_bytes: 3 * 1024 * 1024, once: true });
    const long = await fetch(`${s.base}/diagnostics`);
    assert.equal(long.headers.get('content-length'), String(3 * 1024 * 1024));
    const body = Buffer.from(await long.arrayBuffer());
    assert.deepEqual([body.length, body.subarray(0, 6).toString(), body[body.length - 1]], [3 * 1024 * 1024, 'GIF89a', 0]);
    assert.equal((await s.control('counters')).streamed_bytes, 3 * 1024 * 1024);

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

  await t.test('presence puts users online and offline and sets their status and game', async () => {
    const c = await open();
    await s.control('presence', { username: 'bob', online: true, status: 'dnd', activity: 'Chess' });
    assert.deepEqual((await c.tag('presence')).d, { user: { id: 3, username: 'bob' }, online: true });
    assert.deepEqual((await c.tag('status')).d, { user: 3, status: 'dnd' });
    assert.deepEqual((await c.tag('activity')).d, { user: 3, name: 'Chess' });
    await s.control('presence', { username: 'alice', online: false });
    assert.deepEqual((await c.tag('presence')).d, { user: { id: 2, username: 'alice' }, online: false });
    await s.control('presence', { username: 'bob', activity: '', status: 'online' });
    assert.deepEqual((await c.tag('status')).d, { user: 3, status: 'online' });
    assert.deepEqual((await c.tag('activity')).d, { user: 3 });
    // A real socket of the user is closed too.
    const theo = await s.login('theo');
    const t2 = s.connect(theo.token);
    await t2.opened;
    await t2.tag('ready');
    const closed = new Promise((r) => t2.ws.once('close', r));
    const r = await s.control('presence', { username: 'theo', online: false });
    await closed;
    assert.deepEqual(r, { ok: true, online: false });
    const fresh = s.connect(demo.token);
    await fresh.opened;
    t.after(() => fresh.close());
    const ready = (await fresh.tag('ready')).d;
    assert.ok(ready.online.some((u) => u.username === 'bob'));
    assert.ok(!ready.online.some((u) => u.username === 'alice' || u.username === 'theo'));
    const bad = await s.call('POST', '/_test/presence', { body: { username: 'bob', status: 'busy' } });
    assert.equal(bad.status, 400);
    await s.control('presence', { username: 'alice', online: true });
    await s.control('presence', { username: 'bob', online: false });
  });

  await t.test('post adds numbered messages with replies, pictures and times, broadcast as new', async () => {
    const c = await open();
    const { messages } = await s.control('post', { channel_id: 2, username: 'mira', content: '@demo look {n}', count: 3, at: 1000, step_ms: 10 });
    assert.deepEqual(messages.map((m) => [m.content, m.author, m.created_at]), [['@demo look 1', 'mira', 1000], ['@demo look 2', 'mira', 1010], ['@demo look 3', 'mira', 1020]]);
    for (const m of messages) assert.deepEqual((await c.tag('msg_new')).d, m);
    const png = (await s.call('GET', '/_test/state')).json.files.find((f) => f.mime === 'image/png');
    const { messages: [answer] } = await s.control('post', { channel_id: 2, reply_to: messages[0].id, attachments: [png.id], content: 'nice' });
    assert.deepEqual([answer.author, answer.reply.id, answer.attachments[0].id], ['alice', messages[0].id, png.id]);
    const h = await s.call('GET', '/channels/2/messages', { token: demo.token });
    assert.deepEqual(h.json.messages.slice(-4).map((m) => m.id), [...messages, answer].map((m) => m.id));
    const refused = await s.call('POST', '/_test/post', { body: { channel_id: 3, content: 'x' } });
    assert.deepEqual([refused.status, refused.json.error], [400, 'not_text_channel']);
  });

  await t.test('refuse makes the next replies of a route an error body, a "*" standing for an id', async () => {
    await s.control('refuse', { path: '/feedback/*/vote', method: 'POST', status: 500, error: 'internal', message: 'Down.', times: 2 });
    for (let i = 0; i < 2; i++) {
      const r = await s.call('POST', '/feedback/123/vote', { token: demo.token });
      assert.deepEqual([r.status, r.json], [500, { error: 'internal', message: 'Down.' }]);
    }
    assert.equal((await s.call('POST', '/feedback/123/vote', { token: demo.token })).json.error, 'not_found');
    await s.control('refuse', { path: '/channels/1', method: 'PATCH', status: 409, error: 'channel_name_taken' });
    const r = await s.call('PATCH', '/channels/1', { token: demo.token, body: { name: 'general' } });
    assert.deepEqual([r.status, r.json.error, typeof r.json.message], [409, 'channel_name_taken', 'string']);
    assert.equal((await s.call('PATCH', '/channels/1', { token: demo.token, body: { name: 'general' } })).status, 200);
    await s.control('refuse', { path: '/invites', error: 'too_many_invites' });
    await s.control('clear_faults');
    assert.equal((await s.call('GET', '/invites', { token: demo.token })).status, 200);
  });

  await t.test('feedback entries and a detailed-log window are made on request', async () => {
    const made = await s.control('feedback', { username: 'carol', title: 'Dark tray icon', status: 'planned', votes: 4 });
    assert.deepEqual([made.author, made.status, made.votes, made.voted], ['carol', 'planned', 4, false]);
    const voted = await s.call('POST', `/feedback/${made.id}/vote`, { token: demo.token });
    assert.deepEqual([voted.json.votes, voted.json.voted], [5, true]);

    const diag = async (token) => (await s.call('GET', '/diagnostics', { token })).json;
    const { debug_logs_until: until } = await s.control('window', { for_ms: 60000 });
    assert.ok(Math.abs(until - Date.now() - 60000) < 5000);
    assert.deepEqual(await diag(demo.token), { debug_logs_until: until });
    const bob = await s.login('bob');
    await s.control('window', { until: 1234, username: 'bob' });
    assert.deepEqual([await diag(demo.token), await diag(bob.token)], [{}, { debug_logs_until: 1234 }]);
    await s.control('window', { close: true });
    assert.deepEqual(await diag(bob.token), {});
  });

  await t.test('unchecked_content relays sent and edited messages of any length', async () => {
    const c = await open();
    const long = 'y'.repeat(4001);
    const refused = await s.control('act', { username: 'alice', frame: { t: 'msg_send', d: { channel_id: 1, content: long } } });
    assert.equal(refused.received.at(-1).d.code, 'message_too_long');
    await s.control('config', { unchecked_content: true });
    const huge = 'z'.repeat(2 * 1024 * 1024);
    await s.control('act', { username: 'alice', frame: { t: 'msg_send', d: { channel_id: 1, content: huge } } });
    const sent = await c.next((x) => x.t === 'msg_new');
    assert.equal(sent.d.content.length, huge.length);
    await s.control('act', { username: 'alice', frame: { t: 'msg_edit', d: { id: sent.d.id, content: long } } });
    assert.equal((await c.tag('msg_edited')).d.content, long);
    await s.control('config', { unchecked_content: false });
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
