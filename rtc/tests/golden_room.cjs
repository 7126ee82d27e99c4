#!/usr/bin/env node
// The Node half of the room protocol's golden test.
//   write <dir>      writes node-made messages as <kind>.<name>.bin
//   check <dir>      every <kind>.<name>.cpp.bin (C++'s re-encoding) must equal its original
//   roundtrip <dir>  reads every <kind>.<name>.cpp-made.bin, insists on no unknown fields, and
//                    writes its own encoding beside it as <kind>.<name>.node.bin
// <kind> is request, response or wrapped. The package comes from the folder in ORVEL_NODE_MODULES.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const lk = require(path.join(process.env.ORVEL_NODE_MODULES, '@livekit/protocol'));
const { proto3 } = require(path.join(process.env.ORVEL_NODE_MODULES, '@bufbuild/protobuf'));

const KINDS = { request: lk.SignalRequest, response: lk.SignalResponse, wrapped: lk.WrappedJoinRequest };

function participant(identity, tracks) {
  return new lk.ParticipantInfo({
    sid: `PA_${identity}`,
    identity,
    name: identity.toUpperCase(),
    state: lk.ParticipantInfo_State.ACTIVE,
    tracks,
    metadata: '{"m":1}',
    joinedAt: 1700000000n,
    joinedAtMs: 1700000000123n,
    version: 7,
    permission: new lk.ParticipantPermission({ canSubscribe: true, canPublish: true, canPublishSources: [lk.TrackSource.SCREEN_SHARE, lk.TrackSource.MICROPHONE] }),
    isPublisher: tracks.length > 0,
    attributes: { role: 'streamer', 'ünï': 'çødé' },
    disconnectReason: lk.DisconnectReason.ROOM_DELETED,
  });
}

const screen = new lk.TrackInfo({
  sid: 'TR_1', type: lk.TrackType.VIDEO, name: 'screen', muted: true, width: 1920, height: 1080, simulcast: false,
  source: lk.TrackSource.SCREEN_SHARE, mimeType: 'video/H264', mid: '1', stream: 'screen',
  layers: [new lk.VideoLayer({ quality: lk.VideoQuality.HIGH, width: 1920, height: 1080, bitrate: 6000000, ssrc: 42 })],
});

function nodeMessages() {
  const join = new lk.JoinRequest({
    clientInfo: new lk.ClientInfo({ sdk: lk.ClientInfo_SDK.CPP, version: '0.188.0', protocol: 16, os: 'linux' }),
    connectionSettings: new lk.ConnectionSettings({ autoSubscribe: false, adaptiveStream: false, subscriberAllowPause: true }),
    metadata: 'meta',
    participantAttributes: { a: 'b' },
    addTrackRequests: [new lk.AddTrackRequest({ cid: 'c1', name: 'screen', type: lk.TrackType.VIDEO, source: lk.TrackSource.SCREEN_SHARE, width: 1280, height: 720 })],
    publisherOffer: new lk.SessionDescription({ type: 'offer', sdp: 'v=0\r\n', id: 3, midToTrackId: { 0: 'c1' } }),
    reconnect: false,
  });
  return {
    'request.offer': new lk.SignalRequest({ message: { case: 'offer', value: new lk.SessionDescription({ type: 'offer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n', id: 9 }) } }),
    'request.trickle': new lk.SignalRequest({ message: { case: 'trickle', value: new lk.TrickleRequest({ candidateInit: '{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0"}', target: lk.SignalTarget.SUBSCRIBER, final: true }) } }),
    'request.add_track': new lk.SignalRequest({ message: { case: 'addTrack', value: join.addTrackRequests[0] } }),
    'request.subscription': new lk.SignalRequest({ message: { case: 'subscription', value: new lk.UpdateSubscription({ trackSids: ['TR_1', 'TR_2'], subscribe: true, participantTracks: [new lk.ParticipantTracks({ participantSid: 'PA_a', trackSids: ['TR_3'] })] }) } }),
    'request.leave': new lk.SignalRequest({ message: { case: 'leave', value: new lk.LeaveRequest({ reason: lk.DisconnectReason.CLIENT_INITIATED, action: lk.LeaveRequest_Action.DISCONNECT }) } }),
    'request.ping': new lk.SignalRequest({ message: { case: 'ping', value: -5n } }),
    'request.ping_req': new lk.SignalRequest({ message: { case: 'pingReq', value: new lk.Ping({ timestamp: 1700000000999n, rtt: 12n }) } }),
    'response.join': new lk.SignalResponse({
      message: {
        case: 'join',
        value: new lk.JoinResponse({
          room: new lk.Room({ sid: 'RM_1', name: 'stream-7', emptyTimeout: 300, creationTime: 1700000000n, numParticipants: 2 }),
          participant: participant('u7', []),
          otherParticipants: [participant('u9', [screen])],
          serverVersion: '1.9.0',
          iceServers: [new lk.ICEServer({ urls: ['turn:127.0.0.1:3478'], username: 'u', credential: 'p' })],
          pingTimeout: 15,
          pingInterval: 5,
          serverInfo: new lk.ServerInfo({ edition: lk.ServerInfo_Edition.Standard, version: '1.9.0', protocol: 16, nodeId: 'ND_1' }),
          sifTrailer: new Uint8Array([1, 2, 3]),
          enabledPublishCodecs: [new lk.Codec({ mime: 'video/H264', fmtpLine: 'packetization-mode=1' })],
        }),
      },
    }),
    'response.update': new lk.SignalResponse({ message: { case: 'update', value: new lk.ParticipantUpdate({ participants: [participant('u9', [screen])] }) } }),
    'response.leave': new lk.SignalResponse({ message: { case: 'leave', value: new lk.LeaveRequest({ canReconnect: false, reason: lk.DisconnectReason.ROOM_DELETED }) } }),
    'response.speakers': new lk.SignalResponse({ message: { case: 'speakersChanged', value: new lk.SpeakersChanged({ speakers: [new lk.SpeakerInfo({ sid: 'PA_u9', level: 0.5, active: true })] }) } }),
    'response.track_published': new lk.SignalResponse({ message: { case: 'trackPublished', value: new lk.TrackPublishedResponse({ cid: 'c1', track: screen }) } }),
    'response.pong': new lk.SignalResponse({ message: { case: 'pong', value: 1700000000999n } }),
    'response.subscription': new lk.SignalResponse({ message: { case: 'subscriptionResponse', value: new lk.SubscriptionResponse({ trackSid: 'TR_x', err: lk.SubscriptionError.SE_TRACK_NOTFOUND }) } }),
    'wrapped.join': new lk.WrappedJoinRequest({ compression: lk.WrappedJoinRequest_Compression.GZIP, joinRequest: zlib.gzipSync(join.toBinary()) }),
  };
}

function typeOf(file) {
  const type = KINDS[path.basename(file).split('.')[0]];
  if (!type) throw new Error(`no message kind for ${file}`);
  return type;
}

// Unknown fields anywhere inside the message, as paths.
function unknowns(msg, where = msg.getType().typeName) {
  const found = proto3.bin.listUnknownFields(msg).map((u) => `${where}#${u.no}`);
  for (const f of msg.getType().fields.list()) {
    let v = msg[f.localName];
    if (f.oneof) v = msg[f.oneof.localName].case === f.localName ? msg[f.oneof.localName].value : undefined;
    if (f.kind === 'message' && v) for (const m of f.repeated ? v : [v]) found.push(...unknowns(m, `${where}.${f.name}`));
    if (f.kind === 'map' && f.V.kind === 'message') for (const m of Object.values(v)) found.push(...unknowns(m, `${where}.${f.name}`));
  }
  return found;
}

const [mode, dir] = process.argv.slice(2);
let failed = 0;
if (mode === 'write') {
  for (const [name, msg] of Object.entries(nodeMessages())) fs.writeFileSync(path.join(dir, `${name}.bin`), msg.toBinary());
} else if (mode === 'check') {
  const originals = nodeMessages();
  for (const [name, msg] of Object.entries(originals)) {
    const back = typeOf(name).fromBinary(fs.readFileSync(path.join(dir, `${name}.cpp.bin`)));
    if (!back.equals(msg)) {
      console.error(`${name}: C++'s encoding reads back different`);
      failed++;
    }
  }
} else if (mode === 'roundtrip') {
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.cpp-made.bin'))) {
    const msg = typeOf(file).fromBinary(fs.readFileSync(path.join(dir, file)));
    const extra = unknowns(msg);
    if (extra.length) {
      console.error(`${file}: unknown fields ${extra.join(', ')}`);
      failed++;
    }
    fs.writeFileSync(path.join(dir, file.replace('.cpp-made.bin', '.node.bin')), msg.toBinary());
  }
} else {
  console.error('usage: golden_room.cjs write|check|roundtrip <dir>');
  process.exit(2);
}
process.exit(failed ? 1 : 0);
