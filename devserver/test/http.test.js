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

  await t.test('the archive pages back 300 messages, and forth with after', async () => {
    const seen = [];
    let before = null;
    for (let page = 0; page < 10; page++) {
      const r = await s.call('GET', `/channels/5/messages${before === null ? '' : `?before=${before}`}`, { token: demo.token });
      seen.unshift(...r.json.messages);
      if (!r.json.has_more) break;
      before = r.json.messages[0].id;
    }
    assert.equal(seen.length, 300);
    const ids = seen.map((m) => m.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b));
    assert.ok(seen.every((m, i) => i === 0 || m.created_at > seen[i - 1].created_at));
    const later = await s.call('GET', `/channels/5/messages?after=${ids[9]}`, { token: demo.token });
    assert.deepEqual(later.json.messages.map((m) => m.id), ids.slice(10, 60));
    assert.equal(later.json.has_more, true);
    const last = await s.call('GET', `/channels/5/messages?after=${ids[279]}`, { token: demo.token });
    assert.deepEqual([last.json.messages.length, last.json.has_more], [20, false]);
    const pins = await s.call('GET', '/channels/5/pins', { token: demo.token });
    assert.equal(pins.json.messages.length, 3);
    const found = await s.call('GET', '/channels/5/search?q=STRATEGY', { token: demo.token });
    assert.deepEqual([found.json.messages.length, found.json.has_more], [25, false]);
    assert.ok(found.json.messages.every((m) => m.content.includes('strategy')));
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

  await t.test('the demo chat holds a link, a mention, a spoiler, code, a reply and pictures that the file route serves', async () => {
    const h = (await s.call('GET', '/channels/1/messages', { token: demo.token })).json.messages;
    assert.equal(h.length <= 50, true);
    const text = h.map((m) => m.content).join('\n');
    for (const part of ['https://', '@demo', '@everyone', '||', '`', '```']) assert.ok(text.includes(part), part);
    assert.ok(h.filter((m) => m.reply).length >= 2);
    const pictures = h.flatMap((m) => m.attachments || []);
    assert.deepEqual(pictures.map((a) => [a.mime, a.width, a.height]), [['image/jpeg', 640, 360], ['image/png', 320, 200]]);
    const magic = { 'image/jpeg': 'ffd8ff', 'image/png': '89504e47' };
    for (const a of pictures) {
      const file = await fetch(`${s.base}/files/${encodeURIComponent(a.id)}`);
      const bytes = Buffer.from(await file.arrayBuffer());
      assert.deepEqual([file.status, file.headers.get('content-type'), bytes.length], [200, a.mime, a.size]);
      assert.ok(bytes.toString('hex').startsWith(magic[a.mime]), a.mime);
    }
    const shots = (await s.call('GET', '/channels/6/messages', { token: demo.token })).json.messages;
    assert.deepEqual(shots.map((m) => (m.attachments || []).length), [1, 1, 2]);
    const ready = s.connect(demo.token);
    await ready.opened;
    const profiles = (await ready.tag('ready')).d.profiles;
    await ready.close();
    for (const p of profiles.filter((x) => x.avatar)) {
      const file = await fetch(`${s.base}/files/${encodeURIComponent(p.avatar)}`);
      assert.deepEqual([file.status, file.headers.get('content-type')], [200, 'image/png']);
    }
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
    const refusals = [
      ['POST', '/channels', { name: 'General', kind: 'text' }, 409, 'channel_name_taken'],
      ['PATCH', `/channels/${made.json.id}`, { name: ' games ' }, 409, 'channel_name_taken'],
      ['POST', '/channels', { name: '  ', kind: 'text' }, 400, 'bad_name'],
      ['POST', '/channels', { name: 'x'.repeat(33), kind: 'text' }, 400, 'bad_name'],
      ['PATCH', `/channels/${made.json.id}`, { name: 'tab\there' }, 400, 'bad_name'],
      ['POST', '/channels', { name: 'stage', kind: 'video' }, 400, 'bad_request'],
      ['POST', '/channels', { name: 'stage' }, 400, 'bad_request'],
    ];
    for (const [method, path, body, status, code] of refusals) {
      const r = await s.call(method, path, { token: demo.token, body });
      assert.deepEqual([r.status, r.json.error], [status, code], JSON.stringify(body));
    }
    const longest = await s.call('POST', '/channels', { token: demo.token, body: { name: 'é'.repeat(32), kind: 'voice' } });
    assert.equal(longest.status, 200);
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
  });

  await t.test('bodies over their limit answer 413 too_large and the connection closes', async () => {
    const cases = [
      ['POST', '/upload', 8 * 1024 * 1024 + 1, 'image/png'],
      ['POST', '/upload', 40 * 1024 * 1024, 'image/png'],
      ['POST', '/login', 1024 * 1024 + 1, 'application/json'],
      ['PUT', '/profile', 2 * 1024 * 1024, 'application/json'],
      ['POST', '/logs', 16 * 1024 * 1024 + 1, 'application/json'],
    ];
    for (const [method, path, size, type] of cases) {
      const r = await s.call(method, path, { token: demo.token, raw: Buffer.alloc(size, 0x20), headers: { 'content-type': type } });
      assert.deepEqual([r.status, r.json && r.json.error, r.headers.get('connection')], [413, 'too_large', 'close'], `${path} ${size}`);
      assert.equal(typeof r.json.message, 'string');
    }
    // Without a declared length (chunked), the count is what decides.
    const chunked = await s.call('POST', '/upload', {
      token: demo.token,
      raw: new Blob([Buffer.alloc(5 * 1024 * 1024), Buffer.alloc(5 * 1024 * 1024)]).stream(),
      headers: { 'content-type': 'image/png' },
      duplex: 'half',
    });
    assert.deepEqual([chunked.status, chunked.json.error], [413, 'too_large']);
    // The limits themselves are taken.
    const exact = await s.call('POST', '/upload', { token: demo.token, raw: Buffer.alloc(8 * 1024 * 1024, 1), headers: { 'content-type': 'image/gif' } });
    assert.deepEqual([exact.status, exact.json.size], [200, 8 * 1024 * 1024]);
  });

  await t.test('numbers with a fraction or exponent, and text that is not Base64, are refused where the wire wants an integer or Base64', async () => {
    const log = { kind: 'auto', client_version: '0.188.0', os: 'Linux', started_at: 1, ended_at: 2, gz_base64: 'H4sI' };
    const raw = (body) => JSON.stringify(body);
    const cases = [
      ['POST', '/logs', raw(log).replace('"started_at":1', '"started_at":1.0')],
      ['POST', '/logs', raw(log).replace('"ended_at":2', '"ended_at":2e0')],
      ['POST', '/logs', raw({ ...log, started_at: '1' })],
      ['POST', '/logs', raw({ ...log, gz_base64: 'not base64!!' })],
      ['POST', '/logs', raw({ ...log, gz_base64: 'H4sI=' })],
      ['POST', '/logs', raw({ ...log, gz_base64: '=H4s' })],
      ['POST', '/logs', raw({ ...log, gz_base64: 'H4-_' })],
      ['POST', '/logs', raw({ ...log, gz_base64: 'H4sI\nH4sI' })],
      ['POST', '/logs', raw({ ...log, kind: 'manual' })],
      ['POST', '/login', '{"username":"demo","password":"demo"'],
      ['POST', '/login', Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d])],
    ];
    for (const [method, path, body] of cases) {
      const r = await s.call(method, path, { token: demo.token, raw: body, headers: { 'content-type': 'application/json' } });
      assert.deepEqual([r.status, r.json.error], [400, 'bad_request'], String(body));
    }
    const before = (await s.call('GET', '/_test/state')).json.logs.length;
    assert.equal((await s.call('POST', '/logs', { token: demo.token, raw: raw(log).replace('"started_at":1', '"started_at":1.0') })).status, 400);
    assert.equal((await s.call('GET', '/_test/state')).json.logs.length, before);
    for (const q of ['before=1.0', 'before=1e2', 'before=x', 'after=-', 'before=1&after=2']) {
      const r = await s.call('GET', `/channels/1/messages?${q}`, { token: demo.token });
      assert.deepEqual([r.status, r.json.error], [400, 'bad_request'], q);
    }
  });

  await t.test('a file address that does not decode names no file', async () => {
    for (const id of ['%E0%A4', '%', '%zz', 'f1-%C0%AF', 'nope']) {
      const r = await s.call('GET', `/files/${id}`);
      assert.deepEqual([r.status, r.json.error], [404, 'not_found'], id);
    }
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

  await t.test('profile and feedback refusals carry the codes the app explains', async () => {
    const { token } = await s.control('user', { username: 'picky' });
    const song = await s.call('POST', '/upload?name=a.ogg', { token, raw: 'OggS', headers: { 'content-type': 'audio/ogg' } });
    const cases = [
      ['PUT', '/profile', { status: 'x'.repeat(81) }, 400, 'status_too_long'],
      ['PUT', '/profile', { avatar: 'f999-none' }, 404, 'attachment_not_found'],
      ['PUT', '/profile', { avatar: song.json.id }, 400, 'not_an_image'],
      ['PUT', '/profile', { accent: 'red' }, 400, 'bad_accent'],
      ['POST', '/feedback', { kind: 'bug', title: ' ', client_version: '0.188.0' }, 400, 'empty_title'],
      ['POST', '/feedback', { kind: 'bug', title: 'x'.repeat(121), client_version: '0.188.0' }, 400, 'title_too_long'],
      ['POST', '/feedback', { kind: 'bug', title: 'ok', body: 'x'.repeat(4001), client_version: '0.188.0' }, 400, 'body_too_long'],
      ['POST', '/feedback', { kind: 'idea', title: 'ok', client_version: '0.188.0' }, 400, 'bad_request'],
    ];
    for (const [method, path, body, status, code] of cases) {
      const r = await s.call(method, path, { token, body });
      assert.deepEqual([r.status, r.json.error], [status, code], JSON.stringify(body).slice(0, 60));
    }
    const longest = await s.call('PUT', '/profile', { token, body: { status: 'ü'.repeat(80) } });
    assert.equal(longest.status, 200);
    const full = await s.call('POST', '/feedback', { token, body: { kind: 'feature', title: 'é'.repeat(120), body: 'é'.repeat(4000), client_version: '0.188.0' } });
    assert.equal(full.status, 200);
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

  await t.test('log uploads are unpacked for the test control, a chunk that does not unpack is kept with its reason', async () => {
    const zlib = require('node:zlib');
    const text = '2024-05-01T10:00:00.000Z INFO net.ws: connected\n2024-05-01T10:00:01.000Z FINE ui: frame ünïcode\n';
    const gz = (t) => zlib.gzipSync(Buffer.from(t, 'utf8')).toString('base64');
    const post = (gz_base64, note) => s.call('POST', '/logs', {
      token: demo.token,
      body: { kind: 'report', client_version: '0.188.0', os: 'Linux', started_at: 1714557600000, ended_at: 1714557601000, gz_base64, ...(note ? { note } : {}) },
    });
    const { json: mark } = await s.call('POST', '/_test/logs', { body: {} });
    const since = mark.logs.length ? mark.logs.at(-1).id : 0;
    const whole = await post(gz(text), 'it froze');
    // Two gzip members one after another are one text.
    const two = await post(Buffer.concat([zlib.gzipSync('first\n'), zlib.gzipSync('second\n')]).toString('base64'));
    const cut = await post(gz(text).slice(0, 24));
    const notText = await post(zlib.gzipSync(Buffer.from([0xff, 0xfe])).toString('base64'));
    for (const r of [whole, two, cut, notText]) assert.equal(r.status, 200);
    const { logs } = (await s.call('POST', '/_test/logs', { body: { since_id: since } })).json;
    assert.deepEqual(logs.map((l) => [l.id, l.kind, l.note, l.text]), [
      [whole.json.id, 'report', 'it froze', text],
      [two.json.id, 'report', '', 'first\nsecond\n'],
      [cut.json.id, 'report', '', null],
      [notText.json.id, 'report', '', null],
    ]);
    assert.equal(typeof logs[2].gz_error, 'string');
    assert.equal(logs[3].gz_error, 'not UTF-8');
    assert.equal(logs[0].started_at, 1714557600000);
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
