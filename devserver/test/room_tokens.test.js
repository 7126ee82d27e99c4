'use strict';
// With --room the stand-in runs the room server too: `ready` names it and the voice and stream
// tokens it hands out are ones that room server admits.
const test = require('node:test');
const assert = require('node:assert/strict');
const { TokenVerifier } = require('livekit-server-sdk');
const { startProcess } = require('./harness');

test('room tokens from the stand-in open its room server', async (t) => {
  const s = await startProcess(['--demo', '--test-control', '--room', '--room-api-key', 'k1', '--room-api-secret', 'room-secret']);
  t.after(() => s.stop());
  const demo = await s.login('demo');
  const ws = s.connect(demo.token);
  t.after(() => ws.close());
  await ws.opened;

  const ready = await ws.tag('ready');
  const roomUrl = ready.d.voice_backend.url;
  assert.match(roomUrl, /^ws:\/\/127\.0\.0\.1:\d+$/);
  assert.notEqual(roomUrl, `ws://127.0.0.1:${s.port}`);

  ws.send({ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: true } });
  const voice = await ws.tag('voice_token');
  const claims = await new TokenVerifier('k1', 'room-secret').verify(voice.d.token);
  assert.equal(claims.sub, `u${demo.user.id}`);
  assert.equal(claims.name, 'demo');
  assert.equal(claims.video.room, voice.d.room);
  assert.equal(claims.video.roomJoin, true);

  const httpBase = roomUrl.replace(/^ws:/, 'http:');
  const valid = await fetch(`${httpBase}/rtc/v1/validate?access_token=${encodeURIComponent(voice.d.token)}`);
  assert.equal(valid.status, 200);
  const forged = voice.d.token.slice(0, -4) + (voice.d.token.endsWith('AAAA') ? 'BBBB' : 'AAAA');
  const refused = await fetch(`${httpBase}/rtc/v1/validate?access_token=${encodeURIComponent(forged)}`);
  assert.notEqual(refused.status, 200);

  ws.send({ t: 'stream_start', d: { title: 'cave run' } });
  const stream = await ws.tag('stream_token');
  const streamClaims = await new TokenVerifier('k1', 'room-secret').verify(stream.d.token);
  assert.equal(streamClaims.video.room, stream.d.room);
});
