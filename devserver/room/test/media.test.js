'use strict';

// Real media through the room server: a werift publisher sends RTP, a werift subscriber receives
// it through the server's forwarding, and the subscriber's keyframe request reaches the publisher.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const werift = require('werift');
const lk = require('@livekit/protocol');
const { RoomServer } = require('../room_server');
const { connect } = require('./signal_client');
const { vp8, peer, relayCandidates, until, keepSections } = require('./media_kit');

let server;
let base;

before(async () => {
  server = new RoomServer({ testControl: true });
  base = await server.listen(0);
});

after(() => server.close());

// The receiving side of a participant. On /rtc the server offers on the subscriber connection;
// on /rtc/v1 there is one connection, and it asks for receive sections that we offer. Each
// description the server sends is handed to `seen`.
function receiveMedia(client, pc, single, seen = () => {}) {
  relayCandidates(client, pc, single ? lk.SignalTarget.PUBLISHER : lk.SignalTarget.SUBSCRIBER);
  (async () => {
    for (;;) {
      if (!single) {
        const offer = await client.next('offer', () => true, 30000).catch(() => null);
        if (!offer) return;
        seen(offer.sdp);
        await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        client.send('answer', new lk.SessionDescription({ type: 'answer', sdp: pc.localDescription.sdp }));
        continue;
      }
      const need = await client.next('mediaSectionsRequirement', () => true, 30000).catch(() => null);
      if (!need) return;
      keepSections(pc);
      for (let i = 0; i < need.numVideos; i++) pc.addTransceiver('video', { direction: 'recvonly' });
      for (let i = 0; i < need.numAudios; i++) pc.addTransceiver('audio', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      client.send('offer', new lk.SessionDescription({ type: 'offer', sdp: pc.localDescription.sdp }));
      const answer = await client.next('answer', () => true, 10000);
      seen(answer.sdp);
      await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    }
  })().catch(() => {});
}


for (const path of ['/rtc/v1', '/rtc']) {
test(`RTP from a publisher reaches a subscriber and keyframe requests go back up (${path})`, { timeout: 30000 }, async () => {
  const legacy = path === '/rtc';
  const room = `media${path.replace(/\//g, '-')}`;
  const sub = await connect(base, room, 'viewer', { legacy });
  const subPc = peer();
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
  receiveMedia(sub, subPc, !legacy);

  const pub = await connect(base, room, 'streamer', { legacy });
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
}

for (const path of ['/rtc/v1', '/rtc']) {
test(`the answer takes the codec the publish request asked for, and a subscriber is offered only that one (${path})`, { timeout: 30000 }, async () => {
  const legacy = path === '/rtc';
  const room = `codec${path.replace(/\//g, '-')}`;
  const h264 = () => new werift.RTCRtpCodecParameters({ mimeType: 'video/H264', clockRate: 90000, payloadType: 102, rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }], parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f' });
  const both = () => new werift.RTCPeerConnection({ codecs: { video: [vp8(), h264()] }, iceServers: [], iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false });
  const pub = await connect(base, room, 'streamer', { legacy });
  const sub = await connect(base, room, 'viewer', { legacy });
  const subPc = both();
  const described = [];
  receiveMedia(sub, subPc, !legacy, (sdp) => described.push(sdp));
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
    // The section the server sends the track on carries H.264 (and its repair format) and
    // nothing else: its offer on /rtc, its answer on /rtc/v1.
    await until('the track described to the subscriber', () => described.some((d) => /^a=sendonly/m.test(d)), 15000);
    const video = described.find((d) => /^a=sendonly/m.test(d)).split(/\r?\n(?=m=)/).find((m) => m.startsWith('m=video') && /^a=sendonly/m.test(m));
    const names = [...video.matchAll(/^a=rtpmap:\d+ ([^/]+)\//gm)].map((m) => m[1].toLowerCase());
    // (The repair format only where the subscriber offered one.)
    assert.deepEqual([...new Set(names)].sort(), legacy ? ['h264', 'rtx'] : ['h264']);
  } finally {
    clearInterval(timer);
    await pubPc.close();
    await subPc.close();
    pub.close();
    sub.close();
  }
});
}

