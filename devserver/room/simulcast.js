// Simulcast for the stand-in room server: the publisher's layers told apart by their RID (and
// their section by the MID), and per subscriber the one layer it is sent, switched at a keyframe
// of the new layer and rewritten so that the subscriber sees one continuous stream.
'use strict';

const werift = require('werift');

const URI = werift.RTP_EXTENSION_URI;
const QUALITIES = ['LOW', 'MEDIUM', 'HIGH', 'OFF'];
// Clients name their layers from the lowest up; other names keep their order in the offer.
const RID_RANK = { q: 0, h: 1, f: 2 };
// A layer that sent nothing for this long is not offered to subscribers (its publisher paused it).
const LAYER_STALE_MS = 1500;
// How long after a publication's first layer the others are waited for before one is chosen.
const LAYER_SETTLE_MS = 500;
// While a subscriber waits for the keyframe of its next layer, the request is repeated this often.
const KEYFRAME_RETRY_MS = 500;

// Header extensions a publisher's leg takes to tell its sections and layers apart.
function simulcastExtensions(kind) {
  return kind === 'video' ? [werift.useSdesMid(), werift.useSdesRTPStreamId(), werift.useRepairedRtpStreamId()] : [werift.useSdesMid()];
}

function stringExtensions(packet, extIdUriMap) {
  const out = {};
  for (const e of packet.header.extensions || []) {
    const uri = extIdUriMap[e.id];
    if (uri === URI.sdesMid) out.mid = e.payload.toString();
    else if (uri === URI.sdesRTPStreamID) out.rid = e.payload.toString();
    else if (uri === URI.repairedRtpStreamId) out.repairedRid = e.payload.toString();
  }
  return out;
}

// werift keeps one table of RIDs for a whole connection and drops the retransmissions of a
// layer (they carry the repaired RID only). Packets with a RID are routed here by their MID to
// their own section, and a layer's retransmission stream is tied to the layer's SSRC.
function routeLayers(pc) {
  const router = pc.router;
  const route = router.routeRtp;
  router.routeRtp = (packet) => {
    const ids = stringExtensions(packet, router.extIdUriMap);
    if (ids.rid === undefined && ids.repairedRid === undefined) return route(packet);
    const transceiver = ids.mid !== undefined ? pc.getTransceivers().find((t) => t.mid === ids.mid) : undefined;
    const receiver = transceiver ? transceiver.receiver : router.ridTable[ids.rid !== undefined ? ids.rid : ids.repairedRid];
    if (!receiver || !receiver.trackByRID) return;
    const ssrc = packet.header.ssrc;
    if (ids.rid !== undefined) {
      const track = receiver.trackByRID[ids.rid];
      if (!track) return;
      receiver.trackBySSRC[ssrc] = track;
    } else {
      const track = receiver.trackByRID[ids.repairedRid];
      const media = track && Object.keys(receiver.trackBySSRC).find((s) => receiver.trackBySSRC[s] === track);
      if (media === undefined) return; // the layer's own packets come first
      receiver.ssrcByRtx[ssrc] = Number(media);
    }
    router.ssrcTable[ssrc] = receiver;
    if (ids.mid !== undefined) receiver.sdesMid = ids.mid;
    receiver.handleRtpBySsrc(packet, werift.rtpHeaderExtensionsParser(packet.header.extensions, router.extIdUriMap));
  };
}

// werift's loss detection follows one sequence of numbers; the layers are one each.
function nackPerLayer(receiver) {
  if (receiver.orvelNackPerLayer) return;
  receiver.orvelNackPerLayer = true;
  const first = receiver.nack;
  const Handler = first.constructor;
  const handlers = new Map();
  receiver.nack = {
    onPacketLost: first.onPacketLost,
    addPacket(packet) {
      let h = handlers.get(packet.header.ssrc);
      if (!h) {
        h = handlers.size === 0 ? first : new Handler(receiver);
        if (h !== first) h.onPacketLost.subscribe((n) => first.onPacketLost.execute(n));
        handlers.set(packet.header.ssrc, h);
      }
      h.addPacket(packet);
    },
    close() {
      first.close();
      for (const h of handlers.values()) h.close();
    },
  };
}

// The quality and size of each RID: from the publish request's layers (by their own RID when
// they name one, else lowest to highest), in the order the RIDs rank.
function mapLayers(rids, requested = []) {
  const ranked = rids
    .map((rid, i) => ({ rid, rank: RID_RANK[rid] !== undefined ? RID_RANK[rid] : 10 + i }))
    .sort((a, b) => a.rank - b.rank)
    .map((r) => r.rid);
  const byRid = new Map(requested.filter((l) => l.rid).map((l) => [l.rid, l]));
  const sorted = [...requested].sort((a, b) => a.quality - b.quality || a.width * a.height - b.width * b.height);
  return ranked.map((rid, i) => {
    const l = byRid.get(rid) || sorted[Math.min(i, sorted.length - 1)];
    const quality = l ? l.quality : Math.min(i, 2);
    return { rid, quality, qualityName: QUALITIES[quality] || String(quality), width: l ? l.width : 0, height: l ? l.height : 0 };
  });
}

// Whether an RTP payload starts a keyframe, for the codecs the server takes.
function isKeyframe(codecName, payload) {
  const name = String(codecName || '').toLowerCase();
  if (!payload || payload.length < 1) return false;
  try {
    if (name === 'vp8') {
      const b0 = payload[0];
      if (!(b0 & 0x10) || (b0 & 0x07) !== 0) return false; // not the start of partition 0
      let i = 1;
      if (b0 & 0x80) {
        const x = payload[i++];
        if (x & 0x80) i += payload[i] & 0x80 ? 2 : 1;
        if (x & 0x40) i++;
        if (x & 0x30) i++;
      }
      return i < payload.length && (payload[i] & 0x01) === 0;
    }
    if (name === 'h264') {
      const type = payload[0] & 0x1f;
      if (type === 5 || type === 7) return true;
      if (type === 24) {
        for (let i = 1; i + 2 < payload.length; ) {
          const size = payload.readUInt16BE(i);
          const t = payload[i + 2] & 0x1f;
          if (t === 5 || t === 7) return true;
          i += 2 + size;
        }
        return false;
      }
      if (type === 28) return payload.length > 1 && (payload[1] & 0x80) !== 0 && (payload[1] & 0x1f) === 5;
      return false;
    }
    if (name === 'vp9') return werift.Vp9RtpPayload.deSerialize(payload).isKeyframe;
    if (name === 'av1') return (payload[0] & 0x08) !== 0; // N: a new coded video sequence
  } catch {
    return false;
  }
  return false;
}

// The layer a subscriber is to get of the live ones (lowest first): the smallest that covers the
// size it asked, or else the highest at or below the quality it asked (the highest by default).
function pickLayer(live, setting) {
  if (!live.length) return null;
  if (setting && setting.disabled) return null;
  if (setting && setting.width > 0 && setting.height > 0 && live.some((l) => l.width > 0)) {
    return live.find((l) => l.width >= setting.width && l.height >= setting.height) || live[live.length - 1];
  }
  const asked = setting ? QUALITIES.indexOf(setting.quality) : 2;
  if (asked === 3) return null;
  const wanted = asked < 0 ? 2 : asked;
  const below = live.filter((l) => l.quality <= wanted);
  return below.length ? below[below.length - 1] : live[0];
}

// One subscriber's view of one simulcast publication: which layer it gets, which one it waits
// for, and the mapping of the layer's sequence numbers and timestamps onto its own stream.
class LayerSelector {
  constructor() {
    this.current = null; // rid forwarded
    this.target = null; // rid wanted
    this.map = null; // { seqOffset, tsOffset, startSeq }
    this.last = null; // { seq, ts, at } of the last packet sent
    this.askedAt = 0;
    this.switches = 0;
  }

  // The layer wanted from now on; the current one goes on until the new one's keyframe.
  want(rid) {
    this.target = rid;
    if (rid === null) this.current = null; // paused at once: nothing to bridge
  }

  // Whether the wanted layer's keyframe is to be asked for (again) now.
  needsKeyframe(now) {
    if (this.target === null || this.target === this.current || now - this.askedAt < KEYFRAME_RETRY_MS) return false;
    this.askedAt = now;
    return true;
  }

  // The sequence number and timestamp a packet of `rid` goes out with, or null when it is not sent.
  // Padding alone (a sender probing the link) is not sent on: the numbers after it close up.
  accept(rid, header, keyframe, clockRate, now, padding = false) {
    if (rid === this.target && rid !== this.current && keyframe) {
      const seq = this.last ? (this.last.seq + 1) & 0xffff : header.sequenceNumber;
      const step = this.last ? Math.max(1, Math.round(((now - this.last.at) * clockRate) / 1000)) : 0;
      const ts = this.last ? (this.last.ts + step) >>> 0 : header.timestamp;
      this.map = { seqOffset: (seq - header.sequenceNumber) & 0xffff, tsOffset: (ts - header.timestamp) >>> 0, startSeq: header.sequenceNumber };
      if (this.lastRid !== undefined && this.lastRid !== rid) this.switches++;
      this.current = this.lastRid = rid;
      this.lastIn = undefined;
      this.askedAt = 0;
    }
    if (rid !== this.current || !this.map) return null;
    // Older than the switch (a late or repaired packet): not part of this subscriber's stream.
    if (((header.sequenceNumber - this.map.startSeq) & 0xffff) >= 0x8000) return null;
    const next = this.lastIn === undefined || ((header.sequenceNumber - this.lastIn) & 0xffff) < 0x8000;
    if (padding) {
      if (this.lastIn !== undefined && header.sequenceNumber === ((this.lastIn + 1) & 0xffff)) {
        this.map.seqOffset = (this.map.seqOffset - 1) & 0xffff;
        this.lastIn = header.sequenceNumber;
      }
      return null;
    }
    if (next) this.lastIn = header.sequenceNumber;
    const out = { seq: (header.sequenceNumber + this.map.seqOffset) & 0xffff, ts: (header.timestamp + this.map.tsOffset) >>> 0 };
    if (!this.last || ((out.seq - this.last.seq) & 0xffff) < 0x8000) this.last = { seq: out.seq, ts: out.ts, at: now };
    return out;
  }
}

module.exports = { simulcastExtensions, routeLayers, nackPerLayer, mapLayers, isKeyframe, pickLayer, LayerSelector, LAYER_STALE_MS, LAYER_SETTLE_MS, QUALITIES };
