'use strict';

// What the media tests share: a werift peer for our tests' side, ICE candidates over the
// signalling socket, and a wait for a condition.
const werift = require('werift');
const lk = require('@livekit/protocol');

const vp8 = () => new werift.RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96, rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }] });

function peer(extensions = [werift.useDependencyDescriptor()]) {
  return new werift.RTCPeerConnection({
    codecs: { video: [vp8()] },
    headerExtensions: { video: extensions },
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    // Sections added later share the one transport (and so its close).
    bundlePolicy: 'max-bundle',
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

// werift hands a section answered inactive to the next transceiver added, dropping the old one
// from its list unstopped (its timers then keep the process alive); a client of ours adds new ones.
function keepSections(pc) {
  for (const t of pc.getTransceivers()) t.usedForSender = true;
}

module.exports = { vp8, peer, relayCandidates, until, keepSections };
