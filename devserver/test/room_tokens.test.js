'use strict';
// With --room the stand-in runs the room server too: `ready` names it and the voice and stream
// tokens it hands out are ones that room server admits.
const test = require('node:test');
const assert = require('node:assert/strict');
const lk = require('@livekit/protocol');
const { TokenVerifier } = require('livekit-server-sdk');
const { startProcess } = require('./harness');
const { SignalClient, joinUrl } = require('../room/test/signal_client');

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
  assert.equal(streamClaims.video.canPublish, true);
  assert.equal(claims.video.canPublish, true);

  // A viewer's token opens the stream's room to watch, never to send into it: a viewer who
  // published would replace what the streamer shows everyone.
  const bob = await s.login('bob');
  const viewer = s.connect(bob.token);
  t.after(() => viewer.close());
  await viewer.opened;
  await viewer.tag('ready');
  viewer.send({ t: 'voice_join', d: { channel_id: 3, admin_frames: true, livekit: true } });
  await viewer.tag('voice_token');
  viewer.send({ t: 'stream_watch', d: { streamer: demo.user.id } });
  const watch = await viewer.tag('stream_token');
  assert.equal(watch.d.room, stream.d.room);
  const watchClaims = await new TokenVerifier('k1', 'room-secret').verify(watch.d.token);
  assert.equal(watchClaims.video.canPublish, false);
  assert.equal(watchClaims.video.canSubscribe, true);

  const tryPublish = async (token, cid) => {
    const c = new SignalClient(joinUrl(roomUrl, token));
    t.after(() => c.close());
    await c.opened;
    await c.next('join');
    c.send('addTrack', new lk.AddTrackRequest({ cid, name: 'screen', type: lk.TrackType.VIDEO, source: lk.TrackSource.SCREEN_SHARE, width: 1280, height: 720 }));
    return Promise.race([
      c.next('trackPublished').then(() => 'published'),
      c.next('requestResponse').then((r) => (r.reason === lk.RequestResponse_Reason.NOT_ALLOWED ? 'not allowed' : `refused ${r.reason}`)),
    ]);
  };
  assert.equal(await tryPublish(watch.d.token, 'viewer-screen'), 'not allowed');
  assert.equal(await tryPublish(stream.d.token, 'streamer-screen'), 'published');
});
