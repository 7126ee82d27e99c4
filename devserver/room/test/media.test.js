'use strict';

// Real media through the room server: a werift publisher sends RTP, a werift subscriber receives
// it through the server's forwarding, and the subscriber's keyframe request reaches the publisher.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const werift = require('werift');
const lk = require('@livekit/protocol');
const { RoomServer } = require('../room_server');
const { connect } = require('./signal_client');

let server;
let base;

before(async () => {
  server = new RoomServer({ testControl: true });
  base = await server.listen(0);
});

after(() => server.close());

const vp8 = () => new werift.RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96, rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }] });

function peer() {
  return new werift.RTCPeerConnection({
    codecs: { video: [vp8()] },
    headerExtensions: { video: [werift.useDependencyDescriptor()] },
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
  });
}

function relayCandidates(client, pc, target) {
  pc.onIceCandidate.subscribe((c) => {
    if (c && c.candidate) client.send('trickle', new lk.TrickleRequest({ candidateInit: JSON.stringify(c.toJSON()), target }));
  });
  client.ws.on('message', () => {
    for (const m of client.responses.filter((r) => r.case === 'trickle' && r.value.target === target)) {
      client.responses.splice(client.responses.indexOf(m), 1);
      pc.addIceCandidate(JSON.parse(m.value.candidateInit)).catch(() => {});
    }
  });
}

const until = async (what, check, ms = 10000) => {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};

test('RTP from a publisher reaches a subscriber and keyframe requests go back up', { timeout: 30000 }, async () => {
  const sub = await connect(base, 'media', 'viewer');
  const subPc = peer();
  relayCandidates(sub, subPc, lk.SignalTarget.SUBSCRIBER);
  let received = 0;
  let remote = null;
  const descriptors = [];
  subPc.onTrack.subscribe((track) => {
    remote = track;
    track.onReceiveRtp.subscribe((rtp) => {
      received++;
      const dd = rtp.header.extensions.find((e) => subPc.router.extIdUriMap[e.id] === werift.RTP_EXTENSION_URI.dependencyDescriptor);
      if (dd) descriptors.push(Buffer.from(dd.payload).toString('hex'));
    });
  });
  (async () => {
    for (;;) {
      const offer = await sub.next('offer', () => true, 30000).catch(() => null);
      if (!offer) return;
      await subPc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
      await subPc.setLocalDescription(await subPc.createAnswer());
      sub.send('answer', new lk.SessionDescription({ type: 'answer', sdp: subPc.localDescription.sdp }));
    }
  })();

  const pub = await connect(base, 'media', 'streamer');
  const pubPc = peer();
  relayCandidates(pub, pubPc, lk.SignalTarget.PUBLISHER);
  const local = new werift.MediaStreamTrack({ kind: 'video' });
  // The section's msid names the track id the publish request declares: that binds them.
  const transceiver = pubPc.addTransceiver(local, { direction: 'sendonly', streams: [new werift.MediaStream({ id: 'cam', tracks: [local] })] });
  let keyframeRequests = 0;
  pubPc.onNegotiationneeded.subscribe(() => {});
  pub.send('addTrack', new lk.AddTrackRequest({ cid: local.id, name: 'screen', type: lk.TrackType.VIDEO, source: lk.TrackSource.SCREEN_SHARE }));
  await pub.next('trackPublished');
  await pubPc.setLocalDescription(await pubPc.createOffer());
  pub.send('offer', new lk.SessionDescription({ type: 'offer', sdp: pubPc.localDescription.sdp }));
  const answer = await pub.next('answer');
  await pubPc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  await until('publisher connected', () => pubPc.connectionState === 'connected');
  transceiver.dtlsTransport.onRtcp.subscribe((p) => {
    if (p.type === 206) keyframeRequests++;
  });

  // Each packet carries a dependency descriptor under the id the publisher's leg negotiated.
  const ddId = (transceiver.sender.headerExtensions || []).find((e) => e.uri === werift.RTP_EXTENSION_URI.dependencyDescriptor)?.id;
  assert.ok(ddId > 0, 'the dependency descriptor was not negotiated with the publisher');
  let seq = 1;
  const timer = setInterval(() => {
    const header = new werift.RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: seq * 3000, marker: true, ssrc: 1, extension: true });
    header.extensions = [{ id: ddId, payload: Buffer.from([0x80, 0x01, seq & 0xff]) }];
    seq = (seq + 1) & 0xffff;
    local.writeRtp(new werift.RtpPacket(header, Buffer.from([0x10, 0, 0, 0, 1, 2, 3, 4])));
  }, 10);
  try {
    // The publisher hears that its track has a subscriber.
    await pub.next('trackSubscribed', () => true, 10000);
    await until('media at the subscriber', () => received >= 20);
    // Forwarded as it came, under the subscriber leg's id.
    assert.ok(descriptors.length >= 10, `${descriptors.length} packets carried a dependency descriptor`);
    assert.match(descriptors[descriptors.length - 1], /^8001[0-9a-f]{2}$/);
    const before = keyframeRequests;
    await subPc.getTransceivers()[0].receiver.sendRtcpPLI(remote.ssrc);
    await until('keyframe request at the publisher', () => keyframeRequests > before);
    const control = async (path, body = {}) => (await fetch(`${base.replace('ws:', 'http:')}/test/${path}`, { method: 'POST', body: JSON.stringify(body) })).json();
    const counters = await control('counters');
    assert.ok(counters.rtp_forwarded >= 20);
    assert.ok(counters.keyframe_requests >= 1);

    // Every packet dropped: nothing more arrives, the server counts what it dropped.
    await control('media', { drop: 1 });
    await new Promise((r) => setTimeout(r, 100));
    const frozen = received;
    const dropped = (await control('counters')).rtp_dropped;
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(received - frozen <= 1, `${received - frozen} packets arrived while all were dropped`);
    assert.ok((await control('counters')).rtp_dropped >= dropped + 10);
    await control('media', { drop: 0, delay_ms: 50 });
    await until('media again, delayed', () => received >= frozen + 10);
    await control('media', { delay_ms: 0 });
  } finally {
    clearInterval(timer);
    await pubPc.close();
    await subPc.close();
    pub.close();
    sub.close();
  }
});

test('the answer takes the codec the publish request asked for, and a subscriber is offered only that one', { timeout: 30000 }, async () => {
  const h264 = () => new werift.RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 102, rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }], parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f' });
  const both = () => new werift.RTCPeerConnection({ codecs: { video: [vp8(), h264()] }, iceServers: [], iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false });
  const pub = await connect(base, 'codec', 'streamer');
  const sub = await connect(base, 'codec', 'viewer');
  const pubPc = both();
  relayCandidates(pub, pubPc, lk.SignalTarget.PUBLISHER);
  const local = new werift.MediaStreamTrack({ kind: 'video' });
  pubPc.addTransceiver(local, { direction: 'sendonly', streams: [new werift.MediaStream({ id: 's', tracks: [local] })] });
  // The offer lists VP8 first; the request asks for H.264.
  pub.send('addTrack', new lk.AddTrackRequest({ cid: local.id, name: 'cam', type: lk.TrackType.VIDEO, simulcastCodecs: [new lk.SimulcastCodec({ codec: 'h264', cid: local.id })] }));
  await pub.next('trackPublished');
  await pubPc.setLocalDescription(await pubPc.createOffer());
  assert.match(pubPc.localDescription.sdp, /m=video \d+ \S+ 96 /);
  pub.send('offer', new lk.SessionDescription({ type: 'offer', sdp: pubPc.localDescription.sdp }));
  const answer = await pub.next('answer');
  assert.match(answer.sdp, /m=video \d+ \S+ 102[ \r\n]/, 'the answer does not put H.264 first');
  await pubPc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  await until('publisher connected', () => pubPc.connectionState === 'connected');
  let seq = 1;
  const timer = setInterval(() => {
    local.writeRtp(new werift.RtpPacket(new werift.RtpHeader({ payloadType: 102, sequenceNumber: seq++, timestamp: seq * 3000, marker: true, ssrc: 1 }), Buffer.from([0x65, 1, 2, 3])));
  }, 20);
  try {
    // The subscriber's offer carries H.264 (and its repair format) and nothing else.
    const offer = await sub.next('offer', () => true, 15000);
    const video = offer.sdp.split(/\r?\n(?=m=)/).find((m) => m.startsWith('m=video'));
    const names = [...video.matchAll(/^a=rtpmap:\d+ ([^/]+)\//gm)].map((m) => m[1].toLowerCase());
    assert.deepEqual([...new Set(names)].sort(), ['h264', 'rtx']);
  } finally {
    clearInterval(timer);
    await pubPc.close();
    pub.close();
    sub.close();
  }
});
