'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startProcess } = require('./harness');

test('HTTP API', async (t) => {
  const s = await startProcess();
  t.after(() => s.stop());
  const demo = await s.login('demo');

  await t.test('login gives a token and the user; wrong password is invalid_credentials', async () => {
    assert.equal(typeof demo.token, 'string');
    assert.deepEqual(demo.user, { id: 1, username: 'demo' });
    const bad = await s.call('POST', '/login', { body: { username: 'demo', password: 'nope' } });
    assert.equal(bad.status, 401);
    assert.equal(bad.json.error, 'invalid_credentials');
    assert.equal(typeof bad.json.message, 'string');
  });

  await t.test('bodies that do not read are refused with an error body', async () => {
    for (const raw of ['not json', '[1]', '{"username": 5, "password": "x"}']) {
      const r = await s.call('POST', '/login', { raw, headers: { 'content-type': 'application/json' } });
      assert.equal(r.status, 400, raw);
      assert.equal(r.json.error, 'bad_request');
    }
  });

  await t.test('register takes an invite once and refuses a taken name', async () => {
    const { code } = await s.control('invite');
    const ok = await s.call('POST', '/register', { body: { invite_code: code.toLowerCase(), username: 'dave', password: 'pw1234' } });
    assert.equal(ok.status, 200);
    assert.equal(ok.json.user.username, 'dave');
    const again = await s.call('POST', '/register', { body: { invite_code: code, username: 'erin', password: 'pw1234' } });
    assert.deepEqual([again.status, again.json.error], [400, 'invalid_invite']);
    const { code: code2 } = await s.control('invite');
    const taken = await s.call('POST', '/register', { body: { invite_code: code2, username: 'Alice', password: 'pw1234' } });
    assert.deepEqual([taken.status, taken.json.error], [409, 'username_taken']);
  });

  await t.test('routes other than login and register need the token', async () => {
    for (const [m, p] of [['GET', '/diagnostics'], ['GET', '/channels/1/messages'], ['GET', '/feedback'], ['PUT', '/profile']]) {
      const r = await s.call(m, p, { token: 'wrong' });
      assert.deepEqual([r.status, r.json.error], [401, 'unauthorized'], p);
    }
    const d = await s.call('GET', '/diagnostics', { token: demo.token });
    assert.deepEqual([d.status, d.json], [200, {}]);
    await s.control('config', { diagnostics: { debug_logs_until: 1234 } });
    assert.deepEqual((await s.call('GET', '/diagnostics', { token: demo.token })).json, { debug_logs_until: 1234 });
  });

  await t.test('history pages go back with before and has_more', async () => {
    const { token } = await s.control('user', { username: 'pager' });
    const ch = await s.control('channel', { name: 'paging', kind: 'text' });
    const bob = await s.login('bob');
    for (let i = 0; i < 60; i++) await s.control('act', { username: 'bob', frame: { t: 'msg_send', d: { channel_id: ch.id, content: `m${i}` } } });
    const first = await s.call('GET', `/channels/${ch.id}/messages`, { token });
    assert.equal(first.json.messages.length, 50);
    assert.equal(first.json.has_more, true);
    assert.equal(first.json.messages.at(-1).content, 'm59');
    const oldest = first.json.messages[0].id;
    const second = await s.call('GET', `/channels/${ch.id}/messages?before=${oldest}`, { token });
    assert.deepEqual(second.json.messages.map((m) => m.content), Array.from({ length: 10 }, (_, i) => `m${i}`));
    assert.equal(second.json.has_more, false);
    const none = await s.call('GET', `/channels/${ch.id}/messages?before=0`, { token });
    assert.deepEqual(none.json, { messages: [], has_more: false });
    const found = await s.call('GET', `/channels/${ch.id}/search?q=m5`, { token: bob.token });
    assert.deepEqual(found.json.messages.map((m) => m.content), ['m5', 'm50', 'm51', 'm52', 'm53', 'm54', 'm55', 'm56', 'm57', 'm58', 'm59']);
    const missing = await s.call('GET', '/channels/999/messages', { token });
    assert.deepEqual([missing.status, missing.json.error], [404, 'not_found']);
  });

  await t.test('demo history has a pin, a reply and a reaction', async () => {
    const h = await s.call('GET', '/channels/1/messages', { token: demo.token });
    assert.ok(h.json.messages.some((m) => m.reply && m.reply.author === 'alice'));
    const pins = await s.call('GET', '/channels/1/pins', { token: demo.token });
    assert.equal(pins.json.messages.length, 1);
    assert.equal(pins.json.messages[0].pin.by, 'carol');
    const games = await s.call('GET', '/channels/2/messages', { token: demo.token });
    assert.deepEqual(games.json.messages[1].reactions, [{ emoji: '👍', users: [2, 4] }]);
  });

  await t.test('channels are made and renamed by admins with their codes', async () => {
    const made = await s.call('POST', '/channels', { token: demo.token, body: { name: 'clips', kind: 'text' } });
    assert.equal(made.status, 200);
    assert.equal(made.json.kind, 'text');
    const dup = await s.call('POST', '/channels', { token: demo.token, body: { name: 'CLIPS', kind: 'voice' } });
    assert.deepEqual([dup.status, dup.json.error], [409, 'channel_name_taken']);
    const renamed = await s.call('PATCH', `/channels/${made.json.id}`, { token: demo.token, body: { name: 'highlights' } });
    assert.equal(renamed.json.name, 'highlights');
    const gone = await s.call('PATCH', '/channels/777', { token: demo.token, body: { name: 'x' } });
    assert.deepEqual([gone.status, gone.json.error], [404, 'not_found']);
    const bob = await s.login('bob');
    const notAdmin = await s.call('POST', '/channels', { token: bob.token, body: { name: 'bobs', kind: 'text' } });
    assert.deepEqual([notAdmin.status, notAdmin.json.error], [403, 'not_admin']);
  });

  await t.test('upload keeps the file under an id that files/ serves', async () => {
    const png = Buffer.alloc(33);
    Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex').copy(png);
    png.writeUInt32BE(64, 16);
    png.writeUInt32BE(48, 20);
    const up = await s.call('POST', '/upload?name=avatar.png', { token: demo.token, raw: png, headers: { 'content-type': 'image/png' } });
    assert.equal(up.status, 200);
    assert.deepEqual({ ...up.json, id: 'x' }, { id: 'x', name: 'avatar.png', mime: 'image/png', size: 33, width: 64, height: 48 });
    const file = await fetch(`${s.base}/files/${encodeURIComponent(up.json.id)}`);
    assert.deepEqual(Buffer.from(await file.arrayBuffer()), png);
    const exe = await s.call('POST', '/upload', { token: demo.token, raw: 'MZ', headers: { 'content-type': 'application/x-msdownload' } });
    assert.deepEqual([exe.status, exe.json.error], [415, 'unsupported_media_type']);
    const big = await s.call('POST', '/upload', { token: demo.token, raw: Buffer.alloc(9 * 1024 * 1024), headers: { 'content-type': 'image/png' } }).catch(() => null);
    if (big) assert.deepEqual([big.status, big.json && big.json.error], [413, 'too_large']);
  });

  await t.test('feedback, votes and invites', async () => {
    const posted = await s.call('POST', '/feedback', { token: demo.token, body: { kind: 'bug', title: 'crash', client_version: '0.188.0' } });
    assert.equal(posted.status, 200);
    assert.deepEqual(Object.keys(posted.json), ['id', 'author_id', 'author', 'kind', 'title', 'body', 'client_version', 'status', 'votes', 'voted', 'created_at', 'updated_at']);
    const voted = await s.call('POST', `/feedback/${posted.json.id}/vote`, { token: demo.token });
    assert.deepEqual([voted.json.votes, voted.json.voted], [1, true]);
    const list = await s.call('GET', '/feedback', { token: demo.token });
    assert.equal(list.json.items.at(-1).votes, 1);
    const missing = await s.call('POST', '/feedback/999/vote', { token: demo.token });
    assert.deepEqual([missing.status, missing.json.error], [404, 'not_found']);

    const bob = await s.login('bob');
    const codes = [];
    for (let i = 0; i < 5; i++) codes.push((await s.call('POST', '/invites', { token: bob.token })).json.code);
    const sixth = await s.call('POST', '/invites', { token: bob.token });
    assert.deepEqual([sixth.status, sixth.json.error], [400, 'too_many_invites']);
    const open = await s.call('GET', '/invites', { token: bob.token });
    assert.deepEqual(open.json.invites.map((i) => i.code), codes);
  });

  await t.test('profile changes are limited to one per 2 s', async () => {
    const { token } = await s.control('user', { username: 'painter' });
    const first = await s.call('PUT', '/profile', { token, body: { accent: '#AABBCC', status: 'hi' } });
    assert.deepEqual(first.json, { user: first.json.user, accent: '#aabbcc', status: 'hi' });
    const soon = await s.call('PUT', '/profile', { token, body: { status: 'again' } });
    assert.deepEqual([soon.status, soon.json.error], [429, 'too_many_updates']);
    await new Promise((r) => setTimeout(r, 2100));
    const later = await s.call('PUT', '/profile', { token, body: { accent: '' } });
    assert.deepEqual(later.json, { user: first.json.user, status: 'hi' });
  });

  await t.test('logs and reports are kept for inspection', async () => {
    const log = await s.call('POST', '/logs', {
      token: demo.token,
      body: { kind: 'auto', client_version: '0.188.0', os: 'Linux', started_at: 1, ended_at: 2, gz_base64: 'H4sI' },
    });
    assert.equal(typeof log.json.id, 'number');
    const rep = await s.call('POST', '/reports', {
      token: demo.token,
      body: { kind: 'error', client_version: '0.188.0', os: 'Linux', gpu: '', context: 'setup-check', message: 'no mic', log: ['a'] },
    });
    assert.equal(typeof rep.json.id, 'number');
    const bad = await s.call('POST', '/reports', { token: demo.token, body: { kind: 'error' } });
    assert.deepEqual([bad.status, bad.json.error], [400, 'bad_request']);
    const state = (await s.call('GET', '/_test/state')).json;
    assert.equal(state.logs.at(-1).gz_base64, 'H4sI');
    assert.deepEqual(state.reports.at(-1).log, ['a']);
  });
});

test('the test-control API is off without its flag', async (t) => {
  const s = await startProcess(['--demo']);
  t.after(() => s.stop());
  const r = await s.call('POST', '/_test/counters', { body: {} });
  assert.equal(r.status, 404);
  const ok = await s.call('POST', '/login', { body: { username: 'alice', password: 'demo' } });
  assert.equal(ok.status, 200);
});

test('the demo password comes from its setting', async (t) => {
  const s = await startProcess(['--demo', '--demo-password', 'hunter22']);
  t.after(() => s.stop());
  assert.equal((await s.call('POST', '/login', { body: { username: 'demo', password: 'demo' } })).status, 401);
  assert.equal((await s.call('POST', '/login', { body: { username: 'demo', password: 'hunter22' } })).status, 200);
});
