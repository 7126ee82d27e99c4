'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const lk = require('@livekit/protocol');
const { RoomServer, TransportFeedback, bundleOnlyToBundled, sectionDirections, withDirections, withoutRed } = require('../room_server');
const werift = require('werift');
const { token, connect, SignalClient, joinUrl } = require('./signal_client');

let server;
let base;
let httpBase;

before(async () => {
  server = new RoomServer({ testControl: true, apiKey: 'devkey', apiSecret: 'secret', resumeMs: 400 });
  base = await server.listen(0);
  httpBase = base.replace('ws:', 'http:');
});

after(() => server.close());

async function control(path, body = {}) {
  const res = await fetch(`${httpBase}/test/${path}`, { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

test('two participants see each other join, publish, mute and leave', async () => {
  const a = await connect(base, 'r1', 'alice');
  assert.equal(a.join.room.name, 'r1');
  assert.equal(a.join.participant.identity, 'alice');
  assert.equal(a.join.otherParticipants.length, 0);
  assert.deepEqual(a.join.iceServers, []);
  assert.ok(a.join.pingInterval > 0 && a.join.pingTimeout > a.join.pingInterval);

  const b = await connect(base, 'r1', 'bob', { legacy: true });
  assert.deepEqual(b.join.otherParticipants.map((p) => p.identity), ['alice']);
  const joined = await a.next('update', (u) => u.participants.some((p) => p.identity === 'bob'));
  assert.equal(joined.participants[0].state, lk.ParticipantInfo_State.JOINED);

  b.send('addTrack', new lk.AddTrackRequest({ cid: 'cam', name: 'screen', type: lk.TrackType.VIDEO, source: lk.TrackSource.SCREEN_SHARE, width: 1280, height: 720 }));
  const published = await b.next('trackPublished');
  assert.equal(published.cid, 'cam');
  assert.match(published.track.sid, /^TR_/);
  const seen = await a.next('update', (u) => u.participants.some((p) => p.tracks.length === 1));
  assert.equal(seen.participants[0].tracks[0].source, lk.TrackSource.SCREEN_SHARE);

  b.send('mute', new lk.MuteTrackRequest({ sid: published.track.sid, muted: true }));
  await a.next('update', (u) => u.participants.some((p) => p.tracks[0]?.muted));

  b.send('leave', new lk.LeaveRequest({ reason: lk.DisconnectReason.CLIENT_INITIATED }));
  const gone = await a.next('update', (u) => u.participants.some((p) => p.identity === 'bob' && p.state === lk.ParticipantInfo_State.DISCONNECTED));
  assert.equal(gone.participants[0].disconnectReason, lk.DisconnectReason.CLIENT_INITIATED);
  await b.closed;
  a.close();
});

test('ping and pong in both forms', async () => {
  const a = await connect(base, 'r-ping', 'alice');
  a.send('ping', 1234n);
  assert.ok((await a.next('pong')) > 0n);
  a.send('pingReq', new lk.Ping({ timestamp: 99n }));
  assert.equal((await a.next('pongResp')).lastPingTimestamp, 99n);
  a.close();
});

test('tokens: a wrong secret, a missing grant and an expired token are refused', async () => {
  for (const opts of [{ secret: 'not-the-secret' }, { ttl: -10 }]) {
    const jwt = await token('r2', 'mallory', opts);
    const c = new SignalClient(joinUrl(base, jwt));
    await assert.rejects(c.opened, (e) => e.status === 401);
    const res = await fetch(`${httpBase}/rtc/v1/validate?access_token=${jwt}`);
    assert.equal(res.status, 401);
  }
  const noJoin = await token('r2', 'mallory', { grants: { roomJoin: false } });
  await assert.rejects(new SignalClient(joinUrl(base, noJoin)).opened, (e) => e.status === 401);
  const good = await token('r2', 'alice');
  assert.equal((await fetch(`${httpBase}/rtc/v1/validate?access_token=${good}`)).status, 200);
  assert.equal((await fetch(`${httpBase}/rtc/v1/validate`, { headers: { authorization: `Bearer ${good}` } })).status, 200);
});

test('deleting the room tells everyone reason 5 and closes the sockets', async () => {
  const a = await connect(base, 'r3', 'alice');
  const b = await connect(base, 'r3', 'bob');
  assert.deepEqual(await control('delete_room', { room: 'r3' }), { deleted: true });
  for (const c of [a, b]) {
    const leave = await c.next('leave');
    assert.equal(leave.reason, lk.DisconnectReason.ROOM_DELETED);
    assert.equal(leave.canReconnect, false);
    await c.closed;
  }
  assert.equal((await control('counters')).rooms.r3, undefined);
});

test('removing a participant and a duplicate identity', async () => {
  const a = await connect(base, 'r4', 'alice');
  const b = await connect(base, 'r4', 'bob');
  await control('remove_participant', { room: 'r4', identity: 'bob' });
  assert.equal((await b.next('leave')).reason, lk.DisconnectReason.PARTICIPANT_REMOVED);
  const a2 = await connect(base, 'r4', 'alice');
  assert.equal((await a.next('leave')).reason, lk.DisconnectReason.DUPLICATE_IDENTITY);
  await a.closed;
  a2.close();
});

test('a held join opens the socket and never answers; a dropped socket leaves the room', async () => {
  await control('hold_joins', { hold: true });
  const c = new SignalClient(joinUrl(base, await token('r5', 'alice')));
  await c.opened;
  await assert.rejects(c.next('join', () => true, 300));
  assert.equal((await control('counters')).held, 1);
  c.close();
  await control('hold_joins', { hold: false });

  const a = await connect(base, 'r5', 'alice');
  const b = await connect(base, 'r5', 'bob');
  await control('drop_socket', { room: 'r5', identity: 'bob' });
  await b.closed;
  // Gone once the session was not resumed in time.
  const gone = await a.next('update', (u) => u.participants.some((p) => p.identity === 'bob' && p.state === lk.ParticipantInfo_State.DISCONNECTED));
  assert.equal(gone.participants[0].disconnectReason, lk.DisconnectReason.SIGNAL_CLOSE);
  a.close();
});

test('a dropped socket resumes the same session on either path; a cut path refuses it meanwhile', async () => {
  for (const legacy of [false, true]) {
    const room = legacy ? 'r5l' : 'r5v';
    const a = await connect(base, room, 'alice');
    const b = await connect(base, room, 'bob');
    const bobSid = b.join.participant.sid;
    await control('drop_socket', { room, identity: 'bob', for_ms: 150 });
    await b.closed;
    // While the path is cut the socket cannot open.
    await assert.rejects(new SignalClient(joinUrl(base, await token(room, 'bob'), { legacy, resume: bobSid })).opened);
    await new Promise((r) => setTimeout(r, 200));
    const again = new SignalClient(joinUrl(base, await token(room, 'bob'), { legacy, resume: bobSid }));
    await again.opened;
    await again.next('reconnect');
    // The same participant: nobody saw it leave, and it still hears the room.
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(!a.responses.some((m) => m.case === 'update' && m.value.participants.some((p) => p.identity === 'bob' && p.state === lk.ParticipantInfo_State.DISCONNECTED)));
    a.send('addTrack', new lk.AddTrackRequest({ cid: 'c1', name: 'mic', type: lk.TrackType.AUDIO }));
    await again.next('update', (u) => u.participants.some((p) => p.identity === 'alice' && p.tracks.length === 1));
    a.close();
    again.close();
  }
});

test('validate answers 404 on a refused path, and every answer carries CORS headers', async () => {
  const jwt = await token('r9', 'alice');
  const origin = { headers: { origin: 'https://app.example' } };
  let res = await fetch(`${httpBase}/rtc/v1/validate?access_token=${jwt}`, origin);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('access-control-allow-origin'), 'https://app.example');
  const pre = await fetch(`${httpBase}/rtc/validate`, { method: 'OPTIONS', headers: { origin: 'https://app.example', 'access-control-request-headers': 'authorization' } });
  assert.equal(pre.status, 204);
  assert.match(pre.headers.get('access-control-allow-headers'), /authorization/);
  await control('v1', { enabled: false });
  res = await fetch(`${httpBase}/rtc/v1/validate?access_token=${jwt}`);
  assert.equal(res.status, 404);
  assert.ok(res.headers.get('access-control-allow-origin'));
  res = await fetch(`${httpBase}/rtc/validate?access_token=${jwt}`);
  assert.equal(res.status, 200);
  await control('v1', { enabled: true });
});

test('subscription to an unknown track is answered with not found', async () => {
  const a = await connect(base, 'r6', 'alice', { autoSubscribe: false });
  a.send('subscription', new lk.UpdateSubscription({ trackSids: ['TR_nope'], subscribe: true }));
  assert.equal((await a.next('subscriptionResponse')).err, lk.SubscriptionError.SE_TRACK_NOTFOUND);
  a.close();
});

test('bundle-only sections are rewritten to bundled ones', () => {
  const sdp = 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=bundle-only\r\na=mid:1';
  assert.equal(bundleOnlyToBundled(sdp), 'v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1');
});

test('tokens minted for the Orvel server pass the token library and join', async () => {
  const { TokenVerifier } = require('livekit-server-sdk');
  const { mintRoomToken } = require('../room_tokens');
  const jwt = mintRoomToken({ apiKey: 'devkey', apiSecret: 'secret', room: 'r7', identity: 'u42', name: 'Ann' });
  const claims = await new TokenVerifier('devkey', 'secret').verify(jwt);
  assert.equal(claims.sub, 'u42');
  assert.equal(claims.video.room, 'r7');
  await assert.rejects(new TokenVerifier('devkey', 'other').verify(jwt));
  const c = new SignalClient(joinUrl(base, jwt));
  await c.opened;
  assert.equal((await c.next('join')).participant.identity, 'u42');
  c.close();
});

// Reads a transport-wide feedback packet back: [seq, arrival in microseconds or null], in order.
function readFeedback(buf) {
  assert.equal(buf[0], 0x80 | 15);
  assert.equal(buf[1], 205);
  assert.equal((buf.readUInt16BE(2) + 1) * 4, buf.length);
  const base = buf.readUInt16BE(12);
  const count = buf.readUInt16BE(14);
  let at = buf.readUIntBE(16, 3) * 64000;
  const statuses = [];
  let i = 20;
  while (statuses.length < count) {
    const chunk = buf.readUInt16BE(i);
    i += 2;
    assert.equal(chunk >> 15, 0, 'only run-length chunks are written');
    for (let n = 0; n < (chunk & 0x1fff); n++) statuses.push((chunk >> 13) & 3);
  }
  return statuses.map((s, k) => {
    const seq = (base + k) & 0xffff;
    if (s === 0) return [seq, null];
    const delta = s === 1 ? buf.readUInt8(i) : buf.readInt16BE(i);
    i += s === 1 ? 1 : 2;
    at += delta * 250;
    return [seq, at];
  });
}

test('transport feedback reports every sequence number once: arrivals, losses, long gaps', () => {
  let sent = null;
  const pc = { getTransceivers: () => [{ dtlsTransport: { sendRtcp: async ([p]) => (sent = p.serialize()) } }] };
  const feedback = new TransportFeedback(pc);
  feedback.stop();
  const uri = { 3: werift.RTP_EXTENSION_URI.transportWideCC };
  const packet = (seq) => {
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(seq);
    return { header: { ssrc: 7, extensions: [{ id: 3, payload }] } };
  };
  const realNow = performance.now;
  let now = 5000;
  performance.now = () => now;
  try {
    const arrive = (seq, ms) => {
      now = ms;
      feedback.note(packet(seq), uri);
    };
    // 65535 then 0: the sequence numbers wrap; 2 and 3 are lost; 5 comes 100 ms late.
    arrive(65535, 5000);
    arrive(0, 5001.25);
    arrive(1, 5003);
    arrive(4, 5010);
    arrive(5, 5110);
    feedback.send();
    assert.deepEqual(readFeedback(sent), [
      [65535, 5000000],
      [0, 5001250],
      [1, 5003000],
      [2, null],
      [3, null],
      [4, 5010000],
      [5, 5110000],
    ]);
    // The next report starts after the last one; a straggler from before it is not reported again.
    sent = null;
    arrive(3, 5120);
    feedback.send();
    assert.equal(sent, null);
    arrive(6, 5130);
    feedback.send();
    assert.deepEqual(readFeedback(sent), [[6, 5130000]]);
  } finally {
    performance.now = realNow;
  }
});

test('section directions are read by mid and rewritten in place', () => {
  const sdp = ['v=0', 's=-', 'm=video 9 UDP/TLS/RTP/SAVPF 102', 'a=mid:0', 'a=inactive', 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=mid:1', 'a=sendonly', 'm=video 9 UDP/TLS/RTP/SAVPF 102', 'a=mid:2', ''].join('\r\n');
  // A section without a direction sends and receives.
  assert.deepEqual([...sectionDirections(sdp)], [['0', 'inactive'], ['1', 'sendonly'], ['2', 'sendrecv']]);
  const seen = [];
  const out = withDirections(sdp, (d, mid) => {
    seen.push([mid, d]);
    return 'sendonly';
  });
  assert.deepEqual(seen, [['0', 'inactive'], ['1', 'sendonly']]);
  assert.deepEqual([...sectionDirections(out)], [['0', 'sendonly'], ['1', 'sendonly'], ['2', 'sendrecv']]);
  assert.equal(out.replace('a=mid:0\r\na=sendonly', 'a=mid:0\r\na=inactive'), sdp);
});

test('redundant sound is taken out of the chosen sections only', () => {
  const section = (mid) => [`m=audio 9 UDP/TLS/RTP/SAVPF 111 63`, `a=mid:${mid}`, 'a=rtpmap:111 opus/48000/2', 'a=rtpmap:63 red/48000/2', 'a=fmtp:63 111/111', 'a=rtcp-fb:63 nack'];
  const sdp = ['v=0', 's=-', ...section('0'), ...section('1'), ''].join('\r\n');
  const out = withoutRed(sdp, new Set(['1']));
  assert.equal(out, ['v=0', 's=-', ...section('0'), 'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'a=mid:1', 'a=rtpmap:111 opus/48000/2', ''].join('\r\n'));
  assert.equal(withoutRed(sdp, new Set()), sdp);
});
