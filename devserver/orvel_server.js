#!/usr/bin/env node
// Stand-in Orvel server: the HTTP API and the WebSocket link on loopback, for local runs and tests.
// Written from the wire formats themselves, never from the app's records, so the two check each other.
//
// Test control (only with --test-control): POST /_test/<op> with a JSON body (may be empty); every
// op answers JSON, {"ok": true, ...} unless it says otherwise; a refused op answers an error body.
// Users are named by their user name ("username", or "user" where it says so).
//
//   Link and socket faults
//   inject {frames?, raw?, binary?, user?}   frames (objects), raw texts and one binary frame (base64)
//                                            to every open socket, or to those of the user named
//                                            by "user"; answers {sockets}
//   burst {count?, bad_every?, channel_id?, user?}  count msg_new frames numbered from 1, a malformed
//                                            text after every bad_every of them
//   drop {user?, close?}                     drops sockets (close: a clean close 1001, else a reset)
//   config {withhold_ready?, refuse_upgrade?, auto_pong?, upgrade_delay_ms?, diagnostics?,
//           profile_interval_ms?}            link switches; refuse_upgrade is an HTTP status (0: off);
//                                            diagnostics replaces the body of GET /diagnostics;
//                                            profile_interval_ms replaces the 2 s between a user's
//                                            profile changes (0: none)
//   HTTP faults and refusals
//   fault {path, method?, delay_ms?, status?, reason?, body?, body_base64?, content_type?, headers?,
//          destroy?, once?, times?, hold?}   replaces, delays or breaks the replies of one route; a "*"
//                                            in path stands for one path segment; hold keeps the
//                                            request waiting until release
//   release                                  lets every held request go on; answers {released}
//   refuse {path, method?, status?, error, message?, times?}   the next replies (times, default 1) of
//                                            a route are the error body {error, message} with status
//                                            (default 400), e.g. 500 "internal" or 409 "channel_name_taken"
//   clear_faults                             forgets every fault, refusal and frame refusal
//   refuse_frame {tag, code, message?, username?, times?}   the next client frames of that tag (of
//                                            one user, or anyone's) answer an error frame with the code
//                                            instead of acting
//   Records
//   counters                                 {upgrade_attempts, upgrades_refused, connections, pings,
//                                            open_sockets, frames (sent by clients), requests, upgrades}
//   reset_counters                           empties them
//   state                                    {logs, reports, feedback, invites, profiles, files, admins};
//                                            each log holds its decoded "text" (or "gz_error")
//   logs {since_id?}                         {logs: [...]}: the log uploads after since_id, each with
//                                            its fields, its unpacked "text" (null and "gz_error" when
//                                            it does not unpack) and "gz_bytes" instead of the Base64
//   People, places and messages
//   user {username, password?, admin?}       makes (or finds) a user; answers {user, token}
//   channel {name, kind}                     makes a channel without telling anyone; answers the channel
//   invite                                   an unused invite code; answers {code}
//   act {username, frame?, raw?, leave?}     a scripted user: its frame (or raw text) goes through the
//                                            same handlers as a real socket's; the first act puts the
//                                            user online; answers {received}: the frames it got since
//                                            the last act; leave takes it offline
//   presence {username, online?, status?, activity?}   puts a user online (as a scripted user) or
//                                            offline (closing its sockets), sets the chosen status
//                                            (online, away, dnd) and game (activity "" clears it),
//                                            telling everyone; answers {online}
//   post {channel_id, username?, content?, count?, reply_to?, attachments?, at?, step_ms?}
//                                            adds messages as if the user (default alice) sent them:
//                                            count of them, content with "{n}" numbered from 1,
//                                            attachments as file ids; broadcast as msg_new; at and
//                                            step_ms set their times; answers {messages}
//   feedback {username?, kind?, title, body?, status?, votes?, created_at?}   adds a feedback entry
//                                            by the user (default alice); votes counts made-up voters;
//                                            created_at (ms) dates it; answers the entry as its author
//                                            sees it
//   window {until? | for_ms? | close?, username?}   opens (or closes) the server's ask for detailed
//                                            logs: GET /diagnostics answers {debug_logs_until}
//
// A plain `--demo` run is a small server of friends (demo_seed.js); `--demo-activity` adds a few
// messages to other channels whenever the demo user connects, so its sidebar shows unread counts.
// Beyond the app's own requests, GET /channels/<id>/messages also takes "after" (the page just
// newer than that id, oldest first; has_more then tells that newer ones exist).
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const zlib = require('node:zlib');
const { WebSocketServer } = require('ws');
const { parseWire, WireReal, isWireInt } = require('./wire_json');
const images = require('./images');
const { seedDemo, demoActivity } = require('./demo_seed');

const PROTO_VERSION = 3;
const PAGE_SIZE = 50;
const MAX_CONTENT = 4000;
const MAX_ATTACHMENTS = 10;
const MAX_PINS = 50;
const MAX_REACTIONS = 20;
const MAX_OPEN_INVITES = 5;
const MAX_CHANNELS = 50;
const MAX_CHANNEL_NAME = 32;
const MAX_STATUS = 80;
const MAX_FEEDBACK_TITLE = 120;
const MAX_FEEDBACK_BODY = 4000;
const MAX_UPLOAD = 8 * 1024 * 1024;
const MAX_BODY = 1024 * 1024;
const MAX_LOG_UPLOAD = 16 * 1024 * 1024;
const MAX_LOG_TEXT = 64 * 1024 * 1024;
const PROFILE_INTERVAL_MS = 2000;
const UPLOAD_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'audio/ogg'];
const KEPT_RECEIVED = 2000; // frames a scripted user keeps between two acts

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// --- small readers for request bodies and client frames ---------------------------------------

const isInt = isWireInt;
const isText = (v) => typeof v === 'string';
const isBool = (v) => typeof v === 'boolean';

function need(obj, key, check, what) {
  const v = obj[key];
  if (!check(v)) throw new ApiError(400, 'bad_request', `"${key}" must be ${what}.`);
  return v;
}
function optional(obj, key, check, what, dflt) {
  const v = obj[key];
  if (v === undefined || v === null) return dflt;
  if (!check(v)) throw new ApiError(400, 'bad_request', `"${key}" must be ${what}.`);
  return v;
}
const needInt = (o, k) => need(o, k, isInt, 'an integer');
const needText = (o, k) => need(o, k, isText, 'a text');
const needBool = (o, k) => need(o, k, isBool, 'true or false');

function textList(v) {
  return Array.isArray(v) && v.every(isText);
}

// Standard Base64, as the log uploads carry it: its alphabet only, no line breaks, "=" only as
// padding to a whole group. A text cut short of its padding passes here and then fails to unpack,
// which the log's "gz_error" shows.
const isBase64 = (v) => isText(v) && /^[A-Za-z0-9+/]*(={1,2})?$/.test(v) && (!v.endsWith('=') || v.length % 4 === 0);

// Writes a value read by parseWire back as text, reals as they were written.
function wireText(v) {
  const marks = [];
  const text = JSON.stringify(v, function (k, x) {
    const raw = this[k];
    if (raw instanceof WireReal) {
      marks.push(raw.text);
      return `\u0000real${marks.length - 1}`;
    }
    return x;
  });
  return text.replace(/"\\u0000real(\d+)"/g, (_, i) => marks[Number(i)]);
}

// Media-room access tokens in the form the room server checks: an HS256 JWT whose issuer is the
// API key, subject the identity, with a video grant for one room.
const b64url = (value) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');

function mintMediaToken({ apiKey, apiSecret, room, identity, name, publish, ttlSeconds = 6 * 3600, now }) {
  const iat = Math.floor(now / 1000);
  const claims = {
    iss: apiKey,
    sub: String(identity),
    nbf: iat,
    iat,
    exp: iat + ttlSeconds,
    jti: String(identity),
    video: { room, roomJoin: true, canPublish: publish, canSubscribe: true, canPublishData: publish },
  };
  if (name) claims.name = name;
  const signing = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}`;
  return `${signing}.${crypto.createHmac('sha256', apiSecret).update(signing).digest('base64url')}`;
}

// The quote of a message that another one answers.
const quoteOf = (m) => ({ id: m.id, author: m.author, excerpt: [...m.content].slice(0, 100).join('') });

// --- the server ------------------------------------------------------------------------------

class OrvelServer {
  constructor(opts = {}) {
    this.opts = opts;
    this.testControl = !!opts.testControl;
    this.now = () => Date.now();
    this.nextIds = { user: 1, channel: 1, message: 1, feedback: 1, report: 1, log: 1, file: 1 };
    this.users = new Map(); // id -> {id, username, password}
    this.tokens = new Map(); // token -> user id
    this.invites = []; // {code, created_at, by, used}
    this.channels = new Map(); // id -> {id, name, kind, position}
    this.messages = new Map(); // channel id -> [message], oldest first
    this.messageIndex = new Map(); // message id -> message
    this.profiles = new Map(); // user id -> profile
    this.profileTimes = new Map(); // user id -> last update time
    this.statuses = new Map(); // user id -> status
    this.activities = new Map(); // user id -> game name
    this.admins = new Set();
    this.rooms = new Map(); // channel id -> {members: [ids], states: Map(id -> state)}
    this.streams = new Map(); // streamer id -> {channel_id, title, viewers: [ids]}
    this.feedback = [];
    this.votes = new Map(); // feedback id -> Set(user id)
    this.files = new Map(); // id -> {record, bytes}
    this.logs = [];
    this.reports = [];
    this.diagnostics = {};
    this.logWindow = null; // {until, user?}: the server asks for detailed logs
    this.sockets = new Set(); // {user, send(text), sendBinary, close(), virtual}
    this.livekitUrl = opts.livekitUrl || 'ws://127.0.0.1:7880';
    // The room server's key pair; its tokens are the ones the room server checks.
    this.roomApiKey = opts.roomApiKey || process.env.ORVEL_ROOM_API_KEY || 'devkey';
    this.roomApiSecret = opts.roomApiSecret || process.env.ORVEL_ROOM_API_SECRET || 'secret';
    this.control = {
      withholdReady: false,
      refuseUpgrade: 0,
      upgradeDelayMs: 0,
      autoPong: true,
      faults: [], // {method, path, delay_ms, status, reason, body, content_type, destroy, once, times, hold}
      held: [], // the resolvers of held requests
      frameRefusals: [], // {tag, code, message, user, times}
    };
    this.resetCounters();
  }

  resetCounters() {
    this.counters = { upgrade_attempts: 0, upgrades_refused: 0, connections: 0, pings: 0, close_codes: [] };
    this.frames = []; // {user, frame} as the clients sent them
    this.requests = []; // {method, path, query, headers}
    this.upgrades = []; // {path, headers, status}
  }

  // --- people and places ---

  addUser(username, password) {
    if ([...this.users.values()].some((u) => u.username.toLowerCase() === username.toLowerCase())) {
      throw new ApiError(409, 'username_taken', 'That user name is taken.');
    }
    const user = { id: this.nextIds.user++, username, password };
    this.users.set(user.id, user);
    if (this.admins.size === 0) this.admins.add(user.id);
    return user;
  }

  issueToken(userId) {
    const token = crypto.randomBytes(24).toString('base64url');
    this.tokens.set(token, userId);
    return token;
  }

  addChannel(name, kind) {
    const channel = { id: this.nextIds.channel++, name, kind, position: this.channels.size };
    this.channels.set(channel.id, channel);
    this.messages.set(channel.id, []);
    return channel;
  }

  addInvite(by) {
    const code = crypto.randomBytes(6).toString('hex').toUpperCase().replace(/(.{4})(?=.)/g, '$1-');
    const invite = { code, created_at: this.now(), by, used: false };
    this.invites.push(invite);
    return invite;
  }

  userRecord(id) {
    const u = this.users.get(id);
    return { id: u.id, username: u.username };
  }

  postMessage(authorId, channelId, content, extra = {}) {
    const author = this.users.get(authorId);
    const msg = {
      id: this.nextIds.message++,
      channel_id: channelId,
      author_id: authorId,
      author: author.username,
      content,
      created_at: this.now(),
      ...extra,
    };
    this.messages.get(channelId).push(msg);
    this.messageIndex.set(msg.id, msg);
    return msg;
  }

  findMessage(id) {
    return this.messageIndex.get(id) || null;
  }

  addFile(name, mime, bytes) {
    const id = `f${this.nextIds.file++}-${crypto.randomBytes(4).toString('hex')}`;
    const [width, height] = images.imageSize(bytes);
    const record = { id, name, mime, size: bytes.length, width, height };
    this.files.set(id, { record, bytes });
    return record;
  }

  addFeedback(authorId, { kind, title, body, client_version, status = 'open', at }) {
    const now = at === undefined ? this.now() : at;
    const f = {
      id: this.nextIds.feedback++,
      author_id: authorId,
      author: this.users.get(authorId).username,
      kind,
      title,
      body,
      client_version,
      status,
      votes: 0,
      voted: false,
      created_at: now,
      updated_at: now,
    };
    this.feedback.push(f);
    this.votes.set(f.id, new Set());
    return f;
  }

  userNamed(username) {
    const u = [...this.users.values()].find((x) => x.username === username);
    if (!u) throw new ApiError(404, 'not_found', `No user ${username}.`);
    return u;
  }

  takeFrameRefusal(tag, userId) {
    const list = this.control.frameRefusals;
    const i = list.findIndex((r) => r.tag === tag && (r.user === undefined || r.user === userId));
    if (i < 0) return null;
    const r = list[i];
    if (--r.times <= 0) list.splice(i, 1);
    return r;
  }

  onlineIds() {
    return [...new Set([...this.sockets].filter((s) => s.ready).map((s) => s.user))];
  }

  setStatus(userId, status) {
    if (status === 'online') this.statuses.delete(userId);
    else this.statuses.set(userId, status);
    this.broadcast({ t: 'status', d: { user: userId, status } });
  }

  setActivity(userId, name) {
    const out = { user: userId };
    if (name) {
      this.activities.set(userId, name);
      out.name = name;
    } else {
      this.activities.delete(userId);
    }
    this.broadcast({ t: 'activity', d: out });
  }

  // --- the ready frame ---

  readyFrame(userId) {
    const online = this.onlineIds();
    const voice = [...this.rooms.entries()]
      .filter(([, r]) => r.members.length > 0)
      .map(([channelId, r]) => ({
        channel_id: channelId,
        members: [...r.members],
        states: r.members.map((m) => r.states.get(m)).filter(Boolean),
      }));
    return {
      t: 'ready',
      d: {
        proto_version: PROTO_VERSION,
        me: this.userRecord(userId),
        channels: [...this.channels.values()],
        online: online.map((id) => this.userRecord(id)),
        activities: [...this.activities.entries()]
          .filter(([u]) => online.includes(u))
          .map(([user, name]) => ({ user, name })),
        admins: [...this.admins],
        message_edits: true,
        pins: true,
        profiles: [...this.profiles.values()],
        search: true,
        statuses: [...this.statuses.entries()].map(([user, status]) => ({ user, status })),
        streams: [...this.streams.entries()].map(([user, s]) => {
          const live = { user, channel_id: s.channel_id, title: s.title };
          if (s.viewers.length) live.viewers = [...s.viewers];
          return live;
        }),
        typing: true,
        upload_types: UPLOAD_TYPES,
        users: [...this.users.keys()].map((id) => this.userRecord(id)),
        voice,
        voice_backend: { kind: 'livekit', url: this.livekitUrl },
      },
    };
  }

  // --- sending ---

  sendTo(userId, frame) {
    const text = JSON.stringify(frame);
    for (const s of this.sockets) if (s.user === userId && s.ready) s.send(text);
  }

  broadcast(frame, exceptSocket = null) {
    const text = JSON.stringify(frame);
    for (const s of this.sockets) if (s !== exceptSocket && s.ready) s.send(text);
  }

  // --- sockets ---

  attach(sock) {
    this.sockets.add(sock);
    this.counters.connections++;
    const wasOnline = this.onlineIds().includes(sock.user);
    if (this.control.withholdReady) return;
    sock.ready = true;
    sock.send(JSON.stringify(this.readyFrame(sock.user)));
    if (!wasOnline) this.presence(sock.user, true, sock);
    if (this.opts.demoActivity && !sock.virtual && !wasOnline && this.users.get(sock.user).username === 'demo') {
      setTimeout(() => demoActivity(this), 1500).unref();
    }
  }

  detach(sock) {
    if (!this.sockets.delete(sock)) return;
    if (!sock.ready || this.onlineIds().includes(sock.user)) return;
    this.leaveVoice(sock.user);
    this.presence(sock.user, false, null);
  }

  presence(userId, online, except) {
    const d = { user: this.userRecord(userId), online };
    const room = this.roomOf(userId);
    if (online && room !== null) d.voice_channel = room;
    this.broadcast({ t: 'presence', d }, except);
  }

  // --- voice and streams ---

  roomOf(userId) {
    for (const [channelId, r] of this.rooms) if (r.members.includes(userId)) return channelId;
    return null;
  }

  rosterFrame(channelId) {
    const r = this.rooms.get(channelId) || { members: [], states: new Map() };
    const d = { channel_id: channelId, members: [...r.members] };
    const states = r.members.map((m) => r.states.get(m)).filter(Boolean);
    if (states.length) d.states = states;
    return { t: 'voice_roster', d };
  }

  leaveVoice(userId) {
    const channelId = this.roomOf(userId);
    if (channelId === null) return;
    this.stopStream(userId);
    for (const [streamer, s] of this.streams) {
      if (s.viewers.includes(userId)) this.leaveStream(userId, streamer);
    }
    const r = this.rooms.get(channelId);
    r.members = r.members.filter((m) => m !== userId);
    r.states.delete(userId);
    this.broadcast(this.rosterFrame(channelId));
  }

  stopStream(userId) {
    if (!this.streams.delete(userId)) return false;
    this.broadcast({ t: 'stream_state', d: { user: userId, live: false } });
    return true;
  }

  leaveStream(viewer, streamer) {
    const s = this.streams.get(streamer);
    if (!s || !s.viewers.includes(viewer)) return false;
    s.viewers = s.viewers.filter((v) => v !== viewer);
    this.sendTo(streamer, { t: 'stream_leave', d: { viewer } });
    this.broadcast({ t: 'stream_viewers', d: { streamer, viewers: [...s.viewers] } });
    return true;
  }

  // Opaque to the app, which hands it to the media room as it is; the room knows the member as
  // "u" and the user id. Only a member who may send into the room gets publish rights: a watch
  // token that could publish would let a viewer replace what the streamer shows everyone.
  mediaToken(room, userId, { publish }) {
    const user = this.users.get(userId);
    return mintMediaToken({
      apiKey: this.roomApiKey,
      apiSecret: this.roomApiSecret,
      room,
      identity: `u${userId}`,
      name: user ? user.username : '',
      publish,
      now: this.now(),
    });
  }

  // --- client frames ---

  handleText(sock, text) {
    let frame;
    try {
      frame = parseWire(text);
    } catch {
      return this.refuse(sock, 'bad_frame', 'The frame is not JSON.');
    }
    this.frames.push({ user: sock.user, frame });
    if (frame === null || typeof frame !== 'object' || Array.isArray(frame) || !isText(frame.t)) {
      return this.refuse(sock, 'bad_frame', 'A frame is an object with a text tag.');
    }
    let d = frame.d;
    if (d === undefined || d === null) d = {};
    if (typeof d !== 'object' || Array.isArray(d)) {
      return this.refuse(sock, 'bad_frame', `The payload of ${frame.t} is not an object.`);
    }
    const handler = Object.hasOwn(this.frameHandlers, frame.t) ? this.frameHandlers[frame.t] : undefined;
    if (!handler) return this.refuse(sock, 'unknown_frame', `Unknown frame ${frame.t.slice(0, 64)}.`);
    const forced = this.takeFrameRefusal(frame.t, sock.user);
    if (forced) return this.refuse(sock, forced.code, forced.message);
    try {
      handler.call(this, sock, d);
    } catch (e) {
      if (e instanceof ApiError) return this.refuse(sock, e.code === 'bad_request' ? 'bad_frame' : e.code, e.message);
      throw e;
    }
  }

  refuse(sock, code, message) {
    if (sock.ready) sock.send(JSON.stringify({ t: 'error', d: { code, message } }));
  }

  requireAdmin(userId) {
    if (!this.admins.has(userId)) throw new ApiError(403, 'not_admin', 'Only admins can do that.');
  }

  textChannel(channelId) {
    const ch = this.channels.get(channelId);
    if (!ch) throw new ApiError(404, 'channel_not_found', 'That channel does not exist.');
    if (ch.kind !== 'text') throw new ApiError(400, 'not_text_channel', 'That is not a text channel.');
    return ch;
  }

  ownMessage(userId, id) {
    const m = this.findMessage(id);
    if (!m) throw new ApiError(404, 'message_not_found', 'That message does not exist.');
    if (m.author_id !== userId) throw new ApiError(403, 'not_your_message', 'That is not your message.');
    return m;
  }

  voiceMember(userId) {
    const channelId = this.roomOf(userId);
    if (channelId === null) throw new ApiError(400, 'not_in_voice', 'You are not in a voice channel.');
    return channelId;
  }

  target(userId) {
    if (!this.users.has(userId)) throw new ApiError(404, 'target_not_found', 'That user does not exist.');
    return userId;
  }
}

OrvelServer.prototype.frameHandlers = {
  msg_send(sock, d) {
    const channelId = needInt(d, 'channel_id');
    const content = needText(d, 'content');
    const attachments = optional(d, 'attachments', textList, 'a list of texts', []);
    const replyTo = optional(d, 'reply_to', isInt, 'an integer', null);
    this.textChannel(channelId);
    if (content.trim() === '' && attachments.length === 0) {
      throw new ApiError(400, 'empty_message', 'The message is empty.');
    }
    if ([...content].length > MAX_CONTENT) {
      throw new ApiError(400, 'message_too_long', `Messages hold at most ${MAX_CONTENT} characters.`);
    }
    if (attachments.length > MAX_ATTACHMENTS) {
      throw new ApiError(400, 'too_many_attachments', `A message holds at most ${MAX_ATTACHMENTS} files.`);
    }
    const files = attachments.map((id) => {
      const f = this.files.get(id);
      if (!f) throw new ApiError(404, 'attachment_not_found', 'An attached file does not exist.');
      return f.record;
    });
    const extra = {};
    if (files.length) extra.attachments = files;
    if (replyTo !== null) {
      const quoted = this.findMessage(replyTo);
      if (!quoted || quoted.channel_id !== channelId) {
        throw new ApiError(404, 'reply_not_found', 'The message you answer does not exist.');
      }
      extra.reply = quoteOf(quoted);
    }
    const msg = this.postMessage(sock.user, channelId, content, extra);
    this.broadcast({ t: 'msg_new', d: msg });
  },

  msg_edit(sock, d) {
    const id = needInt(d, 'id');
    const content = needText(d, 'content');
    const m = this.ownMessage(sock.user, id);
    if (content.trim() === '') throw new ApiError(400, 'empty_message', 'The message is empty.');
    if ([...content].length > MAX_CONTENT) {
      throw new ApiError(400, 'message_too_long', `Messages hold at most ${MAX_CONTENT} characters.`);
    }
    m.content = content;
    m.edited_at = this.now();
    this.broadcast({ t: 'msg_edited', d: { id, channel_id: m.channel_id, content, edited_at: m.edited_at } });
  },

  msg_delete(sock, d) {
    const id = needInt(d, 'id');
    const m = this.findMessage(id);
    if (!m) throw new ApiError(404, 'message_not_found', 'That message does not exist.');
    if (m.author_id !== sock.user && !this.admins.has(sock.user)) {
      throw new ApiError(403, 'not_your_message', 'That is not your message.');
    }
    const list = this.messages.get(m.channel_id);
    list.splice(list.indexOf(m), 1);
    this.messageIndex.delete(id);
    for (const other of list) {
      if (other.reply && other.reply.id === id) other.reply = { ...other.reply, deleted: true };
    }
    this.broadcast({ t: 'msg_deleted', d: { id, channel_id: m.channel_id } });
  },

  react(sock, d) {
    const id = needInt(d, 'id');
    const emoji = needText(d, 'emoji');
    const on = needBool(d, 'on');
    const m = this.findMessage(id);
    if (!m) throw new ApiError(404, 'message_not_found', 'That message does not exist.');
    if (emoji === '' || [...emoji].length > 8 || /\s/.test(emoji)) {
      throw new ApiError(400, 'bad_reaction', 'That is not a reaction.');
    }
    const reactions = m.reactions || [];
    let r = reactions.find((x) => x.emoji === emoji);
    if (on) {
      if (!r) {
        if (reactions.length >= MAX_REACTIONS) {
          throw new ApiError(400, 'too_many_reactions', 'That message has too many reactions.');
        }
        r = { emoji, users: [] };
        reactions.push(r);
      }
      if (!r.users.includes(sock.user)) r.users.push(sock.user);
    } else if (r) {
      r.users = r.users.filter((u) => u !== sock.user);
    }
    m.reactions = reactions.filter((x) => x.users.length > 0);
    if (m.reactions.length === 0) delete m.reactions;
    this.broadcast({ t: 'reacted', d: { id, channel_id: m.channel_id, user: sock.user, emoji, on } });
  },

  pin(sock, d) {
    const id = needInt(d, 'id');
    const on = needBool(d, 'on');
    const m = this.findMessage(id);
    if (!m) throw new ApiError(404, 'message_not_found', 'That message does not exist.');
    if (on && !m.pin) {
      const pinned = this.messages.get(m.channel_id).filter((x) => x.pin).length;
      if (pinned >= MAX_PINS) throw new ApiError(400, 'too_many_pins', 'This channel has too many pins.');
      m.pin = { by: this.users.get(sock.user).username, at: this.now() };
    } else if (!on) {
      delete m.pin;
    }
    const out = { id, channel_id: m.channel_id };
    if (m.pin) out.pin = m.pin;
    this.broadcast({ t: 'pinned', d: out });
  },

  typing(sock, d) {
    const channelId = needInt(d, 'channel_id');
    this.textChannel(channelId);
    const text = JSON.stringify({ t: 'typing', d: { channel_id: channelId, user: sock.user } });
    for (const s of this.sockets) if (s.user !== sock.user && s.ready) s.send(text);
  },

  status(sock, d) {
    const status = needText(d, 'status');
    if (!['online', 'away', 'dnd'].includes(status)) {
      throw new ApiError(400, 'bad_status', 'A status is online, away or dnd.');
    }
    this.setStatus(sock.user, status);
  },

  activity(sock, d) {
    this.setActivity(sock.user, optional(d, 'name', isText, 'a text', ''));
  },

  voice_join(sock, d) {
    const channelId = needInt(d, 'channel_id');
    const livekit = optional(d, 'livekit', isBool, 'true or false', false);
    const resume = optional(d, 'resume', isBool, 'true or false', false);
    optional(d, 'admin_frames', isBool, 'true or false', false);
    const ch = this.channels.get(channelId);
    if (!ch) throw new ApiError(404, 'channel_not_found', 'That channel does not exist.');
    if (ch.kind !== 'voice') throw new ApiError(400, 'not_voice_channel', 'That is not a voice channel.');
    if (!livekit) throw new ApiError(400, 'wrong_backend', 'This server carries calls through its media room.');
    const current = this.roomOf(sock.user);
    if (resume && current !== channelId) {
      throw new ApiError(400, 'not_in_voice', 'There is no call to resume in that channel.');
    }
    if (current !== channelId) {
      if (current !== null) this.leaveVoice(sock.user);
      if (!this.rooms.has(channelId)) this.rooms.set(channelId, { members: [], states: new Map() });
      const r = this.rooms.get(channelId);
      r.members.push(sock.user);
      r.states.set(sock.user, { user: sock.user, muted: false, deafened: false });
    }
    const room = `voice-${channelId}`;
    sock.send(JSON.stringify({ t: 'voice_token', d: { channel_id: channelId, room, token: this.mediaToken(room, sock.user, { publish: true }) } }));
    this.broadcast(this.rosterFrame(channelId));
  },

  voice_leave(sock) {
    if (this.roomOf(sock.user) === null) throw new ApiError(400, 'not_in_voice', 'You are not in a voice channel.');
    this.leaveVoice(sock.user);
  },

  voice_state(sock, d) {
    const muted = needBool(d, 'muted');
    const deafened = needBool(d, 'deafened');
    const camera = optional(d, 'camera', isBool, 'true or false', false);
    const levelled = optional(d, 'levelled', isInt, 'an integer', null);
    const channelId = this.voiceMember(sock.user);
    const state = { user: sock.user, muted, deafened };
    if (camera) state.camera = true;
    if (levelled !== null) state.levelled = levelled;
    this.rooms.get(channelId).states.set(sock.user, state);
    this.broadcast({ t: 'voice_state', d: state });
  },

  set_admin(sock, d) {
    const user = needInt(d, 'user');
    const on = needBool(d, 'on');
    this.requireAdmin(sock.user);
    this.target(user);
    if (!on && this.admins.has(user) && this.admins.size === 1) {
      throw new ApiError(400, 'last_admin', 'The last admin cannot step down.');
    }
    if (on) this.admins.add(user);
    else this.admins.delete(user);
    this.broadcast({ t: 'admins', d: { users: [...this.admins] } });
  },

  voice_mute(sock, d) {
    const user = needInt(d, 'user');
    this.requireAdmin(sock.user);
    this.target(user);
    const channelId = this.roomOf(user);
    if (channelId === null) throw new ApiError(400, 'target_not_in_voice', 'That user is not in a call.');
    const r = this.rooms.get(channelId);
    const state = { ...(r.states.get(user) || { user, deafened: false }), muted: true };
    r.states.set(user, state);
    this.sendTo(user, { t: 'muted_by', d: { by: sock.user } });
    this.broadcast({ t: 'voice_state', d: state });
  },

  voice_kick(sock, d) {
    const user = needInt(d, 'user');
    this.requireAdmin(sock.user);
    this.target(user);
    const channelId = this.roomOf(user);
    if (channelId === null) throw new ApiError(400, 'target_not_in_voice', 'That user is not in a call.');
    this.sendTo(user, { t: 'removed_by', d: { by: sock.user, channel_id: channelId } });
    this.leaveVoice(user);
  },

  stream_start(sock, d) {
    const title = needText(d, 'title');
    const channelId = this.voiceMember(sock.user);
    if (title.trim() === '') throw new ApiError(400, 'empty_title', 'A stream needs a title.');
    if (this.streams.has(sock.user)) throw new ApiError(400, 'already_live', 'You are live already.');
    this.streams.set(sock.user, { channel_id: channelId, title, viewers: [] });
    const room = `stream-${sock.user}`;
    sock.send(JSON.stringify({ t: 'stream_token', d: { streamer: sock.user, room, token: this.mediaToken(room, sock.user, { publish: true }) } }));
    this.broadcast({ t: 'stream_state', d: { user: sock.user, live: true, channel_id: channelId, title } });
  },

  stream_stop(sock) {
    if (!this.stopStream(sock.user)) throw new ApiError(400, 'not_live', 'You are not live.');
  },

  stream_watch(sock, d) {
    const streamer = needInt(d, 'streamer');
    const decoders = optional(d, 'decoders', textList, 'a list of texts', []);
    if (streamer === sock.user || !this.users.has(streamer)) {
      throw new ApiError(400, 'bad_target', 'You cannot watch that user.');
    }
    const s = this.streams.get(streamer);
    if (!s) throw new ApiError(400, 'not_live', 'That user is not live.');
    const mine = this.voiceMember(sock.user);
    if (mine !== s.channel_id) {
      throw new ApiError(400, 'peer_not_in_channel', 'That stream is in another voice channel.');
    }
    const room = `stream-${streamer}`;
    sock.send(JSON.stringify({ t: 'stream_token', d: { streamer, room, token: this.mediaToken(room, sock.user, { publish: false }) } }));
    if (!s.viewers.includes(sock.user)) s.viewers.push(sock.user);
    const ask = { viewer: sock.user };
    if (decoders.length) ask.decoders = decoders;
    this.sendTo(streamer, { t: 'stream_watch', d: ask });
    this.broadcast({ t: 'stream_viewers', d: { streamer, viewers: [...s.viewers] } });
  },

  stream_leave(sock, d) {
    const streamer = needInt(d, 'streamer');
    if (!this.leaveStream(sock.user, streamer)) {
      throw new ApiError(400, 'not_live', 'You are not watching that stream.');
    }
  },
};

// --- HTTP ------------------------------------------------------------------------------------

// The body up to `limit` bytes. A larger one is refused as "too_large" without keeping it; the
// rest is still read and dropped (the refusal's `drained` tells when it is all in), so that the
// client gets the refusal instead of a reset: a socket closed with unread data resets.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let refused = false;
    const refuse = () => {
      refused = true;
      chunks.length = 0;
      const e = new ApiError(413, 'too_large', 'The request is too large.');
      e.drained = new Promise((done) => {
        if (req.complete) return done();
        req.once('end', done);
        req.once('close', done);
        setTimeout(done, 30000).unref();
      });
      reject(e);
    };
    const declared = Number(req.headers['content-length']);
    if (declared > limit) refuse();
    req.on('data', (c) => {
      size += c.length;
      if (refused) {
        // Past a generous drain the client is not reading; give up on it.
        if (size > limit + 64 * 1024 * 1024) req.socket.destroy();
        return;
      }
      if (size > limit) return refuse();
      chunks.push(c);
    });
    req.on('end', () => refused || resolve(Buffer.concat(chunks)));
    req.on('error', (e) => refused || reject(e));
  });
}

// A JSON object read by the wire's rules (see wire_json.js), from strict UTF-8.
const UTF8 = new TextDecoder('utf-8', { fatal: true });
function jsonBody(buf) {
  let v;
  try {
    v = parseWire(UTF8.decode(buf));
  } catch {
    throw new ApiError(400, 'bad_request', 'The body is not JSON.');
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) {
    throw new ApiError(400, 'bad_request', 'The body is not a JSON object.');
  }
  return v;
}

const routes = [];
function route(method, pattern, opts, fn) {
  routes.push({ method, pattern, auth: opts.auth !== false, limit: opts.limit || MAX_BODY, raw: !!opts.raw, fn });
}

route('POST', /^\/login$/, { auth: false }, function (ctx) {
  const b = jsonBody(ctx.body);
  const username = needText(b, 'username');
  const password = needText(b, 'password');
  const user = [...this.users.values()].find((u) => u.username.toLowerCase() === username.toLowerCase());
  if (!user || user.password !== password) {
    throw new ApiError(401, 'invalid_credentials', 'Wrong user name or password.');
  }
  return { token: this.issueToken(user.id), user: this.userRecord(user.id) };
});

route('POST', /^\/register$/, { auth: false }, function (ctx) {
  const b = jsonBody(ctx.body);
  const code = needText(b, 'invite_code').trim().toUpperCase();
  const username = needText(b, 'username').trim();
  const password = needText(b, 'password');
  const invite = this.invites.find((i) => i.code === code && !i.used);
  if (!invite) throw new ApiError(400, 'invalid_invite', 'That invite code is not valid.');
  if (!/^[A-Za-z0-9_.-]{2,32}$/.test(username)) {
    throw new ApiError(400, 'bad_username', 'A user name has 2 to 32 letters, digits, "_", "." or "-".');
  }
  if (password.length < 4) throw new ApiError(400, 'bad_password', 'A password has at least 4 characters.');
  const user = this.addUser(username, password);
  invite.used = true;
  return { token: this.issueToken(user.id), user: this.userRecord(user.id) };
});

route('GET', /^\/diagnostics$/, {}, function (ctx) {
  const w = this.logWindow;
  if (w && (w.user === undefined || w.user === ctx.user)) return { debug_logs_until: w.until };
  return this.diagnostics;
});

function channelOf(server, idText) {
  const ch = server.channels.get(Number(idText));
  if (!ch) throw new ApiError(404, 'not_found', 'That channel does not exist.');
  return ch;
}

// A message id in a query: an integer written as the wire writes one.
function queryId(query, key) {
  const v = query.get(key);
  if (v === null) return null;
  if (!/^-?(0|[1-9][0-9]*)$/.test(v) || !Number.isSafeInteger(Number(v))) {
    throw new ApiError(400, 'bad_request', `"${key}" must be a message id.`);
  }
  return Number(v);
}

// The newest page, or the page just older than `before` (has_more: older ones exist). With
// `after`, the page just newer than that id, oldest first, and has_more tells that newer ones exist.
route('GET', /^\/channels\/(\d+)\/messages$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  const before = queryId(ctx.query, 'before');
  const after = queryId(ctx.query, 'after');
  if (before !== null && after !== null) throw new ApiError(400, 'bad_request', 'Ask for "before" or "after", not both.');
  let list = this.messages.get(ch.id);
  if (after !== null) {
    list = list.filter((m) => m.id > after);
    return { messages: list.slice(0, PAGE_SIZE), has_more: list.length > PAGE_SIZE };
  }
  if (before !== null) list = list.filter((m) => m.id < before);
  const page = list.slice(Math.max(0, list.length - PAGE_SIZE));
  return { messages: page, has_more: list.length > page.length };
});

// Messages whose text holds the query, ignoring case; the newest matches, oldest first.
route('GET', /^\/channels\/(\d+)\/search$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  const q = (ctx.query.get('q') || '').trim().toLowerCase();
  const found = q === '' ? [] : this.messages.get(ch.id).filter((m) => m.content.toLowerCase().includes(q));
  return { messages: found.slice(-PAGE_SIZE), has_more: found.length > PAGE_SIZE };
});

route('GET', /^\/channels\/(\d+)\/pins$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  return { messages: this.messages.get(ch.id).filter((m) => m.pin), has_more: false };
});

function channelName(b) {
  const name = needText(b, 'name').trim();
  if (name === '' || [...name].length > MAX_CHANNEL_NAME) {
    throw new ApiError(400, 'bad_name', `A channel name has 1 to ${MAX_CHANNEL_NAME} characters.`);
  }
  if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) throw new ApiError(400, 'bad_name', 'A channel name has no control characters.');
  return name;
}

route('POST', /^\/channels$/, {}, function (ctx) {
  const b = jsonBody(ctx.body);
  const name = channelName(b);
  const kind = needText(b, 'kind');
  if (!['text', 'voice'].includes(kind)) throw new ApiError(400, 'bad_request', 'A channel is text or voice.');
  this.requireAdminHttp(ctx.user);
  if ([...this.channels.values()].some((c) => c.name.toLowerCase() === name.toLowerCase())) {
    throw new ApiError(409, 'channel_name_taken', 'A channel of that name exists.');
  }
  if (this.channels.size >= MAX_CHANNELS) throw new ApiError(400, 'too_many_channels', 'This server has too many channels.');
  const ch = this.addChannel(name, kind);
  this.broadcast({ t: 'channel_created', d: { channel: ch } });
  return ch;
});

route('PATCH', /^\/channels\/(\d+)$/, {}, function (ctx, id) {
  const b = jsonBody(ctx.body);
  const name = channelName(b);
  this.requireAdminHttp(ctx.user);
  const ch = channelOf(this, id);
  if ([...this.channels.values()].some((c) => c.id !== ch.id && c.name.toLowerCase() === name.toLowerCase())) {
    throw new ApiError(409, 'channel_name_taken', 'A channel of that name exists.');
  }
  ch.name = name;
  this.broadcast({ t: 'channel_renamed', d: { id: ch.id, name } });
  return ch;
});

route('POST', /^\/upload$/, { limit: MAX_UPLOAD, raw: true }, function (ctx) {
  const mime = (ctx.req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (!UPLOAD_TYPES.includes(mime)) {
    throw new ApiError(415, 'unsupported_media_type', 'This kind of file cannot be uploaded.');
  }
  if (ctx.body.length === 0) throw new ApiError(400, 'bad_request', 'The file is empty.');
  return this.addFile(ctx.query.get('name') || 'file', mime, ctx.body);
});

route('GET', /^\/files\/([^/]+)$/, { auth: false }, function (ctx, id) {
  let name;
  try {
    name = decodeURIComponent(id);
  } catch {
    name = null; // a broken escape names no file
  }
  const f = name === null ? undefined : this.files.get(name);
  if (!f) throw new ApiError(404, 'not_found', 'That file does not exist.');
  return { raw: f.bytes, mime: f.record.mime };
});

function feedbackView(server, f, userId) {
  const voters = server.votes.get(f.id);
  return { ...f, votes: voters.size, voted: voters.has(userId) };
}

route('GET', /^\/feedback$/, {}, function (ctx) {
  return { items: this.feedback.map((f) => feedbackView(this, f, ctx.user)) };
});

route('POST', /^\/feedback$/, {}, function (ctx) {
  const b = jsonBody(ctx.body);
  const kind = needText(b, 'kind');
  if (!['bug', 'feature'].includes(kind)) throw new ApiError(400, 'bad_request', 'Feedback is a bug or a feature.');
  const title = needText(b, 'title').trim();
  const body = optional(b, 'body', isText, 'a text', '');
  const clientVersion = needText(b, 'client_version');
  if (title === '') throw new ApiError(400, 'empty_title', 'Feedback needs a title.');
  if ([...title].length > MAX_FEEDBACK_TITLE) {
    throw new ApiError(400, 'title_too_long', `A title has at most ${MAX_FEEDBACK_TITLE} characters.`);
  }
  if ([...body].length > MAX_FEEDBACK_BODY) {
    throw new ApiError(400, 'body_too_long', `A description has at most ${MAX_FEEDBACK_BODY} characters.`);
  }
  return feedbackView(this, this.addFeedback(ctx.user, { kind, title, body, client_version: clientVersion }), ctx.user);
});

route('POST', /^\/feedback\/(\d+)\/vote$/, {}, function (ctx, id) {
  const f = this.feedback.find((x) => x.id === Number(id));
  if (!f) throw new ApiError(404, 'not_found', 'That feedback does not exist.');
  const voters = this.votes.get(f.id);
  if (voters.has(ctx.user)) voters.delete(ctx.user);
  else voters.add(ctx.user);
  return feedbackView(this, f, ctx.user);
});

route('POST', /^\/invites$/, {}, function (ctx) {
  const open = this.invites.filter((i) => i.by === ctx.user && !i.used);
  if (open.length >= MAX_OPEN_INVITES) {
    throw new ApiError(400, 'too_many_invites', `You may hold at most ${MAX_OPEN_INVITES} open invites.`);
  }
  return { code: this.addInvite(ctx.user).code };
});

route('GET', /^\/invites$/, {}, function (ctx) {
  return {
    invites: this.invites.filter((i) => i.by === ctx.user && !i.used).map((i) => ({ code: i.code, created_at: i.created_at })),
  };
});

route('PUT', /^\/profile$/, {}, function (ctx) {
  const b = jsonBody(ctx.body);
  const accent = optional(b, 'accent', isText, 'a text', null);
  const avatar = optional(b, 'avatar', isText, 'a text', null);
  const status = optional(b, 'status', isText, 'a text', null);
  if (accent !== null && accent !== '' && !/^#[0-9a-fA-F]{6}$/.test(accent)) {
    throw new ApiError(400, 'bad_accent', 'An accent is "#" and six hexadecimal digits.');
  }
  if (avatar !== null && avatar !== '') {
    const f = this.files.get(avatar);
    if (!f) throw new ApiError(404, 'attachment_not_found', 'That picture does not exist.');
    if (!f.record.mime.startsWith('image/')) throw new ApiError(400, 'not_an_image', 'That file is not a picture.');
  }
  if (status !== null && [...status].length > MAX_STATUS) {
    throw new ApiError(400, 'status_too_long', `A status line has at most ${MAX_STATUS} characters.`);
  }
  const last = this.profileTimes.get(ctx.user);
  const now = this.now();
  const interval = this.control.profileIntervalMs ?? PROFILE_INTERVAL_MS;
  if (last !== undefined && now - last < interval) {
    throw new ApiError(429, 'too_many_updates', 'Wait a moment before changing your profile again.');
  }
  this.profileTimes.set(ctx.user, now);
  const p = { ...(this.profiles.get(ctx.user) || { user: ctx.user }) };
  if (accent !== null) {
    if (accent === '') delete p.accent;
    else p.accent = accent.toLowerCase();
  }
  if (avatar !== null) {
    if (avatar === '') delete p.avatar;
    else p.avatar = avatar;
  }
  if (status !== null) {
    if (status === '') delete p.status;
    else p.status = status;
  }
  this.profiles.set(ctx.user, p);
  this.broadcast({ t: 'profile_updated', d: p });
  return p;
});

// The text of a log upload: Base64, then gzip (members one after another), then UTF-8. A chunk
// that does not unpack is kept with the reason, so that a test can see what the app sent.
function unpackLog(gzBase64) {
  try {
    const text = zlib.gunzipSync(Buffer.from(gzBase64, 'base64'), { maxOutputLength: MAX_LOG_TEXT });
    return { text: UTF8.decode(text) };
  } catch (e) {
    return { text: null, gz_error: e.code === 'ERR_BUFFER_TOO_LARGE' ? 'larger than the server unpacks' : e instanceof TypeError ? 'not UTF-8' : e.message };
  }
}

route('POST', /^\/logs$/, { limit: MAX_LOG_UPLOAD }, function (ctx) {
  const b = jsonBody(ctx.body);
  const kind = needText(b, 'kind');
  if (!['auto', 'report'].includes(kind)) throw new ApiError(400, 'bad_request', 'A log upload is auto or report.');
  const entry = {
    id: 0,
    user: ctx.user,
    kind,
    client_version: needText(b, 'client_version'),
    os: needText(b, 'os'),
    started_at: needInt(b, 'started_at'),
    ended_at: needInt(b, 'ended_at'),
    gz_base64: need(b, 'gz_base64', isBase64, 'standard Base64'),
    note: optional(b, 'note', isText, 'a text', ''),
  };
  Object.assign(entry, unpackLog(entry.gz_base64));
  entry.id = this.nextIds.log++;
  this.logs.push(entry);
  return { id: entry.id };
});

route('POST', /^\/reports$/, {}, function (ctx) {
  const b = jsonBody(ctx.body);
  const log = need(b, 'log', textList, 'a list of texts');
  const entry = {
    id: 0,
    user: ctx.user,
    kind: needText(b, 'kind'),
    client_version: needText(b, 'client_version'),
    os: needText(b, 'os'),
    gpu: needText(b, 'gpu'),
    context: needText(b, 'context'),
    message: needText(b, 'message'),
    log,
  };
  if (entry.kind !== 'error') throw new ApiError(400, 'bad_request', 'A report is of kind error.');
  entry.id = this.nextIds.report++;
  this.reports.push(entry);
  return { id: entry.id };
});

OrvelServer.prototype.requireAdminHttp = function (userId) {
  if (!this.admins.has(userId)) throw new ApiError(403, 'not_admin', 'Only admins can do that.');
};

OrvelServer.prototype.userOfRequest = function (req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  return m ? this.tokens.get(m[1]) : undefined;
};

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function sendError(res, e) {
  sendJson(res, e.status, { error: e.code, message: e.message });
}

// The refusal of an oversize body goes out at once, whole (its length is given), and the
// connection closes once the client has sent the rest: closing earlier would reset it.
async function refuseOversize(res, e) {
  const text = JSON.stringify({ error: e.code, message: e.message });
  res.writeHead(e.status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text), connection: 'close' });
  res.write(text);
  await e.drained;
  res.end();
}

OrvelServer.prototype.handleHttp = async function (req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/_test/')) {
    if (!this.testControl) return sendError(res, new ApiError(404, 'not_found', 'No such route.'));
    return this.handleControl(req, res, url);
  }
  this.requests.push({ method: req.method, path: url.pathname, query: url.search, headers: { ...req.headers } });
  const fault = this.takeFault(req.method, url.pathname);
  if (fault && fault.hold) await new Promise((r) => this.control.held.push(r));
  if (fault && fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
  if (fault && fault.destroy) return req.socket.destroy();
  if (fault && fault.status) {
    const body = fault.body_base64 !== undefined ? Buffer.from(fault.body_base64, 'base64') : fault.body === undefined ? '' : fault.body;
    res.writeHead(fault.status, fault.reason, {
      'content-type': fault.content_type || 'text/html',
      'content-length': Buffer.byteLength(body),
      ...(fault.headers || {}),
    });
    return res.end(body);
  }
  try {
    const matches = routes.filter((r) => r.pattern.test(url.pathname));
    if (matches.length === 0) throw new ApiError(404, 'not_found', 'No such route.');
    const r = matches.find((x) => x.method === req.method);
    if (!r) throw new ApiError(405, 'method_not_allowed', 'That method is not allowed here.');
    const user = this.userOfRequest(req);
    if (r.auth && user === undefined) throw new ApiError(401, 'unauthorized', 'Log in first.');
    const body = await readBody(req, r.limit);
    const args = r.pattern.exec(url.pathname).slice(1);
    const out = r.fn.call(this, { req, body, query: url.searchParams, user }, ...args);
    if (out && out.raw) {
      res.writeHead(200, { 'content-type': out.mime, 'content-length': out.raw.length });
      return res.end(out.raw);
    }
    sendJson(res, 200, out);
  } catch (e) {
    if (e instanceof ApiError && e.drained) return refuseOversize(res, e);
    if (e instanceof ApiError) return sendError(res, e);
    console.error(e);
    sendError(res, new ApiError(500, 'internal', 'The server failed.'));
  }
};

// A fault's path matches segment by segment, "*" matching any one segment.
function pathMatches(pattern, path) {
  if (pattern === path) return true;
  if (!pattern.includes('*')) return false;
  const a = pattern.split('/');
  const b = path.split('/');
  return a.length === b.length && a.every((seg, i) => seg === '*' || seg === b[i]);
}

OrvelServer.prototype.takeFault = function (method, path) {
  const faults = this.control.faults;
  const i = faults.findIndex((f) => pathMatches(f.path, path) && (!f.method || f.method === method));
  if (i < 0) return null;
  const f = faults[i];
  if (f.once || (f.times !== undefined && --f.times <= 0)) faults.splice(i, 1);
  return f;
};

// --- WebSocket upgrade -------------------------------------------------------------------------

OrvelServer.prototype.refuseUpgrade = function (req, socket, url, status, reason) {
  this.counters.upgrades_refused++;
  this.upgrades.push({ path: url.pathname, headers: { ...req.headers }, status });
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
};

OrvelServer.prototype.handleUpgrade = function (req, socket, head) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const refuse = (status, reason) => this.refuseUpgrade(req, socket, url, status, reason);
  if (url.pathname !== '/ws') return refuse(404, 'Not Found');
  this.counters.upgrade_attempts++;
  if (this.control.upgradeDelayMs > 0) {
    const delay = this.control.upgradeDelayMs;
    return void setTimeout(() => this.finishUpgrade(req, socket, head, url), delay);
  }
  this.finishUpgrade(req, socket, head, url);
};

OrvelServer.prototype.finishUpgrade = function (req, socket, head, url) {
  const refuse = (status, reason) => this.refuseUpgrade(req, socket, url, status, reason);
  if (socket.destroyed) return;
  const forced = this.control.refuseUpgrade;
  if (forced) return refuse(forced, http.STATUS_CODES[forced] || 'Refused');
  const user = this.userOfRequest(req);
  if (user === undefined) return refuse(401, 'Unauthorized');
  this.upgrades.push({ path: url.pathname, headers: { ...req.headers }, status: 101 });
  this.wss.handleUpgrade(req, socket, head, (ws) => {
    const sock = {
      user,
      ready: false,
      ws,
      send: (text) => ws.readyState === ws.OPEN && ws.send(text),
    };
    ws.on('message', (data, isBinary) => {
      if (isBinary) return this.refuse(sock, 'bad_frame', 'Frames are text.');
      this.handleText(sock, data.toString('utf8'));
    });
    // Pongs by hand so that a test can silence them.
    ws.on('ping', (data) => {
      this.counters.pings++;
      if (this.control.autoPong) ws.pong(data);
    });
    ws.on('close', (code) => {
      this.counters.close_codes.push(code);
      this.detach(sock);
    });
    ws.on('error', () => {});
    this.attach(sock);
  });
};

// --- test control (only with --test-control) ---------------------------------------------------

OrvelServer.prototype.targets = function (userName) {
  const all = [...this.sockets].filter((s) => !s.virtual);
  if (userName === undefined || userName === null) return all;
  const u = [...this.users.values()].find((x) => x.username === userName);
  return all.filter((s) => u && s.user === u.id);
};

// A scripted user's socket: it gets every frame a real one would, kept until the next act.
OrvelServer.prototype.virtualSocket = function (user) {
  let sock = [...this.sockets].find((s) => s.virtual && s.user === user.id);
  if (!sock) {
    sock = {
      user: user.id,
      ready: false,
      virtual: true,
      received: [],
      send(text) {
        this.received.push(JSON.parse(text));
        if (this.received.length > KEPT_RECEIVED) this.received.shift();
      },
    };
    const held = this.control.withholdReady;
    this.control.withholdReady = false;
    this.attach(sock);
    this.control.withholdReady = held;
  }
  return sock;
};

OrvelServer.prototype.takeOffline = function (user) {
  for (const s of [...this.sockets]) {
    if (s.user !== user.id) continue;
    this.detach(s);
    if (!s.virtual) s.ws.close(1001);
  }
};

// Messages as if `user` had sent them: same checks as msg_send, same msg_new to everyone.
OrvelServer.prototype.postAs = function (user, b) {
  const channelId = needInt(b, 'channel_id');
  const ch = this.textChannel(channelId);
  const count = optional(b, 'count', isInt, 'an integer', 1);
  const content = optional(b, 'content', isText, 'a text', 'message {n}');
  const replyTo = optional(b, 'reply_to', isInt, 'an integer', null);
  const attachments = optional(b, 'attachments', textList, 'a list of file ids', []);
  const at = optional(b, 'at', isInt, 'a time', null);
  const step = optional(b, 'step_ms', isInt, 'an integer', 1000);
  if (count < 1 || count > 100000) throw new ApiError(400, 'bad_request', 'count is 1 to 100000.');
  const extra = {};
  if (attachments.length) {
    extra.attachments = attachments.map((id) => {
      const f = this.files.get(id);
      if (!f) throw new ApiError(404, 'attachment_not_found', `No file ${id}.`);
      return f.record;
    });
  }
  if (replyTo !== null) {
    const quoted = this.findMessage(replyTo);
    if (!quoted || quoted.channel_id !== ch.id) throw new ApiError(404, 'reply_not_found', 'No such message to answer.');
    extra.reply = quoteOf(quoted);
  }
  const out = [];
  for (let n = 1; n <= count; n++) {
    const m = this.postMessage(user.id, ch.id, content.replaceAll('{n}', String(n)), extra);
    if (at !== null) m.created_at = at + (n - 1) * step;
    this.broadcast({ t: 'msg_new', d: m });
    out.push(m);
  }
  return out;
};

OrvelServer.prototype.handleControl = async function (req, res, url) {
  let b = {};
  try {
    const buf = await readBody(req, 64 * 1024 * 1024);
    if (buf.length) b = jsonBody(buf);
  } catch (e) {
    if (e instanceof ApiError && e.drained) return refuseOversize(res, e);
    return sendError(res, e instanceof ApiError ? e : new ApiError(400, 'bad_request', String(e)));
  }
  const op = url.pathname.slice('/_test/'.length);
  const ok = (extra = {}) => sendJson(res, 200, { ok: true, ...extra });
  try {
    switch (op) {
      case 'inject': {
        const socks = this.targets(b.user);
        const items = [];
        for (const f of b.frames || []) items.push({ text: wireText(f) });
        for (const r of b.raw || []) items.push({ text: r });
        if (b.binary) items.push({ binary: Buffer.from(b.binary, 'base64') });
        // A text frame of any bytes, UTF-8 or not.
        if (b.text_bytes) items.push({ bytes: Buffer.from(b.text_bytes, 'base64') });
        for (const s of socks) {
          for (const it of items) {
            if (it.binary) s.ws.send(it.binary, { binary: true });
            else if (it.bytes) s.ws.send(it.bytes, { binary: false });
            else s.ws.send(it.text);
          }
        }
        return ok({ sockets: socks.length });
      }
      case 'burst': {
        // count msg_new frames numbered from 1, with a malformed text after every `bad_every` good ones;
        // `content_size` gives each message that many characters instead of its number.
        const socks = this.targets(b.user);
        const count = b.count || 10000;
        const badEvery = b.bad_every || 0;
        const filler = b.content_size > 0 ? 'x'.repeat(b.content_size) : null;
        const channelId = b.channel_id || [...this.channels.keys()][0] || 1;
        const bad = ['{"t":', '[1,2]', '{"t":"msg_new","d":{"id":"x"}}', '{"t":7}', 'not json', '{"t":"no_such_tag","d":{}}'];
        let sentBad = 0;
        const texts = [];
        for (let i = 1; i <= count; i++) {
          texts.push(JSON.stringify({ t: 'msg_new', d: { id: i, channel_id: channelId, author_id: 1, author: 'burst', content: filler ?? `n${i}`, created_at: i } }));
          if (badEvery && i % badEvery === 0) texts.push(bad[sentBad++ % bad.length]);
        }
        for (const s of socks) for (const t of texts) s.ws.send(t);
        return ok({ sockets: socks.length, good: count, bad: sentBad });
      }
      case 'drop': {
        const socks = this.targets(b.user);
        for (const s of socks) b.close ? s.ws.close(1001) : s.ws.terminate();
        return ok({ sockets: socks.length });
      }
      case 'config': {
        if ('withhold_ready' in b) this.control.withholdReady = !!b.withhold_ready;
        if ('refuse_upgrade' in b) this.control.refuseUpgrade = b.refuse_upgrade || 0;
        if ('auto_pong' in b) this.control.autoPong = !!b.auto_pong;
        if ('upgrade_delay_ms' in b) this.control.upgradeDelayMs = b.upgrade_delay_ms || 0;
        if ('diagnostics' in b) this.diagnostics = b.diagnostics || {};
        if ('profile_interval_ms' in b) this.control.profileIntervalMs = b.profile_interval_ms;
        return ok();
      }
      case 'fault':
        needText(b, 'path');
        this.control.faults.push(b);
        return ok();
      case 'refuse': {
        const status = optional(b, 'status', isInt, 'an HTTP status', 400);
        const error = needText(b, 'error');
        const message = optional(b, 'message', isText, 'a text', `Refused (${error}).`);
        const body = JSON.stringify({ error, message });
        this.control.faults.push({
          path: needText(b, 'path'),
          method: b.method,
          status,
          reason: http.STATUS_CODES[status],
          body,
          content_type: 'application/json; charset=utf-8',
          times: optional(b, 'times', isInt, 'an integer', 1),
        });
        return ok();
      }
      case 'refuse_frame': {
        const user = b.username === undefined ? undefined : this.userNamed(b.username).id;
        const code = needText(b, 'code');
        this.control.frameRefusals.push({
          tag: needText(b, 'tag'),
          code,
          message: optional(b, 'message', isText, 'a text', `Refused (${code}).`),
          user,
          times: optional(b, 'times', isInt, 'an integer', 1),
        });
        return ok();
      }
      case 'release': {
        const held = this.control.held.splice(0);
        for (const go of held) go();
        return ok({ released: held.length });
      }
      case 'clear_faults':
        this.control.faults = [];
        for (const go of this.control.held.splice(0)) go();
        this.control.frameRefusals = [];
        return ok();
      case 'counters':
        return sendJson(res, 200, {
          ...this.counters,
          open_sockets: [...this.sockets].filter((s) => !s.virtual).length,
          frames: this.frames,
          requests: this.requests,
          upgrades: this.upgrades,
        });
      case 'reset_counters':
        this.resetCounters();
        return ok();
      case 'state':
        return sendJson(res, 200, {
          logs: this.logs,
          reports: this.reports,
          feedback: this.feedback.map((f) => feedbackView(this, f, 0)),
          invites: this.invites,
          profiles: [...this.profiles.values()],
          files: [...this.files.values()].map((f) => f.record),
          admins: [...this.admins],
        });
      case 'logs': {
        const since = optional(b, 'since_id', isInt, 'an integer', 0);
        const logs = this.logs
          .filter((l) => l.id > since)
          .map(({ gz_base64, ...rest }) => ({ ...rest, gz_bytes: Buffer.byteLength(gz_base64, 'base64') }));
        return sendJson(res, 200, { logs });
      }
      case 'user': {
        let u = [...this.users.values()].find((x) => x.username === b.username);
        if (!u) u = this.addUser(needText(b, 'username'), b.password || 'secret');
        if (b.admin) this.admins.add(u.id);
        return sendJson(res, 200, { user: this.userRecord(u.id), token: this.issueToken(u.id) });
      }
      case 'channel':
        return sendJson(res, 200, this.addChannel(needText(b, 'name'), needText(b, 'kind')));
      case 'invite':
        return sendJson(res, 200, { code: this.addInvite(0).code });
      case 'act': {
        const u = this.userNamed(b.username);
        const sock = this.virtualSocket(u);
        if (b.frame !== undefined) this.handleText(sock, wireText(b.frame));
        if (b.raw !== undefined) this.handleText(sock, needText(b, 'raw'));
        const received = sock.received.splice(0);
        if (b.leave) this.detach(sock);
        return sendJson(res, 200, { received });
      }
      case 'presence': {
        const u = this.userNamed(b.username);
        const status = optional(b, 'status', isText, 'a text', null);
        const activity = optional(b, 'activity', isText, 'a text', null);
        if (status !== null && !['online', 'away', 'dnd'].includes(status)) {
          throw new ApiError(400, 'bad_request', 'A status is online, away or dnd.');
        }
        const online = optional(b, 'online', isBool, 'true or false', null);
        if (online === true) this.virtualSocket(u);
        if (online === false) this.takeOffline(u);
        if (status !== null) this.setStatus(u.id, status);
        if (activity !== null) this.setActivity(u.id, activity);
        return ok({ online: this.onlineIds().includes(u.id) });
      }
      case 'post': {
        const u = this.userNamed(b.username === undefined ? 'alice' : b.username);
        return sendJson(res, 200, { messages: this.postAs(u, b) });
      }
      case 'feedback': {
        const u = this.userNamed(b.username === undefined ? 'alice' : b.username);
        const status = optional(b, 'status', isText, 'a text', 'open');
        const f = this.addFeedback(u.id, {
          kind: optional(b, 'kind', isText, 'a text', 'feature'),
          title: needText(b, 'title'),
          body: optional(b, 'body', isText, 'a text', ''),
          client_version: optional(b, 'client_version', isText, 'a text', '0.188.0'),
          status,
          at: optional(b, 'created_at', isInt, 'an integer', undefined),
        });
        const voters = this.votes.get(f.id);
        const votes = optional(b, 'votes', isInt, 'an integer', 0);
        for (let i = 0; i < votes; i++) voters.add(-1 - i); // made-up voters
        return sendJson(res, 200, feedbackView(this, f, u.id));
      }
      case 'window': {
        if (b.close) {
          this.logWindow = null;
          return ok();
        }
        let until = optional(b, 'until', isInt, 'a time', null);
        if (until === null) until = this.now() + optional(b, 'for_ms', isInt, 'an integer', 3600 * 1000);
        this.logWindow = { until, user: b.username === undefined ? undefined : this.userNamed(b.username).id };
        return ok({ debug_logs_until: until });
      }
      default:
        throw new ApiError(404, 'not_found', 'No such control.');
    }
  } catch (e) {
    if (e instanceof ApiError) return sendError(res, e);
    throw e;
  }
};

// --- start-up --------------------------------------------------------------------------------

async function startServer(opts = {}) {
  // With `room`, a room server runs in the same process and `ready` announces its address.
  let room = null;
  if (opts.room) {
    const { RoomServer } = require('./room/room_server');
    room = new RoomServer({ apiKey: opts.roomApiKey, apiSecret: opts.roomApiSecret, testControl: !!opts.testControl });
    opts = { ...opts, livekitUrl: await room.listen(opts.roomPort || 0, opts.host || '127.0.0.1') };
  }
  const server = new OrvelServer(opts);
  if (opts.demo) {
    seedDemo(server, opts.demoPassword || 'demo');
    server.resetCounters();
  }
  const httpServer = http.createServer((req, res) => {
    server.handleHttp(req, res).catch((e) => {
      console.error(e);
      if (!res.headersSent) sendError(res, new ApiError(500, 'internal', 'The server failed.'));
    });
  });
  server.wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 1024 * 1024 });
  httpServer.on('upgrade', (req, socket, head) => server.handleUpgrade(req, socket, head));
  return new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(opts.port || 0, opts.host || '127.0.0.1', () => {
      resolve({
        server,
        port: httpServer.address().port,
        room,
        close: async () => {
          await new Promise((r) => {
            for (const s of server.sockets) if (s.ws) s.ws.terminate();
            httpServer.close(() => r());
          });
          if (room) await room.close();
        },
      });
    });
  });
}

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', testControl: false, demo: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--test-control') opts.testControl = true;
    else if (a === '--demo') opts.demo = true;
    else if (a === '--demo-password') opts.demoPassword = value();
    else if (a === '--demo-activity') opts.demoActivity = true;
    else if (a === '--livekit-url') opts.livekitUrl = value();
    else if (a === '--room') opts.room = true;
    else if (a === '--room-port') opts.roomPort = Number(value());
    else if (a === '--room-api-key') opts.roomApiKey = value();
    else if (a === '--room-api-secret') opts.roomApiSecret = value();
    else if (a === '--help') {
      console.log('usage: orvel_server.js [--port N] [--host ADDR] [--demo [--demo-activity]] [--demo-password P] [--livekit-url URL]');
      console.log('         [--room [--room-port N]] [--room-api-key K] [--room-api-secret S] [--test-control]');
      console.log('The room secret may also come from ORVEL_ROOM_API_SECRET, so that it stays off the process list.');
      process.exit(0);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('bad --port');
  if (opts.demo && !opts.demoPassword) opts.demoPassword = process.env.ORVEL_DEMO_PASSWORD || 'demo';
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
  startServer(opts).then(({ port, room }) => {
    console.log(`orvel devserver listening on http://${opts.host}:${port}`);
    if (room) console.log(`room server listening on ${room.url}`);
    if (opts.demo) console.log('demo users: demo, alice, bob, carol, mira, theo, juno');
    if (opts.testControl) console.log('test control is on');
  }, (e) => {
    console.error(`cannot listen: ${e.message}`);
    process.exit(1);
  });
  process.on('SIGTERM', () => process.exit(0));
  if (opts.testControl) {
    // A test run that dies must not leave its stand-in behind.
    const parent = process.ppid;
    setInterval(() => process.ppid !== parent && process.exit(0), 1000).unref();
  }
  process.on('SIGINT', () => process.exit(0));
}

module.exports = { startServer, OrvelServer };
