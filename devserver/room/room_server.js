#!/usr/bin/env node
// Stand-in media room server for local runs and tests. It speaks the room signalling protocol
// (protobuf over a WebSocket on /rtc/v1 and the older /rtc), checks access tokens with its API key
// and secret, and moves real media between participants through werift peer connections: RTP from
// each publisher is forwarded to its subscribers, keyframe requests travel back upstream.
'use strict';

const http = require('node:http');
const zlib = require('node:zlib');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const lk = require('@livekit/protocol');
const { TokenVerifier } = require('livekit-server-sdk');
const werift = require('werift');
const simulcast = require('./simulcast');

const PROTOCOL = 16;
// Who speaks, judged as a media server does from the level each sound packet carries (RFC 6464):
// louder than -35 dBov for at least 40 % of the last half second.
const SPEAKER_ACTIVE_DBOV = 35;
const SPEAKER_WINDOW_MS = 500;
const SPEAKER_SHARE = 0.4;
const SPEAKER_TICK_MS = 200;
const SERVER_VERSION = '1.9.0-orvel-standin';

function sid(prefix) {
  return `${prefix}_${crypto.randomBytes(6).toString('hex')}`;
}

// Codecs both our client and browsers publish; payload types are the usual ones.
function codecs() {
  const { RTCRtpCodecParameters } = werift;
  const videoFb = [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }, { type: 'goog-remb' }];
  return {
    audio: [
      new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 }),
      // Redundant sound: each packet also carries the frames before it.
      new RTCRtpCodecParameters({ mimeType: 'audio/red', clockRate: 48000, channels: 2, payloadType: 63, parameters: '111/111' }),
    ],
    // Each video codec with its retransmission format right after it: loss on either leg is
    // repaired from the sender's history.
    video: [
      new RTCRtpCodecParameters({
        mimeType: 'video/H264',
        clockRate: 90000,
        payloadType: 102,
        rtcpFeedback: videoFb,
        parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
      }),
      new RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType: 103, parameters: 'apt=102' }),
      new RTCRtpCodecParameters({ mimeType: 'video/AV1', clockRate: 90000, payloadType: 45, rtcpFeedback: videoFb }),
      new RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType: 46, parameters: 'apt=45' }),
      new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96, rtcpFeedback: videoFb }),
      new RTCRtpCodecParameters({ mimeType: 'video/rtx', clockRate: 90000, payloadType: 97, parameters: 'apt=96' }),
    ],
  };
}

// The codecs a subscription is offered: the publisher's codec and its retransmission format.
function codecsLike(all, mime) {
  const primary = all.filter((c) => c.mimeType.toLowerCase() === mime);
  const pts = new Set(primary.map((c) => c.payloadType));
  const rtx = all.filter((c) => c.mimeType.toLowerCase().endsWith('/rtx') && pts.has(Number((/apt=(\d+)/.exec(c.parameters || '') || [])[1])));
  return [...primary, ...rtx];
}

// The codec list with the asked codec (and its retransmission format) first.
function preferCodec(codecs, mime) {
  const first = codecsLike(codecs, mime);
  if (first.length === 0) return codecs;
  return [...first, ...codecs.filter((c) => !first.includes(c))];
}

// mid -> msid track id of each media section of a session description.
function sectionTracks(sdp) {
  const out = new Map();
  for (const section of sdp.split(/\r?\n(?=m=)/).slice(1)) {
    const mid = /^a=mid:(.+?)\r?$/m.exec(section);
    const msid = /^a=msid:\S+ (\S+?)\r?$/m.exec(section) || /^a=ssrc:\d+ msid:\S+ (\S+?)\r?$/m.exec(section);
    if (mid && msid) out.set(mid[1], msid[1]);
  }
  return out;
}

// werift rejects bundle-only sections offered with port 0; they are ordinary bundled sections.
function bundleOnlyToBundled(sdp) {
  return sdp
    .split(/\r?\n/)
    .filter((l) => l !== 'a=bundle-only')
    .map((l) => l.replace(/^m=(audio|video|application) 0 /, 'm=$1 9 '))
    .join('\r\n');
}

// Whether a format is the one given (the same packetization and profile for H.264).
function sameFormat(codec, given) {
  if (!given || codec.mimeType.toLowerCase() !== given.mimeType.toLowerCase()) return 0;
  const params = (c) => Object.fromEntries((c.parameters || '').split(';').map((kv) => kv.trim().split('=')));
  const a = params(codec);
  const b = params(given);
  return (a['packetization-mode'] || '0') === (b['packetization-mode'] || '0') && (a['profile-level-id'] || '').toLowerCase() === (b['profile-level-id'] || '').toLowerCase() ? 1 : 0;
}

// werift gives an inactive section port 0, which rejects it; a free receive section of a single
// connection stays, for a later subscription.
function keepSectionPorts(sdp, mids) {
  const [head, ...sections] = sdp.split(/\r?\n(?=m=)/);
  const rewritten = sections.map((section) => {
    const mid = (/^a=mid:(.+?)\r?$/m.exec(section) || [])[1];
    return mids.has(mid) ? section.replace(/^m=(audio|video) 0 /, 'm=$1 9 ') : section;
  });
  return [head, ...rewritten].join('\r\n');
}

// mid -> direction of each media section of a session description.
function sectionDirections(sdp) {
  const out = new Map();
  for (const section of sdp.split(/\r?\n(?=m=)/).slice(1)) {
    const mid = /^a=mid:(.+?)\r?$/m.exec(section);
    const dir = /^a=(sendrecv|sendonly|recvonly|inactive)\r?$/m.exec(section);
    if (mid) out.set(mid[1], dir ? dir[1] : 'sendrecv');
  }
  return out;
}

// The description with each media section's direction replaced by `change(direction, mid)`.
function withDirections(sdp, change) {
  const [head, ...sections] = sdp.split(/\r?\n(?=m=)/);
  const rewritten = sections.map((section) => {
    const mid = (/^a=mid:(.+?)\r?$/m.exec(section) || [])[1];
    return section.replace(/^a=(sendrecv|sendonly|recvonly|inactive)(\r?)$/m, (_, d, cr) => `a=${change(d, mid)}${cr}`);
  });
  return [head, ...rewritten].join('\r\n');
}

// The description without redundant sound in the sections of the given mids.
function withoutRed(sdp, mids) {
  const [head, ...sections] = sdp.split(/\r?\n(?=m=)/);
  const rewritten = sections.map((section) => {
    const mid = (/^a=mid:(.+?)\r?$/m.exec(section) || [])[1];
    const red = (/^a=rtpmap:(\d+) red\//im.exec(section) || [])[1];
    if (!mids.has(mid) || red === undefined) return section;
    return section
      .split(/\r?\n/)
      .filter((l) => !new RegExp(`^a=(rtpmap|fmtp|rtcp-fb):${red} `).test(l))
      .map((l, i) => (i === 0 ? l.split(' ').filter((w, k) => k < 3 || w !== red).join(' ') : l))
      .join('\r\n');
  });
  return [head, ...rewritten].join('\r\n');
}

class Participant {
  constructor(room, identity, name, metadata, grants) {
    this.room = room;
    this.sid = sid('PA');
    this.identity = identity;
    this.name = name;
    this.metadata = metadata;
    this.joinedAt = Math.floor(Date.now() / 1000);
    this.state = lk.ParticipantInfo_State.JOINED;
    this.permission = new lk.ParticipantPermission({
      canSubscribe: grants.canSubscribe !== false,
      canPublish: grants.canPublish !== false,
      canPublishData: grants.canPublishData !== false,
      canPublishSources: (grants.canPublishSources || []).map(sourceOf),
    });
    this.tracks = new Map(); // track sid -> published track
    this.trackSettings = new Map(); // track sid -> what this subscriber asked of it (quality, size)
    this.subscribed = new Map(); // track sid -> { sender, transceiver }
    this.retiredMedia = new WeakSet(); // received tracks of unpublished sections: never bound again
    this.version = 1;
    this.ws = null;
    this.pub = null;
    this.sub = null;
    this.subBusy = false;
    this.subAgain = false;
    this.single = false; // one peer connection (/rtc/v1) instead of two
    this.offering = false; // an offer of a single connection is being answered
    this.pubMids = new Set(); // sections a single connection published on: never ours to send on
    this.autoSubscribe = true;
    this.gone = false;
  }

  info() {
    return new lk.ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info),
      joinedAt: BigInt(this.joinedAt),
      version: this.version++,
      permission: this.permission,
      isPublisher: this.tracks.size > 0,
    });
  }

  send(message) {
    if (this.ws && this.ws.readyState === this.ws.OPEN) {
      this.ws.send(new lk.SignalResponse({ message }).toBinary());
    }
  }
}

function sourceOf(name) {
  const v = lk.TrackSource[String(name).toUpperCase()];
  return v === undefined ? lk.TrackSource.UNKNOWN : v;
}

class RoomServer {
  constructor(opts = {}) {
    this.apiKey = opts.apiKey || 'devkey';
    this.apiSecret = opts.apiSecret || 'secret';
    this.testControl = !!opts.testControl;
    this.pingInterval = opts.pingInterval || 5;
    // A participant whose socket went is kept this long for the same session to come back.
    this.resumeMs = opts.resumeMs === undefined ? 10000 : opts.resumeMs;
    this.pingTimeout = opts.pingTimeout || Math.max(15, this.pingInterval * 3);
    this.rooms = new Map(); // name -> { sid, name, participants: Map<identity, Participant>, created }
    this.verifier = new TokenVerifier(this.apiKey, this.apiSecret);
    this.control = { holdJoins: false, dropShare: 0, dropRepairs: 0, delayMs: 0, v1: true, ingress: { drop: 0, delayMs: 0, rateBps: 0 } };
    this.held = new Set();
    this.bottleneck = { waits: [], bytes: 0, since: performance.now() }; // the ingress queue, measured
    this.cuts = new Map(); // identity -> until (ms): signalling refused and media lost
    this.counters = { joins: 0, joins_v1: 0, joins_legacy: 0, refused: 0, rtp_forwarded: 0, rtp_dropped: 0, rtp_ingress_dropped: 0, red_subscriptions: 0, resumes: 0, repairs_received: 0, repairs_dropped: 0, track_settings: 0, speaker_updates: 0, section_requirements: 0, unbound_tracks: 0, nacked_packets: 0, transport_feedback: 0, keyframe_requests: 0, offers: 0, pings: 0 };
    Object.assign(this.counters, { simulcast_tracks: 0, simulcast_layers: {}, layer_switches: 0, layer_keyframe_requests: 0 });
    this.http = http.createServer((req, res) => this.onHttp(req, res));
    this.wss = new WebSocketServer({ noServer: true });
    this.http.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
  }

  listen(port = 0, host = '127.0.0.1') {
    if (!this.speakerTimer) this.speakerTimer = setInterval(() => this.speakerTick(), SPEAKER_TICK_MS);
    return new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(port, host, () => {
        this.port = this.http.address().port;
        this.url = `ws://${host}:${this.port}`;
        resolve(this.url);
      });
    });
  }

  async close() {
    clearInterval(this.speakerTimer);
    this.speakerTimer = null;
    for (const room of [...this.rooms.values()]) this.deleteRoom(room.name, lk.DisconnectReason.SERVER_SHUTDOWN);
    for (const ws of this.held) ws.terminate();
    this.held.clear();
    for (const ws of this.wss.clients) ws.terminate();
    await new Promise((resolve) => this.http.close(resolve));
  }

  // --- tokens ---

  tokenOf(req, url) {
    const q = url.searchParams.get('access_token');
    if (q) return q;
    const auth = req.headers.authorization || '';
    return auth.startsWith('Bearer ') ? auth.slice(7) : '';
  }

  async grantsOf(token) {
    const claims = await this.verifier.verify(token);
    const video = claims.video || {};
    if (!video.roomJoin || !video.room) throw new Error('token does not grant joining a room');
    if (!claims.sub) throw new Error('token names no identity');
    return { identity: claims.sub, name: claims.name || '', metadata: claims.metadata || '', room: video.room, video };
  }

  // --- HTTP: validation and the test-control API ---

  async onHttp(req, res) {
    const url = new URL(req.url, 'http://x');
    // Browsers' clients ask across origins, as a real server allows.
    const cors = {
      'access-control-allow-origin': req.headers.origin || '*',
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      'access-control-allow-headers': req.headers['access-control-request-headers'] || 'authorization, content-type',
      'access-control-max-age': '86400',
    };
    const reply = (status, body) => {
      const text = typeof body === 'string' ? body : JSON.stringify(body);
      res.writeHead(status, { ...cors, 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json' });
      res.end(text);
    };
    try {
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors);
        return res.end();
      }
      // A path the server refuses is not there to validate either: a client falls back on it.
      if (url.pathname === '/rtc/v1/validate' && !this.control.v1) return reply(404, 'not found');
      if (url.pathname === '/rtc/v1/validate' || url.pathname === '/rtc/validate') {
        try {
          await this.grantsOf(this.tokenOf(req, url));
          return reply(200, 'success');
        } catch (e) {
          this.counters.refused++;
          return reply(401, `invalid token: ${e.message}`);
        }
      }
      if (this.testControl && url.pathname.startsWith('/test/')) return reply(200, await this.onControl(req, url));
      return reply(404, 'not found');
    } catch (e) {
      return reply(400, { error: e.message });
    }
  }

  async onControl(req, url) {
    const body = await new Promise((resolve) => {
      let text = '';
      req.on('data', (c) => (text += c));
      req.on('end', () => resolve(text ? JSON.parse(text) : {}));
    });
    const path = url.pathname.slice('/test/'.length);
    if (path === 'track_settings') {
      // What each participant of a room asked of the tracks it receives.
      const out = {};
      for (const [identity, p] of this.rooms.get(body.room)?.participants || []) {
        out[identity] = Object.fromEntries([...p.trackSettings].map(([sid, v]) => [sid, v]));
      }
      return out;
    }
    if (path === 'layers') return this.layersOf(this.rooms.get(body.room));
    if (path === 'offer_sections') {
      // How many sections a participant's last offer had.
      const p = this.rooms.get(body.room)?.participants.get(body.identity);
      return { sections: p ? p.offerSections || 0 : -1 };
    }
    if (path === 'counters') {
      const rooms = {};
      for (const [name, r] of this.rooms) rooms[name] = [...r.participants.keys()];
      return { ...this.counters, held: this.held.size, rooms };
    }
    if (path === 'delete_room') return { deleted: this.deleteRoom(body.room, lk.DisconnectReason.ROOM_DELETED) };
    if (path === 'remove_participant') {
      const p = this.rooms.get(body.room)?.participants.get(body.identity);
      if (p) this.leaveWith(p, lk.DisconnectReason.PARTICIPANT_REMOVED);
      return { removed: !!p };
    }
    if (path === 'hold_joins') {
      this.control.holdJoins = !!body.hold;
      return { hold: this.control.holdJoins };
    }
    if (path === 'v1') {
      // Off: behave like an older server that only knows /rtc.
      this.control.v1 = body.enabled !== false;
      return { v1: this.control.v1 };
    }
    if (path === 'drop_socket') {
      // The signalling socket goes; with `for_ms` the client cannot reach us again for that long.
      const p = this.rooms.get(body.room)?.participants.get(body.identity);
      if (Number(body.for_ms) > 0) this.cuts.set(body.identity, { signalling: Date.now() + Number(body.for_ms) });
      if (p && p.ws) p.ws.terminate();
      return { dropped: !!p };
    }
    if (path === 'opaque_msid') {
      // A one-connection answer's msid names no participant or track (a server need not): the
      // client has only the answer's map of sections to tracks.
      this.control.opaqueMsid = !!body.on;
      return { on: this.control.opaqueMsid };
    }
    if (path === 'dtls') {
      this.control.dtlsStall = !!body.stall;
      return { stall: this.control.dtlsStall };
    }
    if (path === 'cut_path') {
      // Everything between us and the participant is lost for `ms`: signalling and media.
      const p = this.rooms.get(body.room)?.participants.get(body.identity);
      const until = Date.now() + Math.max(0, Number(body.ms) || 0);
      this.cuts.set(body.identity, { signalling: until, media: until });
      if (p && p.ws) p.ws.terminate();
      return { cut: !!p };
    }
    if (path === 'media') {
      if ('drop' in body) this.control.dropShare = Math.min(1, Math.max(0, Number(body.drop) || 0));
      if ('drop_repairs' in body) this.control.dropRepairs = Math.max(0, Math.floor(Number(body.drop_repairs) || 0));
      if ('delay_ms' in body) this.control.delayMs = Math.max(0, Number(body.delay_ms) || 0);
      return { drop: this.control.dropShare, drop_repairs: this.control.dropRepairs, delay_ms: this.control.delayMs };
    }
    if (path === 'bottleneck_stats') {
      // What passed the ingress bottleneck since the last reset: its rate and queue waits.
      const b = this.bottleneck;
      const w = [...b.waits].sort((x, y) => x - y);
      const at = (q) => (w.length ? w[Math.min(w.length - 1, Math.floor(q * w.length))] : 0);
      const seconds = (performance.now() - b.since) / 1000;
      const out = { packets: w.length, bps: seconds > 0 ? (b.bytes * 8) / seconds : 0, p50_ms: at(0.5), p95_ms: at(0.95), max_ms: w.length ? w[w.length - 1] : 0 };
      if (body.reset) this.bottleneck = { waits: [], bytes: 0, since: performance.now() };
      return out;
    }
    if (path === 'ingress') {
      // The path from publishers to us: loss, a fixed delay and a bottleneck with its queue.
      const g = this.control.ingress;
      if ('drop' in body) g.drop = Math.min(1, Math.max(0, Number(body.drop) || 0));
      if ('delay_ms' in body) g.delayMs = Math.max(0, Number(body.delay_ms) || 0);
      if ('rate_bps' in body) g.rateBps = Math.max(0, Number(body.rate_bps) || 0);
      return { drop: g.drop, delay_ms: g.delayMs, rate_bps: g.rateBps };
    }
    throw new Error(`unknown control ${path}`);
  }

  // --- joining ---

  async onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://x');
    const v1 = url.pathname === '/rtc/v1';
    if ((!v1 && url.pathname !== '/rtc') || (v1 && !this.control.v1)) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    let grants;
    let join;
    try {
      grants = await this.grantsOf(this.tokenOf(req, url));
      if (this.cut({ identity: grants.identity }, 'signalling')) {
        socket.destroy(); // as if the network were down
        return;
      }
    } catch (e) {
      this.counters.refused++;
      const text = `invalid token: ${e.message}`;
      socket.end(`HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
      return;
    }
    try {
      join = v1 ? this.joinRequestOf(url) : this.legacyJoinOf(url);
      this.counters[v1 ? 'joins_v1' : 'joins_legacy']++;
    } catch (e) {
      const text = `bad join request: ${e.message}`;
      socket.end(`HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      if (this.control.holdJoins) {
        // Accepted but never answered: the client's own time limit has to end it.
        this.held.add(ws);
        ws.on('close', () => this.held.delete(ws));
        ws.on('error', () => {});
        return;
      }
      this.join(ws, grants, join, v1).catch((e) => {
        console.error(`room: join failed: ${e.stack || e}`);
        ws.close(1011, 'join failed');
      });
    });
  }

  joinRequestOf(url) {
    const raw = url.searchParams.get('join_request');
    if (!raw) throw new Error('join_request missing');
    const wrapped = lk.WrappedJoinRequest.fromBinary(Buffer.from(raw.replace(/-/g, '+').replace(/_/g, '/'), 'base64'));
    let bytes = wrapped.joinRequest;
    if (wrapped.compression === lk.WrappedJoinRequest_Compression.GZIP) bytes = zlib.gunzipSync(bytes);
    return lk.JoinRequest.fromBinary(bytes);
  }

  legacyJoinOf(url) {
    const on = (k, d) => (url.searchParams.has(k) ? ['1', 'true'].includes(url.searchParams.get(k)) : d);
    return new lk.JoinRequest({
      connectionSettings: new lk.ConnectionSettings({ autoSubscribe: on('auto_subscribe', true), adaptiveStream: on('adaptive_stream', false) }),
      reconnect: on('reconnect', false),
      participantSid: url.searchParams.get('sid') || '',
    });
  }

  // On /rtc/v1 a participant has one peer connection: it offers, and what it receives comes on
  // sections it adds when asked (the media-sections requirement). On /rtc it has two, and the
  // server offers what it sends.
  async join(ws, grants, join, single = false) {
    if (join.reconnect && this.resume(ws, grants, join)) return;
    let room = this.rooms.get(grants.room);
    if (!room) {
      room = { sid: sid('RM'), name: grants.room, participants: new Map(), created: Math.floor(Date.now() / 1000) };
      this.rooms.set(room.name, room);
    }
    const old = room.participants.get(grants.identity);
    if (old) this.leaveWith(old, lk.DisconnectReason.DUPLICATE_IDENTITY);

    const p = new Participant(room, grants.identity, grants.name, grants.metadata, grants.video);
    p.single = single;
    p.autoSubscribe = join.connectionSettings ? join.connectionSettings.autoSubscribe : true;
    room.participants.set(p.identity, p);
    this.counters.joins++;

    this.attachSocket(p, ws);

    const others = [...room.participants.values()].filter((o) => o !== p);
    p.send({
      case: 'join',
      value: new lk.JoinResponse({
        room: this.roomInfo(room),
        participant: p.info(),
        otherParticipants: others.map((o) => o.info()),
        serverVersion: SERVER_VERSION,
        iceServers: [],
        subscriberPrimary: false,
        pingTimeout: this.pingTimeout,
        pingInterval: this.pingInterval,
        serverInfo: new lk.ServerInfo({ version: SERVER_VERSION, protocol: PROTOCOL, nodeId: 'ND_standin' }),
      }),
    });
    for (const o of others) o.send({ case: 'update', value: new lk.ParticipantUpdate({ participants: [p.info()] }) });

    for (const add of join.addTrackRequests || []) this.addTrack(p, add);
    // With one peer connection, the sections of the join's offer can carry what is there already.
    if (single && join.publisherOffer && join.publisherOffer.sdp) p.offering = true;
    if (p.autoSubscribe) {
      for (const o of others) for (const t of o.tracks.values()) this.subscribe(p, t, true);
    }
    if (join.publisherOffer && join.publisherOffer.sdp) await this.publisherOffer(p, join.publisherOffer);
  }

  // The socket carries the participant's requests; when it goes, the session waits a while for
  // the client to resume it before the participant leaves.
  attachSocket(p, ws) {
    p.ws = ws;
    ws.on('message', (data, isBinary) => {
      if (!isBinary || p.ws !== ws) return;
      let req;
      try {
        req = lk.SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        console.error(`room: unreadable request from ${p.identity}: ${e.message}`);
        return;
      }
      this.onRequest(p, req).catch((e) => console.error(`room: ${req.message.case} from ${p.identity} failed: ${e.stack || e}`));
    });
    ws.on('close', () => {
      if (p.ws !== ws || p.gone) return;
      p.ws = null;
      clearTimeout(p.resumeTimer);
      p.resumeTimer = setTimeout(() => this.depart(p, lk.DisconnectReason.SIGNAL_CLOSE), this.resumeMs);
    });
    ws.on('error', () => {});
  }

  // The same session over a new socket: the peer connections, publications and subscriptions
  // stay as they are.
  resume(ws, grants, join) {
    const p = this.rooms.get(grants.room)?.participants.get(grants.identity);
    if (!p || p.gone || (join.participantSid && p.sid !== join.participantSid)) return false;
    clearTimeout(p.resumeTimer);
    if (p.ws && p.ws !== ws) p.ws.terminate();
    this.attachSocket(p, ws);
    this.counters.resumes++;
    p.send({
      case: 'reconnect',
      value: new lk.ReconnectResponse({ iceServers: [], serverInfo: new lk.ServerInfo({ version: SERVER_VERSION, protocol: PROTOCOL, nodeId: 'ND_standin' }) }),
    });
    // What changed meanwhile.
    const others = [...p.room.participants.values()].filter((o) => o !== p);
    if (others.length) p.send({ case: 'update', value: new lk.ParticipantUpdate({ participants: others.map((o) => o.info()) }) });
    return true;
  }

  // Test control: whether a participant's path is cut now (signalling refused, media lost).
  cut(p, what = 'media') {
    const c = this.cuts.get(p.identity);
    return !!c && c[what] !== undefined && c[what] > Date.now();
  }

  roomInfo(room) {
    return new lk.Room({
      sid: room.sid,
      name: room.name,
      creationTime: BigInt(room.created),
      numParticipants: room.participants.size,
      emptyTimeout: 300,
    });
  }

  // --- leaving ---

  leaveWith(p, reason) {
    p.send({ case: 'leave', value: new lk.LeaveRequest({ canReconnect: false, reason, action: lk.LeaveRequest_Action.DISCONNECT }) });
    this.depart(p, reason);
    if (p.ws) p.ws.close(1000, 'leave');
  }

  depart(p, reason = lk.DisconnectReason.CLIENT_INITIATED) {
    if (p.gone) return;
    p.gone = true;
    clearTimeout(p.resumeTimer);
    const room = p.room;
    if (room.participants.get(p.identity) === p) room.participants.delete(p.identity);
    p.state = lk.ParticipantInfo_State.DISCONNECTED;
    for (const t of p.tracks.values()) this.unpublish(p, t, false);
    const info = p.info();
    info.disconnectReason = reason;
    for (const o of room.participants.values()) o.send({ case: 'update', value: new lk.ParticipantUpdate({ participants: [info] }) });
    for (const pc of [p.pub, p.sub]) if (pc) pc.close().catch(() => {});
    p.pub = p.sub = null;
    if (p.feedback) p.feedback.stop();
  }

  deleteRoom(name, reason) {
    const room = this.rooms.get(name);
    if (!room) return false;
    this.rooms.delete(name);
    for (const p of [...room.participants.values()]) {
      p.gone = true; // everyone goes at once: no updates about one another
      p.send({ case: 'leave', value: new lk.LeaveRequest({ canReconnect: false, reason, action: lk.LeaveRequest_Action.DISCONNECT }) });
      if (p.ws) p.ws.close(1000, 'room deleted');
      for (const pc of [p.pub, p.sub]) if (pc) pc.close().catch(() => {});
      if (p.feedback) p.feedback.stop();
    }
    room.participants.clear();
    return true;
  }

  // --- requests ---

  async onRequest(p, req) {
    const { case: kind, value } = req.message;
    switch (kind) {
      case 'offer':
        p.offerSections = (value.sdp.match(/^m=/gm) || []).length;
        return this.publisherOffer(p, value);
      case 'answer':
        if (p.single) return; // we never offer on a single connection
        if (p.sub) {
          await p.sub.setRemoteDescription({ type: 'answer', sdp: bundleOnlyToBundled(value.sdp) });
          this.sendRedundant(p, value.sdp);
        }
        if (p.answered) p.answered();
        return;
      case 'trickle':
        return this.trickle(p, value);
      case 'addTrack':
        return this.addTrack(p, value);
      case 'mute':
        return this.mute(p, value);
      case 'subscription':
        return this.updateSubscription(p, value);
      case 'trackSetting':
        return this.trackSetting(p, value);
      case 'leave':
        this.depart(p, value.reason || lk.DisconnectReason.CLIENT_INITIATED);
        if (p.ws) p.ws.close(1000, 'left');
        return;
      case 'ping':
        this.counters.pings++;
        return p.send({ case: 'pong', value: BigInt(Date.now()) });
      case 'pingReq':
        this.counters.pings++;
        return p.send({ case: 'pongResp', value: new lk.Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }) });
      default:
        return; // track settings, layers, metadata: nothing to do here
    }
  }

  async trickle(p, t) {
    const pc = t.target === lk.SignalTarget.SUBSCRIBER && !p.single ? p.sub : p.pub;
    if (!pc || !t.candidateInit) return;
    const init = JSON.parse(t.candidateInit);
    if (!init.candidate) return;
    await pc.addIceCandidate(init).catch(() => {});
  }

  addTrack(p, add) {
    if (!p.permission.canPublish) {
      return p.send({ case: 'requestResponse', value: new lk.RequestResponse({ reason: lk.RequestResponse_Reason.NOT_ALLOWED, message: 'not allowed to publish' }) });
    }
    const info = new lk.TrackInfo({
      sid: sid('TR'),
      type: add.type,
      name: add.name,
      muted: add.muted,
      width: add.width,
      height: add.height,
      source: add.source,
      simulcast: (add.layers || []).length > 1,
      disableDtx: add.disableDtx,
      stereo: add.stereo,
      disableRed: add.disableRed,
      stream: add.stream,
    });
    // The ids the client may declare for it in its offer: the request's and each codec's.
    const cids = [add.cid, ...(add.simulcastCodecs || []).flatMap((c) => [c.cid, c.sdpCid].filter(Boolean))];
    const asked = (add.simulcastCodecs || []).map((c) => c.codec).find(Boolean);
    const track = { cid: add.cid, cids, codec: asked ? `video/${asked.toLowerCase()}` : '', info, media: null, subscribers: new Set(), owner: p, requestedLayers: add.layers || [] };
    p.tracks.set(info.sid, track);
    p.send({ case: 'trackPublished', value: new lk.TrackPublishedResponse({ cid: add.cid, track: info }) });
    this.announce(p);
    if (track.info.type !== lk.TrackType.DATA) {
      for (const o of p.room.participants.values()) if (o !== p && o.autoSubscribe) this.subscribe(o, track, false);
    }
  }

  unpublish(p, track, tell = true) {
    p.tracks.delete(track.info.sid);
    if (track.media) p.retiredMedia.add(track.media);
    for (const s of [...track.subscribers]) this.unsubscribe(s, track, tell);
    if (tell) {
      p.send({ case: 'trackUnpublished', value: new lk.TrackUnpublishedResponse({ trackSid: track.info.sid }) });
      this.announce(p);
    }
  }

  mute(p, m) {
    const t = p.tracks.get(m.sid);
    if (!t) return;
    t.info.muted = m.muted;
    this.announce(p);
  }

  trackSetting(p, s) {
    this.counters.track_settings++;
    const quality = ['LOW', 'MEDIUM', 'HIGH', 'OFF'][s.quality] || String(s.quality);
    for (const trackSid of s.trackSids) {
      p.trackSettings.set(trackSid, { quality, disabled: !!s.disabled, width: s.width, height: s.height });
      const out = p.subscribed.get(trackSid);
      if (out && out.track.layers) this.chooseLayer(p, out, performance.now());
    }
  }

  // --- who speaks ---

  // One sound packet of a publisher's track: its level (when it carries one) and its length.
  noteLevel(track, rtp, extIdUriMap) {
    const uri = werift.RTP_EXTENSION_URI.audioLevelIndication;
    const ext = (rtp.header.extensions || []).find((e) => extIdUriMap[e.id] === uri);
    if (!ext || ext.payload.length < 1) return;
    const level = ext.payload[0] & 0x7f;
    const ts = rtp.header.timestamp;
    const ms = track.lastTs === undefined ? 10 : Math.min(60, Math.max(0, (((ts - track.lastTs) >>> 0) / 48) | 0));
    track.lastTs = ts;
    const levels = track.levels || (track.levels = []);
    levels.push({ at: Date.now(), level, ms });
    while (levels.length && levels[0].at < Date.now() - SPEAKER_WINDOW_MS) levels.shift();
  }

  // Every participant of a room learns whose speaking changed, the speaker too.
  speakerTick() {
    const now = Date.now();
    for (const room of this.rooms.values()) {
      const changed = [];
      for (const p of room.participants.values()) {
        let loud = 0;
        let power = 0;
        for (const t of p.tracks.values()) {
          if (t.info.type !== lk.TrackType.AUDIO || t.info.muted) continue;
          for (const l of t.levels || []) {
            if (l.at < now - SPEAKER_WINDOW_MS || l.level > SPEAKER_ACTIVE_DBOV) continue;
            loud += l.ms;
            power = Math.max(power, Math.pow(10, -l.level / 20));
          }
        }
        const active = loud >= SPEAKER_WINDOW_MS * SPEAKER_SHARE;
        if (active !== !!p.speaking) {
          p.speaking = active;
          changed.push(new lk.SpeakerInfo({ sid: p.sid, level: active ? power : 0, active }));
        }
      }
      if (!changed.length) continue;
      this.counters.speaker_updates++;
      for (const o of room.participants.values()) o.send({ case: 'speakersChanged', value: new lk.SpeakersChanged({ speakers: changed }) });
    }
  }

  announce(p) {
    const update = new lk.ParticipantUpdate({ participants: [p.info()] });
    for (const o of p.room.participants.values()) o.send({ case: 'update', value: update });
  }

  findTrack(room, trackSid) {
    for (const o of room.participants.values()) {
      const t = o.tracks.get(trackSid);
      if (t) return t;
    }
    return null;
  }

  updateSubscription(p, u) {
    const sids = [...u.trackSids, ...u.participantTracks.flatMap((pt) => pt.trackSids)];
    for (const trackSid of sids) {
      const t = this.findTrack(p.room, trackSid);
      if (!t) {
        if (u.subscribe) {
          p.send({ case: 'subscriptionResponse', value: new lk.SubscriptionResponse({ trackSid, err: lk.SubscriptionError.SE_TRACK_NOTFOUND }) });
        }
        continue;
      }
      if (u.subscribe) this.subscribe(p, t, false);
      else this.unsubscribe(p, t, true);
    }
  }

  // --- media: the publisher side ---

  // Publishers' connections take the transport-wide sequence numbers that our feedback reports,
  // and the MID and RID that tell simulcast layers apart. Video takes the dependency descriptor on
  // both legs (AV1, VP8 and VP9 with scalability are reassembled by it) and it is forwarded as it
  // came.
  newPeer(publisher = false) {
    const ext = publisher ? [werift.useTransportWideCC()] : [];
    const pc = new werift.RTCPeerConnection({
      codecs: codecs(),
      headerExtensions: {
        audio: publisher ? [...ext, werift.useAudioLevelIndication(), ...simulcast.simulcastExtensions('audio')] : ext,
        video: [...ext, werift.useDependencyDescriptor(), ...(publisher ? simulcast.simulcastExtensions('video') : [])],
      },
      iceServers: [],
      iceAdditionalHostAddresses: ['127.0.0.1'],
      iceUseIpv4: true,
      iceUseIpv6: false,
      bundlePolicy: 'max-bundle',
    });
    if (publisher) simulcast.routeLayers(pc);
    return pc;
  }

  trickleOut(p, pc, target) {
    pc.onIceCandidate.subscribe((c) => {
      if (!c || !c.candidate) return;
      const init = JSON.stringify({ candidate: `candidate:${c.candidate.replace(/^candidate:/, '')}`, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
      p.send({ case: 'trickle', value: new lk.TrickleRequest({ candidateInit: init, target }) });
    });
  }

  async publisherOffer(p, offer) {
    this.counters.offers++;
    if (!p.pub) {
      p.pub = this.newPeer(true);
      this.trickleOut(p, p.pub, lk.SignalTarget.PUBLISHER);
      this.receiveThroughIngress(p, p.pub);
      p.pub.onTrack.subscribe((track) => this.bindMedia(p, track));
    }
    const pc = p.pub;
    // A section the publisher no longer sends on is an unpublish of its track. werift would
    // reject such a section (port 0), and with the first one the bundled transport, so it sees
    // the section as still sending; the answer then gets the direction the offer asked for.
    const directions = sectionDirections(offer.sdp);
    // On a single connection the sections the client only receives on are ours to send on.
    const slots = new Set(p.single ? [...directions].filter(([mid, d]) => (d === 'recvonly' || d === 'inactive') && !p.pubMids.has(mid)).map(([mid]) => mid) : []);
    p.offering = true;
    await pc.setRemoteDescription({ type: 'offer', sdp: withDirections(bundleOnlyToBundled(offer.sdp), (d, mid) => (d === 'sendonly' || d === 'sendrecv' || slots.has(mid) ? d : 'sendonly')) });
    for (const t of [...p.tracks.values()]) {
      const d = t.media && t.info.mid ? directions.get(t.info.mid) : undefined;
      if (d === 'recvonly' || d === 'inactive') this.unpublish(p, t);
    }
    // werift judges a receiver's feedback (NACK, PLI) by its lowest payload type, which may be a
    // retransmission format without feedback of its own: those carry their codec's.
    for (const tr of pc.getTransceivers()) {
      const codecs = tr.receiver.codecs || {};
      for (const c of Object.values(codecs)) {
        const apt = c.name && c.name.toLowerCase() === 'rtx' ? Number((/apt=(\d+)/.exec(c.parameters || '') || [])[1]) : NaN;
        if (codecs[apt] && !(c.rtcpFeedback || []).length) c.rtcpFeedback = codecs[apt].rtcpFeedback;
      }
    }
    // The answer takes the codec a publisher asked for in its request, not the offer's first.
    const declared = sectionTracks(offer.sdp);
    for (const tr of pc.getTransceivers()) {
      const id = declared.get(tr.mid);
      const t = id && [...p.tracks.values()].find((x) => x.cids.includes(id));
      if (t && t.codec && tr.codecs) tr.codecs = preferCodec(tr.codecs, t.codec);
    }
    const filled = p.single ? this.fillSections(p, pc, slots) : [];
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    const answered = withDirections(keepSectionPorts(pc.localDescription.sdp, slots), (d, mid) => {
      if (slots.has(mid)) return d;
      const asked = directions.get(mid);
      if (asked === 'inactive') return 'inactive';
      if (asked === 'recvonly') return 'sendonly';
      return d;
    });
    // Test control: an answer that gives the client the role we take too, so that DTLS never
    // completes although ICE does.
    const sent = this.control.dtlsStall ? answered.replace(/^a=setup:(active|passive)/gm, (_, r) => `a=setup:${r === 'active' ? 'passive' : 'active'}`) : answered;
    // On one connection the client learns which track each section carries from this map.
    const midToTrackId = {};
    if (p.single) for (const out of p.subscribed.values()) if (out.transceiver && out.transceiver.mid) midToTrackId[out.transceiver.mid] = out.track.info.sid;
    p.send({ case: 'answer', value: new lk.SessionDescription({ type: 'answer', sdp: sent, id: offer.id, midToTrackId }) });
    p.offering = false;
    if (!p.single) return;
    this.sendRedundant(p, sent);
    for (const out of filled) this.subscriptionReady(out);
    this.requireSections(p);
  }

  // Subscriptions of a single connection take the free sections of the client's offer; a
  // subscription whose section the client no longer receives on waits for another one. Free
  // sections are answered inactive. What was given a section now is returned.
  fillSections(p, pc, slots) {
    const sections = pc.getTransceivers().filter((tr) => slots.has(tr.mid));
    // werift would hand a section answered inactive to the next section a client offers, and
    // lose its own mid with it.
    for (const tr of sections) tr.usedForSender = true;
    const taken = new Set();
    for (const out of p.subscribed.values()) {
      if (!out.transceiver) continue;
      if (sections.includes(out.transceiver)) {
        taken.add(out.transceiver);
        this.fixSenderCodec(out, out.transceiver);
      } else Object.assign(out, { transceiver: null, sender: null, ready: false, asked: false });
    }
    const filled = [];
    for (const out of p.subscribed.values()) {
      if (out.transceiver || !out.track.media) continue;
      // A section that sent before keeps its sender's numbering: a fresh one starts the new track
      // clean, and the client asked for one.
      const free = sections.filter((t) => t.kind === out.track.media.kind && !taken.has(t));
      const tr = free.find((t) => !t.orvelSent) || free[0];
      if (!tr) continue;
      taken.add(tr);
      tr.orvelSent = true;
      const local = new werift.MediaStreamTrack({ kind: tr.kind });
      const opaque = this.control.opaqueMsid;
      tr.sender.trackId = opaque ? crypto.randomUUID() : out.track.info.sid;
      tr.sender.registerTrack(local);
      tr.sender.setStreams([new werift.MediaStream({ id: opaque ? crypto.randomUUID() : `${out.track.owner.sid}|${out.track.info.sid}`, tracks: [local] })]);
      tr.setDirection('sendonly');
      this.fixSenderCodec(out, tr);
      this.attachSender(out, tr);
      filled.push(out);
    }
    for (const tr of sections) if (!taken.has(tr)) tr.setDirection('recvonly');
    return filled;
  }

  // A single connection's client is asked for as many receive sections as subscriptions wait.
  requireSections(p) {
    if (p.gone || p.offering) return;
    let numAudios = 0;
    let numVideos = 0;
    for (const out of p.subscribed.values()) {
      if (out.transceiver || out.asked || !out.track.media) continue;
      out.asked = true;
      if (out.track.media.kind === 'audio') numAudios++;
      else numVideos++;
    }
    if (numAudios + numVideos === 0) return;
    this.counters.section_requirements++;
    p.send({ case: 'mediaSectionsRequirement', value: new lk.MediaSectionsRequirement({ numAudios, numVideos }) });
  }

  // Every packet from a publisher passes the ingress path (test control) and is then noted for
  // the transport feedback before werift routes it.
  receiveThroughIngress(p, pc) {
    const route = pc.router.routeRtp;
    const feedback = new TransportFeedback(pc);
    p.feedback = feedback;
    let free = 0; // when the bottleneck is next free, ms
    pc.router.routeRtp = (packet) => {
      const g = this.control.ingress;
      const arrive = () => {
        feedback.note(packet, pc.router.extIdUriMap);
        if (this.isRepair(pc, packet)) this.counters.repairs_received++;
        route(packet);
      };
      if (this.cut(p) || (g.drop > 0 && Math.random() < g.drop)) {
        this.counters.rtp_ingress_dropped++;
        return;
      }
      const now = performance.now();
      let at = now;
      if (g.rateBps > 0) {
        const bits = (packet.serialize().length + 28) * 8;
        at = Math.max(now, free) + (bits / g.rateBps) * 1000;
        // A bottleneck's queue is finite: past a second of it, packets are lost.
        if (at - now > 1000) {
          this.counters.rtp_ingress_dropped++;
          return;
        }
        free = at;
        this.bottleneck.waits.push(at - now - (bits / g.rateBps) * 1000);
        this.bottleneck.bytes += bits / 8;
        if (this.bottleneck.waits.length > 200000) this.bottleneck.waits.shift();
      }
      at += g.delayMs;
      if (at - now < 0.5) arrive();
      else setTimeout(arrive, at - now);
    };
    feedback.onSent = () => this.counters.transport_feedback++;
  }

  // Whether a packet from a publisher is a retransmission (its payload type is a repair format).
  isRepair(pc, packet) {
    for (const tr of pc.getTransceivers()) {
      const c = (tr.receiver.codecs || {})[packet.header.payloadType];
      if (c) return (c.name || '').toLowerCase() === 'rtx';
    }
    return false;
  }

  bindMedia(p, media) {
    // A renegotiation announces the tracks already bound again: they keep their publication.
    if ([...p.tracks.values()].some((t) => t.media === media) || p.retiredMedia.has(media)) return;
    // A publication is bound by the track id its client declared (the msid of its section).
    const transceiver = p.pub.getTransceivers().find((tr) => tr.receiver.tracks.includes(media));
    const declared = transceiver ? transceiver.receiver.remoteTrackId : undefined;
    const kind = media.kind === 'audio' ? lk.TrackType.AUDIO : lk.TrackType.VIDEO;
    const track = [...p.tracks.values()].find((t) => !t.media && t.info.type === kind && declared && t.cids.includes(declared));
    if (!track) {
      this.counters.unbound_tracks++;
      return;
    }
    track.media = media;
    track.transceiver = transceiver;
    track.info.mimeType = media.codec ? media.codec.mimeType : '';
    track.receiver = transceiver ? transceiver.receiver : null;
    track.info.mid = transceiver ? transceiver.mid : '';
    if (track.info.mid) p.pubMids.add(track.info.mid);
    // Redundant sound: werift hands us the frames (recovered ones too) and wraps them again for
    // subscribers that take it.
    const codecs = transceiver ? transceiver.codecs || [] : [];
    track.red = media.kind === 'audio' && codecs.some((c) => c.mimeType.toLowerCase() === 'audio/red');
    // A simulcast section: every layer is bound to this publication.
    if (media.rid && transceiver) this.bindLayers(track, transceiver);
    else media.onReceiveRtp.subscribe((rtp) => {
      // The media's own SSRC, as its packets carry it (repairs come unwrapped): the one a
      // keyframe request names.
      track.ssrc = rtp.header.ssrc;
      if (media.kind === 'audio') this.noteLevel(track, rtp, p.pub.router.extIdUriMap);
      this.forward(track, rtp);
    });
    // After the answer is made (its codec order is the one the publisher sends with).
    setImmediate(() => {
      const mime = this.codecOf(track) || track.info.mimeType;
      // The room learns the codec once it is known.
      if (mime !== track.info.mimeType && !p.gone) {
        track.info.mimeType = mime;
        this.announce(p);
      }
      for (const s of track.subscribers) this.renegotiate(s);
    });
  }

  // The codec a publication is sent with: the first of its section's answer.
  codecOf(track) {
    const first = this.publishedFormat(track);
    return first ? first.mimeType : track.media && track.media.codec ? track.media.codec.mimeType : '';
  }

  // `layer`: the simulcast layer the packet is of; each subscriber gets the one it was given.
  forward(track, rtp, layer) {
    const now = performance.now();
    const keyframe = layer ? simulcast.isKeyframe((track.receiver.codecs[rtp.header.payloadType] || {}).name, rtp.payload) : false;
    for (const s of track.subscribers) {
      const out = s.subscribed.get(track.info.sid);
      if (!out || !out.ready) continue;
      let at;
      if (layer) {
        at = this.layerPacket(s, out, layer, rtp, keyframe, now);
        if (!at) continue;
      }
      this.lossAfterHistory(s, out.sender.dtlsTransport);
      const send = () => {
        this.counters.rtp_forwarded++;
        const packet = rtp.clone ? rtp.clone() : rtp;
        if (at) {
          packet.header.sequenceNumber = at.seq;
          packet.header.timestamp = at.ts;
        }
        packet.header.extensions = this.extensionsFor(track, out, packet.header.extensions || []);
        out.sender.sendRtp(packet).catch(() => {});
      };
      if (this.control.delayMs > 0) setTimeout(send, this.control.delayMs);
      else send();
    }
  }

  // The loss control of the path to subscribers sits below the sender's history, where a lossy
  // link would be: what it drops the sender can still repair when asked (a NACK). Repairs cross
  // the same lossy link; with `dropRepairs`, the first that many repairs of each dropped packet
  // are dropped too and the next one passes, so that only asking again brings it.
  lossAfterHistory(p, dtls) {
    if (!dtls || dtls.orvelLoss) return;
    dtls.orvelLoss = true;
    const send = dtls.sendRtp.bind(dtls);
    const owed = new Map(); // packet -> repairs still to drop
    dtls.sendRtp = async (payload, header) => {
      const c = this.control;
      const key = this.packetKey(p, payload, header);
      const left = owed.get(key);
      if (left > 0) {
        owed.set(key, left - 1);
        this.counters.rtp_dropped++;
        this.counters.repairs_dropped++;
        return 0;
      }
      // The repair after those passes: the packet took exactly that many asks more.
      if (left === 0 && !this.cut(p)) return send(payload, header);
      if (this.cut(p) || (c.dropShare > 0 && Math.random() < c.dropShare)) {
        this.counters.rtp_dropped++;
        if (c.dropRepairs > 0) {
          owed.set(key, c.dropRepairs);
          if (owed.size > 4096) owed.delete(owed.keys().next().value);
        }
        return 0;
      }
      return send(payload, header);
    };
  }

  // Which packet an outgoing one carries: a repair in the retransmission format names its
  // packet's sequence number in its first two bytes; a plain repair is the packet again.
  packetKey(p, payload, header) {
    for (const out of p.subscribed.values()) {
      const sender = out.sender;
      if (sender && sender.rtxPayloadType !== undefined && header.ssrc === sender.rtxSsrc && header.payloadType === sender.rtxPayloadType && payload.length >= 2) {
        return `${sender.ssrc}:${payload.readUInt16BE(0)}`;
      }
    }
    return `${header.ssrc}:${header.sequenceNumber}`;
  }

  // The publisher's header extensions that are forwarded (the dependency descriptor), under the
  // ids the subscriber's leg gave them; the sender writes its own transport ones itself.
  extensionsFor(track, out, extensions) {
    const from = track.owner.pub ? track.owner.pub.router.extIdUriMap : {};
    const to = new Map((out.sender.headerExtensions || []).map((e) => [e.uri, e.id]));
    const forwarded = [];
    for (const e of extensions) {
      const uri = from[e.id];
      if (uri !== werift.RTP_EXTENSION_URI.dependencyDescriptor || !to.has(uri)) continue;
      forwarded.push({ id: to.get(uri), payload: e.payload });
    }
    return forwarded;
  }

  // Of a simulcast publication, the layer a subscriber gets (or waits for) is asked; without a
  // subscriber, every layer one of them gets or waits for.
  requestKeyframe(track, out) {
    if (track.layers) {
      const rids = new Set();
      for (const o of out ? [out] : [...track.subscribers].map((s) => s.subscribed.get(track.info.sid))) {
        const sel = o && o.layers;
        if (sel && (sel.target !== null || sel.current !== null)) rids.add(sel.target !== null ? sel.target : sel.current);
      }
      for (const rid of rids) this.requestLayerKeyframe(track, track.layers.get(rid));
      return;
    }
    const ssrc = track.ssrc !== undefined ? track.ssrc : track.media?.ssrc;
    if (!track.receiver || !track.media || ssrc === undefined) return;
    this.counters.keyframe_requests++;
    track.receiver.sendRtcpPLI(ssrc).catch(() => {});
  }

  // --- media: simulcast ---

  // The layers of a simulcast section, each by its RID, with the quality and size the publish
  // request gave it.
  bindLayers(track, transceiver) {
    const receiver = transceiver.receiver;
    const rids = receiver.tracks.filter((t) => t.rid).map((t) => t.rid);
    track.layers = new Map();
    simulcast.nackPerLayer(receiver);
    this.counters.simulcast_tracks++;
    for (const m of simulcast.mapLayers(rids, track.requestedLayers)) {
      const layer = { ...m, ssrc: undefined, packets: 0, lastAt: 0, clockRate: 90000 };
      track.layers.set(m.rid, layer);
      receiver.trackByRID[m.rid].onReceiveRtp.subscribe((rtp) => {
        if (layer.ssrc === undefined) {
          layer.firstAt = performance.now();
          const seen = this.counters.simulcast_layers;
          seen[track.info.sid] = (seen[track.info.sid] || 0) + 1;
        }
        layer.ssrc = rtp.header.ssrc;
        layer.packets++;
        layer.lastAt = performance.now();
        const codec = receiver.codecs[rtp.header.payloadType];
        if (codec) layer.clockRate = codec.clockRate;
        this.forward(track, rtp, layer);
      });
    }
  }

  // The layers of a publication that are sending now, lowest first.
  liveLayers(track, now) {
    return [...track.layers.values()].filter((l) => l.ssrc !== undefined && now - l.lastAt < simulcast.LAYER_STALE_MS);
  }

  // What a subscriber asked of a simulcast publication decides the layer it waits for; the new
  // layer is asked for a keyframe, at which the switch happens.
  chooseLayer(s, out, now) {
    const sel = out.layers || (out.layers = new simulcast.LayerSelector());
    // A keyframe sent before the subscriber's transport is up is lost: its stream starts after.
    const dtls = out.sender && out.sender.dtlsTransport;
    if (sel.current === null && (!dtls || dtls.state !== 'connected')) return;
    // Layers start within moments of one another: the first alone is no choice yet.
    const layers = [...out.track.layers.values()];
    const first = Math.min(...layers.map((l) => l.firstAt || Infinity));
    if (layers.some((l) => l.ssrc === undefined) && now - first < simulcast.LAYER_SETTLE_MS) return;
    const pick = simulcast.pickLayer(this.liveLayers(out.track, now), s.trackSettings.get(out.track.info.sid));
    const rid = pick ? pick.rid : null;
    if (rid !== sel.target) sel.want(rid);
    if (sel.needsKeyframe(now)) this.requestLayerKeyframe(out.track, out.track.layers.get(sel.target));
  }

  // The sequence number and timestamp a layer's packet goes to a subscriber with, or null.
  layerPacket(s, out, layer, rtp, keyframe, now) {
    this.chooseLayer(s, out, now);
    const sel = out.layers;
    const before = sel.switches;
    const at = sel.accept(layer.rid, rtp.header, keyframe, layer.clockRate, now, rtp.payload.length === 0);
    if (sel.switches !== before) this.counters.layer_switches++;
    return at;
  }

  requestLayerKeyframe(track, layer) {
    if (!layer || layer.ssrc === undefined || !track.receiver) return;
    this.counters.keyframe_requests++;
    this.counters.layer_keyframe_requests++;
    layer.keyframeRequests = (layer.keyframeRequests || 0) + 1;
    track.receiver.sendRtcpPLI(layer.ssrc).catch(() => {});
  }

  // Test control: each simulcast publication's layers, and the layer each subscriber gets.
  layersOf(room) {
    const published = {};
    const subscribers = {};
    for (const [identity, p] of room ? room.participants : []) {
      for (const t of p.tracks.values()) {
        if (!t.layers) continue;
        published[t.info.sid] = [...t.layers.values()].map((l) => ({ rid: l.rid, quality: l.qualityName, width: l.width, height: l.height, ssrc: l.ssrc, packets: l.packets, keyframe_requests: l.keyframeRequests || 0 }));
      }
      const mine = {};
      for (const [trackSid, out] of p.subscribed) {
        const sel = out.layers;
        if (!sel) continue;
        const layer = sel.current !== null ? out.track.layers.get(sel.current) : null;
        mine[trackSid] = { rid: sel.current, quality: layer ? layer.qualityName : null, target: sel.target, switches: sel.switches };
      }
      subscribers[identity] = mine;
    }
    return { published, subscribers };
  }

  // --- media: the subscriber side ---

  subscribe(p, track, quiet) {
    if (p.gone || track.owner === p || p.subscribed.has(track.info.sid) || !p.permission.canSubscribe) return;
    p.subscribed.set(track.info.sid, { sender: null, transceiver: null, ready: false, track, subscriber: p });
    track.subscribers.add(p);
    void quiet;
    this.renegotiate(p);
  }

  unsubscribe(p, track, tell) {
    const out = p.subscribed.get(track.info.sid);
    if (!out) return;
    p.subscribed.delete(track.info.sid);
    track.subscribers.delete(p);
    if (out.transceiver && p.single) {
      // Its section stays with the connection, free for the next subscription.
      out.transceiver.setDirection('recvonly');
      out.sender.replaceTrack(null).catch(() => {});
    } else if (out.transceiver && p.sub) {
      try {
        p.sub.removeTrack(out.sender);
      } catch {
        // already gone with its peer connection
      }
    }
    if (tell) this.renegotiate(p);
  }

  // One subscriber offer at a time; changes that come meanwhile are folded into the next one.
  async renegotiate(p) {
    if (p.gone) return;
    if (p.single) return this.requireSections(p);
    if (p.subBusy) {
      p.subAgain = true;
      return;
    }
    p.subBusy = true;
    try {
      do {
        p.subAgain = false;
        await this.subscriberOffer(p);
      } while (p.subAgain && !p.gone);
    } catch (e) {
      console.error(`room: subscriber offer for ${p.identity} failed: ${e.stack || e}`);
    } finally {
      p.subBusy = false;
    }
  }

  async subscriberOffer(p) {
    if (!p.sub) {
      p.sub = this.newPeer();
      this.trickleOut(p, p.sub, lk.SignalTarget.SUBSCRIBER);
    }
    const pc = p.sub;
    let added = false;
    for (const out of p.subscribed.values()) {
      if (out.transceiver || !out.track.media) continue;
      const media = out.track.media;
      const local = new werift.MediaStreamTrack({ kind: media.kind, id: out.track.info.sid });
      const stream = out.track.owner.sid + '|' + out.track.info.sid;
      out.transceiver = pc.addTransceiver(local, { direction: 'sendonly', streams: [new werift.MediaStream({ id: stream, tracks: [local] })] });
      this.narrowCodecs(out, out.transceiver, pc.config.codecs[media.kind]);
      this.attachSender(out, out.transceiver);
      added = true;
    }
    if (!added && pc.getTransceivers().length === 0) return;
    this.counters.offers++;
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    // The next offer waits for this one's answer (or gives up on it after a while).
    const answered = new Promise((resolve) => {
      p.answered = resolve;
      setTimeout(resolve, 10000);
    });
    // werift offers redundant sound on every sound section; only tracks published with it get it.
    const plain = [...p.subscribed.values()].filter((o) => o.transceiver && o.transceiver.kind === 'audio' && !o.track.red).map((o) => o.transceiver.mid);
    p.send({ case: 'offer', value: new lk.SessionDescription({ type: 'offer', sdp: withoutRed(pc.localDescription.sdp, new Set(plain)) }) });
    for (const out of p.subscribed.values()) if (out.transceiver && !out.ready) this.subscriptionReady(out);
    await answered;
    p.answered = null;
  }

  // A subscription is offered the publisher's codec only (with its retransmission format): a
  // subscriber must not pick another codec by accident.
  narrowCodecs(out, transceiver, all) {
    const kind = out.track.media.kind;
    const mime = (this.codecOf(out.track) || (kind === 'audio' ? 'audio/opus' : '')).toLowerCase();
    if (out.track.red) {
      // The codec first, redundant sound after it (see sendRedundant).
      transceiver.codecs = [...all.filter((c) => c.mimeType.toLowerCase() === 'audio/opus'), ...all.filter((c) => c.mimeType.toLowerCase() === 'audio/red')];
    } else {
      // Of several formats of the codec (H.264 profiles), the publisher's own first.
      const theirs = this.publishedFormat(out.track);
      const same = codecsLike(all, mime).sort((a, b) => sameFormat(b, theirs) - sameFormat(a, theirs));
      if (same.length) transceiver.codecs = same;
    }
  }

  // werift sets a sender up from all the formats of each new offer and answers with all of them:
  // a section keeps the publication's codec through every renegotiation, with the retransmission
  // format of that codec, and wraps sound in redundancy only when the publication has it (werift
  // would wrap plain sound too when the offer named redundancy, under the plain codec's number).
  fixSenderCodec(out, transceiver) {
    this.narrowCodecs(out, transceiver, transceiver.codecs || []);
    const sender = transceiver.sender;
    const red = out.track.red && sender.codec && /\/red$/i.test(sender.codec.mimeType) && transceiver.codecs.find((c) => c.payloadType === sender.codec.payloadType);
    sender.codec = red || transceiver.codecs.find((c) => !/\/rtx$/i.test(c.mimeType));
    if (!sender.codec) return;
    const rtx = transceiver.codecs.find((c) => /\/rtx$/i.test(c.mimeType) && new RegExp(`(^|;)\\s*apt=${sender.codec.payloadType}(;|$)`).test(c.parameters || ''));
    sender.rtxPayloadType = rtx ? rtx.payloadType : undefined;
    if (!out.track.red) sender.redRedundantPayloadType = undefined;
  }

  // The codec parameters a publication is sent with.
  publishedFormat(track) {
    return (track.transceiver ? track.transceiver.codecs || [] : []).find((c) => !/\/(rtx|red)$/i.test(c.mimeType));
  }

  attachSender(out, transceiver) {
    out.transceiver = transceiver;
    out.sender = transceiver.sender;
    out.sender.onGenericNack.subscribe((nack) => (this.counters.nacked_packets += nack.lost.length));
    this.relayKeyframeRequests(out);
  }

  // The description the subscriber has is in place: media flows, and the publisher learns that
  // its track has a subscriber.
  subscriptionReady(out) {
    out.ready = true;
    out.track.owner.send({ case: 'trackSubscribed', value: new lk.TrackSubscribed({ trackSid: out.track.info.sid }) });
    this.requestKeyframe(out.track);
  }

  // werift wraps the sound of a sender that negotiated redundant sound, but labels it with the
  // first codec of the answer: the subscriber's engine reads the first as its codec, so the
  // sender's codec is set here.
  sendRedundant(p, answer) {
    const accepted = new Set();
    for (const section of answer.split(/\r?\n(?=m=)/).slice(1)) {
      const mid = (/^a=mid:(.+?)\r?$/m.exec(section) || [])[1];
      if (mid && /^a=rtpmap:\d+ red\/48000/im.test(section)) accepted.add(mid);
    }
    for (const out of p.subscribed.values()) {
      if (!out.track.red || !out.transceiver || !accepted.has(out.transceiver.mid)) continue;
      const codec = out.transceiver.codecs.find((c) => c.mimeType.toLowerCase() === 'audio/red');
      if (codec && out.sender.codec !== codec) {
        out.sender.codec = codec;
        this.counters.red_subscriptions++;
      }
    }
  }

  relayKeyframeRequests(out) {
    // The sender's own RTCP event misses packets that arrive in compound reports; the DTLS
    // transport sees them all.
    const onRtcp = (packet) => {
      const fb = packet.feedback;
      const isKeyframeRequest = packet.type === 206 && fb && (fb.count === 1 || fb.count === 4 || fb.constructor.name === 'PictureLossIndication' || fb.constructor.name === 'FullIntraRequest');
      // A section used again for another subscription keeps its SSRC: only the current one asks.
      if (!isKeyframeRequest || out.subscriber.subscribed.get(out.track.info.sid) !== out) return;
      // A FIR names its target in its entries; its media source field is 0 (RFC 5104).
      const fir = fb.count === 4 || fb.constructor.name === 'FullIntraRequest';
      const media = fir ? fb.fir?.[0]?.ssrc : fb.mediaSsrc;
      if (media === undefined || media === out.sender.ssrc) this.requestKeyframe(out.track, out);
    };
    const hook = () => {
      const dtls = out.transceiver.dtlsTransport || out.sender.dtlsTransport;
      if (dtls && !out.rtcpHooked) {
        out.rtcpHooked = true;
        dtls.onRtcp.subscribe(onRtcp);
      }
    };
    hook();
    if (!out.rtcpHooked) setTimeout(hook, 500);
  }
}

// Transport-wide congestion control feedback for one publisher connection: for every packet with
// a transport sequence number, whether and when it arrived, reported every 50 ms.
class TransportFeedback {
  constructor(pc) {
    this.pc = pc;
    this.arrivals = new Map(); // unwrapped sequence number -> arrival, microseconds
    this.highest = null; // unwrapped
    this.next = null; // the first not yet reported
    this.count = 0;
    this.mediaSsrc = 0;
    this.onSent = () => {};
    this.timer = setInterval(() => this.send(), 50);
  }

  stop() {
    clearInterval(this.timer);
  }

  note(packet, extIdUriMap) {
    const uri = werift.RTP_EXTENSION_URI.transportWideCC;
    const ext = (packet.header.extensions || []).find((e) => extIdUriMap[e.id] === uri);
    if (!ext || ext.payload.length < 2) return;
    const seq = ext.payload.readUInt16BE(0);
    let unwrapped = seq;
    if (this.highest !== null) {
      const delta = ((seq - (this.highest & 0xffff) + 0x8000) & 0xffff) - 0x8000;
      unwrapped = this.highest + delta;
    }
    if (this.next !== null && unwrapped < this.next) return; // already reported as lost
    if (this.highest === null || unwrapped > this.highest) this.highest = unwrapped;
    if (this.next === null) this.next = unwrapped;
    this.mediaSsrc = packet.header.ssrc;
    this.arrivals.set(unwrapped, Math.round(performance.now() * 1000));
  }

  send() {
    if (this.next === null || this.highest === null || this.highest < this.next) return;
    const transceiver = this.pc.getTransceivers()[0];
    const dtls = transceiver && transceiver.dtlsTransport;
    if (!dtls) return;
    const base = this.next;
    const total = Math.min(this.highest - base + 1, 8000);
    const received = [];
    for (let s = base; s < base + total; s++) if (this.arrivals.has(s)) received.push(this.arrivals.get(s));
    if (received.length === 0) return;
    const refUnits = Math.floor(received[0] / 64000);
    let last = refUnits * 64000; // what the far end will have summed up so far
    const statuses = [];
    const deltas = [];
    for (let s = base; s < base + total; s++) {
      const at = this.arrivals.get(s);
      if (at === undefined) {
        statuses.push(0);
        continue;
      }
      const ticks = Math.max(-32768, Math.min(32767, Math.round((at - last) / 250)));
      last += ticks * 250;
      if (ticks >= 0 && ticks <= 255) {
        statuses.push(1);
        deltas.push(Buffer.from([ticks]));
      } else {
        statuses.push(2);
        const b = Buffer.alloc(2);
        b.writeInt16BE(ticks);
        deltas.push(b);
      }
      this.arrivals.delete(s);
    }
    const chunks = [];
    for (let i = 0; i < statuses.length; ) {
      let run = 1;
      while (i + run < statuses.length && statuses[i + run] === statuses[i] && run < 8191) run++;
      const c = Buffer.alloc(2);
      c.writeUInt16BE((statuses[i] << 13) | run);
      chunks.push(c);
      i += run;
    }
    const fixed = Buffer.alloc(16);
    fixed.writeUInt32BE(1, 0); // our sender SSRC
    fixed.writeUInt32BE(this.mediaSsrc >>> 0, 4);
    fixed.writeUInt16BE(base & 0xffff, 8);
    fixed.writeUInt16BE(total, 10);
    fixed.writeUIntBE(refUnits & 0xffffff, 12, 3);
    fixed.writeUInt8(this.count++ & 0xff, 15);
    let body = Buffer.concat([fixed, ...chunks, ...deltas]);
    if (body.length % 4) body = Buffer.concat([body, Buffer.alloc(4 - (body.length % 4))]);
    const header = Buffer.alloc(4);
    header.writeUInt8(0x80 | 15, 0); // version 2, transport-wide feedback
    header.writeUInt8(205, 1);
    header.writeUInt16BE(body.length / 4, 2);
    const packet = Buffer.concat([header, body]);
    this.next = base + total;
    dtls.sendRtcp([{ serialize: () => packet }]).catch(() => {});
    this.onSent();
  }
}

// --- start-up ----------------------------------------------------------------------------------

function parseArgs(argv) {
  const opts = { port: 7880, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--api-key') opts.apiKey = value();
    else if (a === '--api-secret') opts.apiSecret = value();
    else if (a === '--test-control') opts.testControl = true;
    else if (a === '--ping-interval') opts.pingInterval = Number(value());
    else if (a === '--exit-with-stdin') opts.exitWithStdin = true;
    else if (a === '--help') {
      console.log('usage: room_server.js [--port N] [--host ADDR] [--api-key K] [--api-secret S] [--ping-interval SECONDS] [--test-control] [--exit-with-stdin]');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('bad --port');
  return opts;
}

if (require.main === module) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  // The API secret may also come from the environment, so it stays off the process list.
  if (!opts.apiSecret && process.env.ORVEL_ROOM_API_SECRET) opts.apiSecret = process.env.ORVEL_ROOM_API_SECRET;
  const server = new RoomServer(opts);
  server.listen(opts.port, opts.host).then((url) => {
    console.log(`room server listening on ${url}`);
  });
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (opts.exitWithStdin) {
    // A parent that goes away takes the server with it.
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}

module.exports = { RoomServer, TransportFeedback, bundleOnlyToBundled, sectionDirections, withDirections, withoutRed, parseArgs };
