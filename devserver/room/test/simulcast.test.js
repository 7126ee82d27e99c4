'use strict';

// Simulcast through the room server: a publisher sends three layers of one track (told apart by
// their RID and MID header extensions); each subscriber gets one layer, the one its settings ask
// for, switched at a keyframe of the new layer into one continuous stream.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const werift = require('werift');
const lk = require('@livekit/protocol');
const { RoomServer } = require('../room_server');
const { connect } = require('./signal_client');
const { vp8, peer, relayCandidates, until } = require('./media_kit');

let server;
let base;

before(async () => {
  server = new RoomServer({ testControl: true });
  base = await server.listen(0);
});

after(() => server.close());

const URI = werift.RTP_EXTENSION_URI;
const RIDS = ['q', 'h', 'f'];
const LAYERS = [
  new lk.VideoLayer({ quality: lk.VideoQuality.LOW, width: 320, height: 180 }),
  new lk.VideoLayer({ quality: lk.VideoQuality.MEDIUM, width: 640, height: 360 }),
  new lk.VideoLayer({ quality: lk.VideoQuality.HIGH, width: 1280, height: 720 }),
];

const control = async (path, body = {}) => (await fetch(`${base.replace('ws:', 'http:')}/test/${path}`, { method: 'POST', body: JSON.stringify(body) })).json();

// A subscriber on the two-connection path: answers every offer and keeps what it receives.
// Each packet's payload says which layer it is of (see publishLayers).
async function subscriber(room, identity) {
  const client = await connect(base, room, identity, { legacy: true });
  const pc = peer([]);
  relayCandidates(client, pc, lk.SignalTarget.SUBSCRIBER);
  const got = { packets: [], ssrc: null, pc, client };
  pc.onTrack.subscribe((track) => {
    track.onReceiveRtp.subscribe((rtp) => {
      got.ssrc = rtp.header.ssrc;
      got.packets.push({ seq: rtp.header.sequenceNumber, ts: rtp.header.timestamp, ssrc: rtp.header.ssrc, layer: rtp.payload[2], key: (rtp.payload[1] & 1) === 0 });
    });
  });
  (async () => {
    for (;;) {
      const offer = await client.next('offer', () => true, 60000).catch(() => null);
      if (!offer) return;
      await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      client.send('answer', new lk.SessionDescription({ type: 'answer', sdp: pc.localDescription.sdp }));
    }
  })();
  got.layerNow = () => (got.packets.length ? got.packets[got.packets.length - 1].layer : undefined);
  got.pli = () => pc.getTransceivers()[0].receiver.sendRtcpPLI(got.ssrc);
  got.close = async () => {
    await pc.close();
    client.close();
  };
  return got;
}

// A publisher sending three VP8 layers, as a browser does: no SSRCs in its offer, the layers by
// RID. Every layer sends a keyframe when asked (a PLI naming its SSRC) and delta frames otherwise.
async function publishLayers(room, identity) {
  const client = await connect(base, room, identity, { legacy: true });
  const pc = peer([werift.useSdesMid(), werift.useSdesRTPStreamId(), werift.useRepairedRtpStreamId()]);
  relayCandidates(client, pc, lk.SignalTarget.PUBLISHER);
  const local = new werift.MediaStreamTrack({ kind: 'video' });
  const transceiver = pc.addTransceiver(local, {
    direction: 'sendonly',
    streams: [new werift.MediaStream({ id: 'cam', tracks: [local] })],
    simulcast: RIDS.map((rid) => ({ rid, direction: 'send' })),
  });
  client.send('addTrack', new lk.AddTrackRequest({ cid: local.id, name: 'cam', type: lk.TrackType.VIDEO, source: lk.TrackSource.CAMERA, width: 1280, height: 720, layers: LAYERS }));
  const sid = (await client.next('trackPublished')).track.sid;
  await pc.setLocalDescription(await pc.createOffer());
  const offer = pc.localDescription.sdp.split('\r\n').filter((l) => !/^a=ssrc(-group)?:/.test(l)).join('\r\n');
  assert.match(offer, /a=simulcast:send q;h;f/);
  client.send('offer', new lk.SessionDescription({ type: 'offer', sdp: offer }));
  const answer = await client.next('answer');
  // The server receives the layers it was offered, by the extensions that name them.
  assert.match(answer.sdp, /a=simulcast:recv q;h;f/);
  for (const uri of [URI.sdesMid, URI.sdesRTPStreamID, URI.repairedRtpStreamId]) assert.ok(answer.sdp.includes(uri), `the answer lacks ${uri}`);
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  await until('publisher connected', () => pc.connectionState === 'connected');

  const ids = Object.fromEntries(transceiver.headerExtensions.map((e) => [e.uri, e.id]));
  const layers = RIDS.map((rid, i) => ({ rid, ssrc: 0x1000 + i, seq: 1000 * (i + 1), ts: 7777 * (i + 1), wantKey: true, plis: 0 }));
  transceiver.dtlsTransport.onRtcp.subscribe((p) => {
    if (p.type !== 206 || !p.feedback || p.feedback.count !== 1) return;
    const layer = layers.find((l) => l.ssrc === p.feedback.mediaSsrc);
    if (layer) {
      layer.plis++;
      layer.wantKey = true;
    }
  });
  const timer = setInterval(() => {
    layers.forEach((l, i) => {
      const header = new werift.RtpHeader({ payloadType: 96, sequenceNumber: l.seq, timestamp: l.ts, marker: true, ssrc: l.ssrc, extension: true });
      header.extensions = [
        { id: ids[URI.sdesMid], payload: Buffer.from(transceiver.mid) },
        { id: ids[URI.sdesRTPStreamID], payload: Buffer.from(l.rid) },
      ];
      // VP8: a descriptor starting partition 0, then the frame's first byte (bit 0 clear: keyframe).
      const payload = Buffer.from([0x10, l.wantKey ? 0x00 : 0x01, i, 0, 0, 0]);
      l.wantKey = false;
      l.seq = (l.seq + 1) & 0xffff;
      l.ts = (l.ts + 1800) >>> 0;
      transceiver.dtlsTransport.sendRtp(payload, header).catch(() => {});
    });
  }, 20);
  return {
    sid,
    layers,
    close: async () => {
      clearInterval(timer);
      await pc.close();
      client.close();
    },
  };
}

// Packets received since index `from` form one stream: one SSRC, sequence numbers one after
// another, timestamps never going back.
function assertContinuous(packets, from = 0) {
  for (let i = Math.max(1, from); i < packets.length; i++) {
    const [a, b] = [packets[i - 1], packets[i]];
    assert.equal(b.ssrc, a.ssrc, `SSRC changed at packet ${i}`);
    assert.equal(b.seq, (a.seq + 1) & 0xffff, `sequence jumps from ${a.seq} to ${b.seq} at packet ${i}`);
    assert.ok(((b.ts - a.ts) >>> 0) < 0x80000000, `timestamp goes back from ${a.ts} to ${b.ts} at packet ${i}`);
  }
}

test('a werift publisher\'s three layers: each subscriber gets the one it asks, switched at a keyframe', { timeout: 40000 }, async () => {
  const viewer = await subscriber('simulcast', 'viewer');
  const pub = await publishLayers('simulcast', 'streamer');
  try {
    // The highest layer by default, starting at its keyframe.
    await until('the high layer at the viewer', () => viewer.packets.length >= 20);
    assert.equal(viewer.packets[0].layer, 2, 'the first layer forwarded is not the highest');
    assert.ok(viewer.packets[0].key, 'the stream does not start at a keyframe');
    assert.ok(viewer.packets.every((p) => p.layer === 2), 'another layer than the highest was forwarded');

    const counters = await control('counters');
    assert.equal(counters.simulcast_layers[pub.sid], 3, 'not every layer was received');
    const published = (await control('layers', { room: 'simulcast' })).published[pub.sid];
    assert.deepEqual(published.map((l) => [l.rid, l.quality, l.width]), [['q', 'LOW', 320], ['h', 'MEDIUM', 640], ['f', 'HIGH', 1280]]);
    assert.deepEqual(published.map((l) => l.ssrc), pub.layers.map((l) => l.ssrc));

    // A second subscriber that asks the lowest layer gets it while the first keeps the highest.
    const low = await subscriber('simulcast', 'low');
    try {
      await until('the low subscriber subscribed', () => server.rooms.get('simulcast').participants.get('low')?.subscribed.has(pub.sid));
      low.client.send('trackSetting', new lk.UpdateTrackSettings({ trackSids: [pub.sid], quality: lk.VideoQuality.LOW }));
      await until('the low layer at the low subscriber', () => low.packets.length >= 20);
      assert.ok(low.packets.slice(5).every((p) => p.layer === 0), `layers ${[...new Set(low.packets.map((p) => p.layer))]} at the low subscriber`);
      assert.equal(viewer.layerNow(), 2);
    } finally {
      await low.close();
    }

    // Switches asked by quality or by size, each at the new layer's keyframe, into one stream.
    const cases = [
      { setting: { quality: lk.VideoQuality.LOW }, layer: 0 },
      { setting: { width: 600, height: 340 }, layer: 1 },
      { setting: { quality: lk.VideoQuality.HIGH }, layer: 2 },
      { setting: { quality: lk.VideoQuality.MEDIUM }, layer: 1 },
    ];
    for (const c of cases) {
      const from = viewer.packets.length;
      const switches = (await control('counters')).layer_switches;
      viewer.client.send('trackSetting', new lk.UpdateTrackSettings({ trackSids: [pub.sid], ...c.setting }));
      await until(`layer ${c.layer} for ${JSON.stringify(c.setting)}`, () => viewer.packets.slice(from).filter((p) => p.layer === c.layer).length >= 10);
      const first = viewer.packets.findIndex((p, i) => i >= from && p.layer === c.layer);
      assert.ok(viewer.packets[first].key, `the switch to layer ${c.layer} is not at a keyframe`);
      assert.ok(viewer.packets.slice(first).every((p) => p.layer === c.layer), `the old layer came again after the switch to ${c.layer}`);
      assert.ok((await control('counters')).layer_switches > switches);
      const shown = (await control('layers', { room: 'simulcast' })).subscribers.viewer[pub.sid];
      assert.equal(shown.rid, RIDS[c.layer]);
    }
    assertContinuous(viewer.packets);

    // The viewer's keyframe request reaches the layer it receives (MEDIUM now), and no other.
    await new Promise((r) => setTimeout(r, 600)); // any switch's own requests are done
    const plis = pub.layers.map((l) => l.plis);
    await viewer.pli();
    await until('the keyframe request at the medium layer', () => pub.layers[1].plis > plis[1]);
    assert.deepEqual([pub.layers[0].plis, pub.layers[2].plis], [plis[0], plis[2]], 'a keyframe request went to a layer the viewer does not receive');
  } finally {
    await pub.close();
    await viewer.close();
  }
});

// The size a VP8 keyframe's first packet declares (RFC 6386 9.1), or null for any other packet.
function vp8KeyframeSize(payload) {
  if (!(payload[0] & 0x10) || (payload[0] & 0x07) !== 0) return null;
  let i = 1;
  if (payload[0] & 0x80) {
    const x = payload[i++];
    if (x & 0x80) i += payload[i] & 0x80 ? 2 : 1;
    if (x & 0x40) i++;
    if (x & 0x30) i++;
  }
  if (payload.length < i + 10 || (payload[i] & 1) !== 0 || payload[i + 3] !== 0x9d || payload[i + 4] !== 0x01 || payload[i + 5] !== 0x2a) return null;
  return { width: payload.readUInt16LE(i + 6) & 0x3fff, height: payload.readUInt16LE(i + 8) & 0x3fff };
}

test('the SDK\'s default simulcast publish reaches a subscriber at the quality it asks', { timeout: 60000 }, async () => {
  const rtc = require('@livekit/rtc-node');
  const { token } = require('./signal_client');
  const [W, H, FPS] = [1280, 720, 15];
  // The SDK joins on /rtc/v1 with one peer connection; refused there, it falls back to /rtc.
  await control('v1', { enabled: false });
  const viewer = await subscriber('sdk-simulcast', 'viewer');
  const sizes = [];
  viewer.pc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe((rtp) => {
    const size = vp8KeyframeSize(rtp.payload);
    if (size) sizes.push({ ...size, at: viewer.packets.length });
  }));
  const room = new rtc.Room();
  let timer;
  try {
    await room.connect(base, await token('sdk-simulcast', 'sdk'), { autoSubscribe: false, dynacast: false });
    const source = new rtc.VideoSource(W, H);
    const track = rtc.LocalVideoTrack.createVideoTrack('cam', source);
    const publication = await room.localParticipant.publishTrack(track, new rtc.TrackPublishOptions({ source: rtc.TrackSource.SOURCE_CAMERA, simulcast: true, videoCodec: rtc.VideoCodec.VP8 }));
    const data = new Uint8Array((W * H * 3) / 2);
    let index = 0;
    timer = setInterval(() => {
      // Something that moves, so every frame has something to encode.
      data.fill(60, 0, W * H);
      data.fill(220, ((index * 4 * W) % (W * H)) | 0, (((index * 4 + 40) * W) % (W * H)) | 0);
      data.fill(128, W * H);
      source.captureFrame(new rtc.VideoFrame(data, W, H, rtc.VideoBufferType.I420), BigInt(Math.round((index++ * 1e6) / FPS)));
    }, 1000 / FPS);

    const sid = publication.sid;
    await until('the SDK\'s layers at the server', () => (server.counters.simulcast_layers[sid] || 0) >= 3, 20000);
    const layers = (await control('layers', { room: 'sdk-simulcast' })).published[sid];
    assert.deepEqual(layers.map((l) => l.quality), ['LOW', 'MEDIUM', 'HIGH']);
    const cases = [
      { setting: {}, rid: 'f' }, // the highest by default
      { setting: { quality: lk.VideoQuality.LOW }, rid: 'q' },
      { setting: { width: W / 2, height: H / 2 }, rid: 'h' },
    ];
    for (const c of cases) {
      const from = sizes.length;
      if (Object.keys(c.setting).length) viewer.client.send('trackSetting', new lk.UpdateTrackSettings({ trackSids: [sid], ...c.setting }));
      const layer = layers.find((l) => l.rid === c.rid);
      // A keyframe of the layer's size: the SDK's layer size may be rounded from the request's.
      await until(`a keyframe of layer ${c.rid} (${layer.width}x${layer.height})`, () => sizes.slice(from).some((s) => Math.abs(s.width - layer.width) <= 16 && Math.abs(s.height - layer.height) <= 16), 20000);
      assert.equal((await control('layers', { room: 'sdk-simulcast' })).subscribers.viewer[sid].rid, c.rid);
    }
    assertContinuous(viewer.packets);
  } finally {
    clearInterval(timer);
    await room.disconnect().catch(() => {});
    await viewer.close();
    await control('v1', { enabled: true });
    await rtc.dispose();
  }
});
