'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startProcess } = require('./harness');

test('WebSocket link', async (t) => {
  const s = await startProcess();
  t.after(() => s.stop());
  const demo = await s.login('demo');
  const bob = await s.login('bob');
  const open = async (token) => {
    const c = s.connect(token);
    await c.opened;
    t.after(() => c.close());
    return c;
  };

  await t.test('an unknown token is refused with 401 at the upgrade', async () => {
    const c = s.connect('nobody');
    await assert.rejects(c.opened, (e) => e.status === 401);
    const none = s.connect(null);
    await assert.rejects(none.opened, (e) => e.status === 401);
  });

  await t.test('ready comes first, with the user and the features', async () => {
    const c = await open(demo.token);
    const first = await c.next();
    assert.equal(first.t, 'ready');
    const d = first.d;
    assert.deepEqual(d.me, { id: 1, username: 'demo' });
    assert.ok(d.online.some((u) => u.id === 1));
    assert.deepEqual(d.channels.map((c) => [c.name, c.kind]), [
      ['general', 'text'], ['games', 'text'], ['Lounge', 'voice'], ['Squad', 'voice'],
      ['archive', 'text'], ['screenshots', 'text'], ['Raid night', 'voice'],
    ]);
    assert.deepEqual(d.voice_backend.kind, 'livekit');
    for (const key of ['activities', 'admins', 'profiles', 'statuses', 'streams']) assert.ok(Array.isArray(d[key]), key);
    assert.deepEqual(d.statuses, [{ user: 4, status: 'away' }, { user: 5, status: 'dnd' }]);
    assert.equal(typeof d.proto_version, 'number');
    // The demo's friends: some online, an offline one, two in a call, accents and pictures.
    const names = (ids) => ids.map((id) => d.users.find((u) => u.id === id).username);
    assert.deepEqual(d.online.map((u) => u.username).sort(), ['alice', 'carol', 'demo', 'juno', 'mira']);
    assert.deepEqual(d.voice.map((r) => [r.channel_id, names(r.members)]), [[7, ['mira', 'juno']]]);
    assert.deepEqual(d.activities, [{ user: 2, name: 'Starfall Tactics' }, { user: 5, name: 'Lantern Keep' }]);
    const withPicture = d.profiles.filter((p) => p.avatar).map((p) => p.user);
    assert.deepEqual(names(withPicture), ['alice', 'carol', 'mira']);
    for (const p of d.profiles) assert.match(p.accent, /^#[0-9a-f]{6}$/);
  });

  await t.test('messages reach every socket with new ids; edits, reactions, pins and deletes follow', async () => {
    const a = await open(demo.token);
    const b = await open(bob.token);
    await a.tag('ready');
    await b.tag('ready');
    a.send({ t: 'msg_send', d: { channel_id: 1, content: 'hello' } });
    const na = await a.tag('msg_new');
    const nb = await b.tag('msg_new');
    assert.deepEqual(na, nb);
    assert.equal(na.d.author, 'demo');
    a.send({ t: 'msg_send', d: { channel_id: 1, content: 'again', reply_to: na.d.id } });
    const reply = await b.tag('msg_new');
    assert.ok(reply.d.id > na.d.id);
    assert.deepEqual(reply.d.reply, { id: na.d.id, author: 'demo', excerpt: 'hello' });

    a.send({ t: 'msg_edit', d: { id: na.d.id, content: 'hello!' } });
    const edited = await b.tag('msg_edited');
    assert.deepEqual({ ...edited.d, edited_at: 0 }, { id: na.d.id, channel_id: 1, content: 'hello!', edited_at: 0 });
    b.send({ t: 'msg_edit', d: { id: na.d.id, content: 'mine now' } });
    assert.equal((await b.tag('error')).d.code, 'not_your_message');

    b.send({ t: 'react', d: { id: na.d.id, emoji: '🎉', on: true } });
    assert.deepEqual((await a.tag('reacted')).d, { id: na.d.id, channel_id: 1, user: 3, emoji: '🎉', on: true });
    b.send({ t: 'pin', d: { id: na.d.id, on: true } });
    const pinned = await a.tag('pinned');
    assert.equal(pinned.d.pin.by, 'bob');
    b.send({ t: 'pin', d: { id: na.d.id, on: false } });
    assert.deepEqual((await a.tag('pinned')).d, { id: na.d.id, channel_id: 1 });
    a.send({ t: 'msg_delete', d: { id: na.d.id } });
    assert.deepEqual((await b.tag('msg_deleted')).d, { id: na.d.id, channel_id: 1 });
  });

  await t.test('refused frames answer with the codes the app matches', async () => {
    const a = await open(bob.token);
    await a.tag('ready');
    const cases = [
      [{ t: 'msg_send', d: { channel_id: 99, content: 'x' } }, 'channel_not_found'],
      [{ t: 'msg_send', d: { channel_id: 3, content: 'x' } }, 'not_text_channel'],
      [{ t: 'msg_send', d: { channel_id: 1, content: '  ' } }, 'empty_message'],
      [{ t: 'msg_send', d: { channel_id: 1, content: 'x'.repeat(4001) } }, 'message_too_long'],
      [{ t: 'msg_send', d: { channel_id: 1, content: 'x', attachments: ['nope'] } }, 'attachment_not_found'],
      [{ t: 'msg_send', d: { channel_id: 1, content: 'x', reply_to: 9999 } }, 'reply_not_found'],
      [{ t: 'msg_delete', d: { id: 9999 } }, 'message_not_found'],
      [{ t: 'react', d: { id: 1, emoji: '', on: true } }, 'bad_reaction'],
      [{ t: 'voice_join', d: { channel_id: 1, admin_frames: true, livekit: true } }, 'not_voice_channel'],
      [{ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: false } }, 'wrong_backend'],
      [{ t: 'voice_state', d: { muted: true, deafened: false } }, 'not_in_voice'],
      [{ t: 'stream_start', d: { title: 'x' } }, 'not_in_voice'],
      [{ t: 'stream_watch', d: { streamer: 3 } }, 'bad_target'],
      [{ t: 'stream_watch', d: { streamer: 2 } }, 'not_live'],
      [{ t: 'set_admin', d: { user: 3, on: true } }, 'not_admin'],
      [{ t: 'voice_kick', d: { user: 1 } }, 'not_admin'],
      [{ t: 'typing', d: {} }, 'bad_frame'],
      ['not json', 'bad_frame'],
      ['[1]', 'bad_frame'],
      [{ t: 'no_such_thing' }, 'unknown_frame'],
      [{ t: 'constructor' }, 'unknown_frame'],
      [{ t: '__proto__', d: {} }, 'unknown_frame'],
    ];
    for (const [frame, code] of cases) {
      a.send(frame);
      const e = await a.tag('error');
      assert.equal(e.d.code, code, JSON.stringify(frame));
      assert.equal(typeof e.d.message, 'string');
    }
  });

  await t.test('numbers written with a fraction or exponent are not integers: such frames are refused and nothing is sent', async () => {
    const a = await open(bob.token);
    const b = await open(demo.token);
    await a.tag('ready');
    await b.tag('ready');
    const cases = [
      '{"t":"msg_send","d":{"channel_id":1.0,"content":"x"}}',
      '{"t":"msg_send","d":{"channel_id":1e0,"content":"x"}}',
      '{"t":"msg_send","d":{"channel_id":"1","content":"x"}}',
      '{"t":"msg_send","d":{"channel_id":1,"content":"x","reply_to":1.0}}',
      '{"t":"msg_send","d":{"channel_id":1,"content":5}}',
      '{"t":"typing","d":{"channel_id":1.0}}',
      '{"t":"react","d":{"id":1.5,"emoji":"x","on":true}}',
      '{"t":"pin","d":{"id":1,"on":1}}',
      '{"t":"voice_state","d":{"muted":false,"deafened":false,"levelled":3.0}}',
      '{"t":"stream_watch","d":{"streamer":1E0}}',
      '{"t":"set_admin","d":{"user":-0.0,"on":true}}',
      `{"t":"msg_send","d":{"channel_id":1,"content":"x","deep":${'['.repeat(100)}${']'.repeat(100)}}}`,
    ];
    for (const text of cases) {
      a.send(text);
      const e = await a.tag('error');
      assert.equal(e.d.code, 'bad_frame', text);
    }
    a.send('{"t":"msg_send","d":{"channel_id":1,"content":"after the refusals"}}');
    const got = await b.tag('msg_new');
    assert.equal(got.d.content, 'after the refusals');
    assert.ok(!b.frames.some((f) => f.t === 'typing' || f.t === 'reacted'));
  });

  await t.test('a refusal set on the test control answers the next frame of its tag', async () => {
    const a = await open(bob.token);
    await a.tag('ready');
    await s.control('refuse_frame', { tag: 'msg_send', code: 'too_many_attachments', message: 'Too many.' });
    a.send({ t: 'msg_send', d: { channel_id: 1, content: 'refused once' } });
    assert.deepEqual((await a.tag('error')).d, { code: 'too_many_attachments', message: 'Too many.' });
    a.send({ t: 'msg_send', d: { channel_id: 1, content: 'then taken' } });
    assert.equal((await a.tag('msg_new')).d.content, 'then taken');
    // Only the named user's frames are refused.
    await s.control('refuse_frame', { tag: 'pin', code: 'too_many_pins', username: 'demo', times: 2 });
    a.send({ t: 'pin', d: { id: 1, on: false } });
    assert.equal((await a.tag('pinned')).d.id, 1);
    await s.control('clear_faults');
  });

  await t.test('typing goes to the others only; status and activity to all', async () => {
    const a = await open(demo.token);
    const b = await open(bob.token);
    await a.tag('ready');
    await b.tag('ready');
    a.send({ t: 'typing', d: { channel_id: 1 } });
    assert.deepEqual((await b.tag('typing')).d, { channel_id: 1, user: 1 });
    a.send({ t: 'status', d: { status: 'dnd' } });
    assert.deepEqual((await a.tag('status')).d, { user: 1, status: 'dnd' });
    assert.ok(!a.frames.some((f) => f.t === 'typing'));
    a.send({ t: 'activity', d: { name: 'Chess' } });
    assert.deepEqual((await b.tag('activity')).d, { user: 1, name: 'Chess' });
    a.send({ t: 'activity', d: {} });
    assert.deepEqual((await b.tag('activity')).d, { user: 1 });
  });

  await t.test('presence follows the first and last socket of a user', async () => {
    const a = await open(demo.token);
    await a.tag('ready');
    const theo = await s.login('theo');
    const c = s.connect(theo.token);
    await c.opened;
    assert.deepEqual((await a.tag('presence')).d, { user: { id: 6, username: 'theo' }, online: true });
    const second = s.connect(theo.token);
    await second.opened;
    await second.close();
    await c.close();
    assert.deepEqual((await a.tag('presence')).d, { user: { id: 6, username: 'theo' }, online: false });
    assert.equal(a.frames.filter((f) => f.t === 'presence').length, 2);
  });

  await t.test('voice: join gives an opaque token and rosters, states, admin mute and kick', async () => {
    const a = await open(demo.token);
    const b = await open(bob.token);
    await a.tag('ready');
    await b.tag('ready');
    b.send({ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: true } });
    const tok = await b.tag('voice_token');
    assert.equal(tok.d.channel_id, 3);
    assert.equal(typeof tok.d.room, 'string');
    assert.ok(tok.d.token.length > 10);
    assert.deepEqual((await a.tag('voice_roster')).d, { channel_id: 3, members: [3], states: [{ user: 3, muted: false, deafened: false }] });
    b.send({ t: 'voice_state', d: { muted: false, deafened: true, camera: true, levelled: 3 } });
    assert.deepEqual((await a.tag('voice_state')).d, { user: 3, muted: false, deafened: true, camera: true, levelled: 3 });
    a.send({ t: 'voice_mute', d: { user: 3 } });
    assert.deepEqual((await b.tag('muted_by')).d, { by: 1 });
    assert.equal((await a.tag('voice_state')).d.muted, true);
    a.send({ t: 'voice_mute', d: { user: 4 } });
    assert.equal((await a.tag('error')).d.code, 'target_not_in_voice');
    a.send({ t: 'set_admin', d: { user: 1, on: false } });
    assert.equal((await a.tag('error')).d.code, 'last_admin');
    a.send({ t: 'set_admin', d: { user: 77, on: true } });
    assert.equal((await a.tag('error')).d.code, 'target_not_found');
    a.send({ t: 'voice_kick', d: { user: 3 } });
    assert.deepEqual((await b.tag('removed_by')).d, { by: 1, channel_id: 3 });
    assert.deepEqual((await a.tag('voice_roster')).d, { channel_id: 3, members: [] });
  });

  await t.test('streams: start, watch, leave and stop with tokens and viewers', async () => {
    const a = await open(demo.token);
    const b = await open(bob.token);
    await a.tag('ready');
    await b.tag('ready');
    a.send({ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: true } });
    await a.tag('voice_token');
    a.send({ t: 'stream_start', d: { title: '' } });
    assert.equal((await a.tag('error')).d.code, 'empty_title');
    a.send({ t: 'stream_start', d: { title: 'ranked' } });
    const own = await a.tag('stream_token');
    assert.equal(own.d.streamer, 1);
    assert.deepEqual((await b.tag('stream_state')).d, { user: 1, live: true, channel_id: 3, title: 'ranked' });
    a.send({ t: 'stream_start', d: { title: 'again' } });
    assert.equal((await a.tag('error')).d.code, 'already_live');

    b.send({ t: 'stream_watch', d: { streamer: 1 } });
    assert.equal((await b.tag('error')).d.code, 'not_in_voice');
    b.send({ t: 'voice_join', d: { channel_id: 4, admin_frames: true, livekit: true } });
    await b.tag('voice_token');
    b.send({ t: 'stream_watch', d: { streamer: 1 } });
    assert.equal((await b.tag('error')).d.code, 'peer_not_in_channel');
    b.send({ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: true } });
    await b.tag('voice_token');
    b.send({ t: 'stream_watch', d: { streamer: 1, decoders: ['h264', 'av1'] } });
    const watchTok = await b.tag('stream_token');
    assert.equal(watchTok.d.streamer, 1);
    assert.notEqual(watchTok.d.token, own.d.token);
    assert.deepEqual((await a.tag('stream_watch')).d, { viewer: 3, decoders: ['h264', 'av1'] });
    assert.deepEqual((await a.tag('stream_viewers')).d, { streamer: 1, viewers: [3] });
    b.send({ t: 'stream_leave', d: { streamer: 1 } });
    assert.deepEqual((await a.tag('stream_leave')).d, { viewer: 3 });
    a.send({ t: 'stream_stop' });
    assert.deepEqual((await b.tag('stream_state')).d, { user: 1, live: false });
    a.send({ t: 'stream_stop' });
    assert.equal((await a.tag('error')).d.code, 'not_live');
    a.send({ t: 'voice_leave' });
    b.send({ t: 'voice_leave' });
    await b.next((f) => f.t === 'voice_roster' && f.d.members.length === 0);
  });

  await t.test('the server answers pings unless told not to', async () => {
    const a = await open(demo.token);
    await a.tag('ready');
    const pong = () => new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 500);
      a.ws.once('pong', () => (clearTimeout(timer), resolve(true)));
      a.ws.ping();
    });
    assert.equal(await pong(), true);
    await s.control('config', { auto_pong: false });
    assert.equal(await pong(), false);
    await s.control('config', { auto_pong: true });
  });
});

test('with --demo-activity the demo user finds new messages and a mention soon after connecting', async (t) => {
  const s = await startProcess(['--demo', '--demo-activity']);
  t.after(() => s.stop());
  const demo = await s.login('demo');
  const c = s.connect(demo.token);
  t.after(() => c.close());
  await c.opened;
  await c.tag('ready');
  const got = [];
  for (let i = 0; i < 4; i++) got.push((await c.tag('msg_new', 5000)).d);
  assert.deepEqual(got.map((m) => m.channel_id), [2, 2, 5, 6]);
  assert.ok(got.some((m) => m.content.includes('@demo')));
});
