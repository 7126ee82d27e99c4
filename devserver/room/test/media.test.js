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
  return new werift.RTCPeerConnection({ codecs: { video: [vp8()] }, iceServers: [], iceAdditionalHostAddresses: ['127.0.0.1'], iceUseIpv6: false });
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
  subPc.onTrack.subscribe((track) => {
    remote = track;
    track.onReceiveRtp.subscribe(() => received++);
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
  const transceiver = pubPc.addTransceiver(local, { direction: 'sendonly' });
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

  let seq = 1;
  const timer = setInterval(() => {
    const header = new werift.RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: seq * 3000, marker: true, ssrc: 1 });
    seq = (seq + 1) & 0xffff;
    local.writeRtp(new werift.RtpPacket(header, Buffer.from([0x10, 0, 0, 0, 1, 2, 3, 4])));
  }, 10);
  try {
    await sub.next('trackSubscribed', () => true, 10000);
    await until('media at the subscriber', () => received >= 20);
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
