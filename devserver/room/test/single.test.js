'use strict';

// One peer connection on /rtc/v1: the client offers, the server sends on the receive sections it
// asks for (the media-sections requirement) and never offers itself.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const werift = require('werift');
const lk = require('@livekit/protocol');
const { RoomServer } = require('../room_server');
const { connect } = require('./signal_client');
const { peer, relayCandidates, until, keepSections } = require('./media_kit');

let server;
let base;

before(async () => {
  server = new RoomServer({ testControl: true });
  base = await server.listen(0);
});

after(() => server.close());

test('one connection on /rtc/v1: the join offer\'s receive sections carry what is there, a free one stays, a subscription comes back on it', { timeout: 30000 }, async () => {
  const pub = await connect(base, 'single', 'streamer');
  const pubPc = peer();
  relayCandidates(pub, pubPc, lk.SignalTarget.PUBLISHER);
  const local = new werift.MediaStreamTrack({ kind: 'video' });
  pubPc.addTransceiver(local, { direction: 'sendonly', streams: [new werift.MediaStream({ id: 's', tracks: [local] })] });
  pub.send('addTrack', new lk.AddTrackRequest({ cid: local.id, name: 'screen', type: lk.TrackType.VIDEO }));
  const published = await pub.next('trackPublished');
  await pubPc.setLocalDescription(await pubPc.createOffer());
  pub.send('offer', new lk.SessionDescription({ type: 'offer', sdp: pubPc.localDescription.sdp }));
  await pubPc.setRemoteDescription({ type: 'answer', sdp: (await pub.next('answer')).sdp });
  await until('publisher connected', () => pubPc.connectionState === 'connected');
  let seq = 1;
  const timer = setInterval(() => {
    local.writeRtp(new werift.RtpPacket(new werift.RtpHeader({ payloadType: 96, sequenceNumber: seq++, timestamp: seq * 3000, marker: true, ssrc: 1 }), Buffer.from([0x10, 0, 0, 0, 1])));
  }, 20);

  // Like the official client: the join itself offers two receive sections.
  const subPc = peer();
  subPc.addTransceiver('video', { direction: 'recvonly' });
  subPc.addTransceiver('video', { direction: 'recvonly' });
  await subPc.setLocalDescription(await subPc.createOffer());
  const sub = await connect(base, 'single', 'viewer', { offer: subPc.localDescription.sdp });
  relayCandidates(sub, subPc, lk.SignalTarget.PUBLISHER);
  let received = 0;
  subPc.onTrack.subscribe((track) => track.onReceiveRtp.subscribe(() => received++));
  const sections = (sdp) => sdp.split(/\r?\n(?=m=)/).slice(1).map((m) => ({ port: m.split(' ')[1], dir: (/^a=(sendonly|recvonly|inactive|sendrecv)/m.exec(m) || [])[1], msid: (/^a=msid:(.+?)\r?$/m.exec(m) || [])[1] }));
  try {
    const answer = await sub.next('answer');
    const [first, second] = sections(answer.sdp);
    assert.equal(first.dir, 'sendonly');
    assert.equal(first.msid, `${pub.join.participant.sid}|${published.track.sid} ${published.track.sid}`);
    // A free section is not rejected (port 0 would end it, and with the first one the bundle).
    assert.deepEqual([second.dir, second.port], ['inactive', '9']);
    await subPc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await until('media on the join\'s section', () => received >= 10);

    // Unsubscribed, the section is free in the next answer; subscribed again, the server asks for
    // a section and sends on one of them.
    sub.send('subscription', new lk.UpdateSubscription({ trackSids: [published.track.sid], subscribe: false }));
    await new Promise((r) => setTimeout(r, 100));
    await subPc.setLocalDescription(await subPc.createOffer());
    sub.send('offer', new lk.SessionDescription({ type: 'offer', sdp: subPc.localDescription.sdp }));
    const freed = await sub.next('answer');
    assert.deepEqual(sections(freed.sdp).map((m) => m.dir), ['inactive', 'inactive']);
    await subPc.setRemoteDescription({ type: 'answer', sdp: freed.sdp });
    sub.send('subscription', new lk.UpdateSubscription({ trackSids: [published.track.sid], subscribe: true }));
    const need = await sub.next('mediaSectionsRequirement');
    assert.deepEqual([need.numVideos, need.numAudios], [1, 0]);
    keepSections(subPc);
    subPc.addTransceiver('video', { direction: 'recvonly' });
    await subPc.setLocalDescription(await subPc.createOffer());
    sub.send('offer', new lk.SessionDescription({ type: 'offer', sdp: subPc.localDescription.sdp }));
    const again = await sub.next('answer');
    assert.deepEqual(sections(again.sdp).map((m) => m.dir).filter((d) => d === 'sendonly').length, 1);
    const before = received;
    await subPc.setRemoteDescription({ type: 'answer', sdp: again.sdp });
    await until('media again', () => received >= before + 10);
    // The server never offers on a single connection.
    assert.ok(!sub.responses.some((m) => m.case === 'offer'));
  } finally {
    clearInterval(timer);
    await pubPc.close();
    await subPc.close();
    pub.close();
    sub.close();
  }
});
