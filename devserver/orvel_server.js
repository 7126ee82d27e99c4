#!/usr/bin/env node
// Stand-in Orvel server: the HTTP API and the WebSocket link on loopback, for local runs and tests.
// Written from the wire formats themselves, never from the app's records, so the two check each other.
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const { mintRoomToken } = require('./room/room_tokens');

const PROTO_VERSION = 3;
const PAGE_SIZE = 50;
const MAX_CONTENT = 4000;
const MAX_ATTACHMENTS = 10;
const MAX_PINS = 50;
const MAX_REACTIONS = 20;
const MAX_OPEN_INVITES = 5;
const MAX_CHANNELS = 50;
const MAX_UPLOAD = 8 * 1024 * 1024;
const MAX_BODY = 1024 * 1024;
const PROFILE_INTERVAL_MS = 2000;
const UPLOAD_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'audio/ogg'];

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// --- small readers for request bodies and client frames ---------------------------------------

const isInt = (v) => typeof v === 'number' && Number.isSafeInteger(v);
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
    this.messages = new Map(); // channel id -> [message]
    this.profiles = new Map(); // user id -> profile
    this.profileTimes = new Map(); // user id -> last update time
    this.statuses = new Map(); // user id -> status
    this.activities = new Map(); // user id -> game name
    this.admins = new Set();
    this.rooms = new Map(); // channel id -> {members: [ids], states: Map(id -> state)}
    this.streams = new Map(); // streamer id -> {channel_id, title, viewers: [ids]}
    this.feedback = [];
    this.votes = new Map(); // feedback id -> Set(user id)
    this.files = new Map(); // id -> {name, mime, bytes}
    this.logs = [];
    this.reports = [];
    this.diagnostics = {};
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
      faults: [], // {method, path, delay_ms, status, reason, body, content_type, destroy, once}
    };
    this.resetCounters();
  }

  resetCounters() {
    this.counters = { upgrade_attempts: 0, upgrades_refused: 0, connections: 0, pings: 0 };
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
    return msg;
  }

  findMessage(id) {
    for (const list of this.messages.values()) {
      const m = list.find((x) => x.id === id);
      if (m) return m;
    }
    return null;
  }

  onlineIds() {
    return [...new Set([...this.sockets].filter((s) => s.ready).map((s) => s.user))];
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

  mediaToken(room, userId) {
    // Opaque to the app, which hands it to the media room as it is; the room knows the member
    // as "u" and the user id.
    const user = this.users.get(userId);
    return mintRoomToken({
      apiKey: this.roomApiKey,
      apiSecret: this.roomApiSecret,
      room,
      identity: `u${userId}`,
      name: user ? user.username : '',
      now: this.now(),
    });
  }

  // --- client frames ---

  handleText(sock, text) {
    let frame;
    try {
      frame = JSON.parse(text);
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
    const handler = this.frameHandlers[frame.t];
    if (!handler) return this.refuse(sock, 'unknown_frame', `Unknown frame ${frame.t}.`);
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
      extra.reply = { id: quoted.id, author: quoted.author, excerpt: [...quoted.content].slice(0, 100).join('') };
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
    if (status === 'online') this.statuses.delete(sock.user);
    else this.statuses.set(sock.user, status);
    this.broadcast({ t: 'status', d: { user: sock.user, status } });
  },

  activity(sock, d) {
    const name = optional(d, 'name', isText, 'a text', null);
    const out = { user: sock.user };
    if (name) {
      this.activities.set(sock.user, name);
      out.name = name;
    } else {
      this.activities.delete(sock.user);
    }
    this.broadcast({ t: 'activity', d: out });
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
    sock.send(JSON.stringify({ t: 'voice_token', d: { channel_id: channelId, room, token: this.mediaToken(room, sock.user) } }));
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
    sock.send(JSON.stringify({ t: 'stream_token', d: { streamer: sock.user, room, token: this.mediaToken(room, sock.user) } }));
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
    sock.send(JSON.stringify({ t: 'stream_token', d: { streamer, room, token: this.mediaToken(room, sock.user) } }));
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

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new ApiError(413, 'too_large', 'The request is too large.'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function jsonBody(buf) {
  let v;
  try {
    v = JSON.parse(buf.toString('utf8'));
  } catch {
    throw new ApiError(400, 'bad_request', 'The body is not JSON.');
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) {
    throw new ApiError(400, 'bad_request', 'The body is not a JSON object.');
  }
  return v;
}

function pngSize(bytes) {
  const sig = '89504e470d0a1a0a';
  if (bytes.length >= 24 && bytes.subarray(0, 8).toString('hex') === sig) {
    return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
  }
  return [0, 0];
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

route('GET', /^\/diagnostics$/, {}, function () {
  return this.diagnostics;
});

function channelOf(server, idText) {
  const ch = server.channels.get(Number(idText));
  if (!ch) throw new ApiError(404, 'not_found', 'That channel does not exist.');
  return ch;
}

route('GET', /^\/channels\/(\d+)\/messages$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  let list = this.messages.get(ch.id);
  const before = ctx.query.get('before');
  if (before !== null) {
    if (!/^-?\d+$/.test(before)) throw new ApiError(400, 'bad_request', '"before" must be a message id.');
    list = list.filter((m) => m.id < Number(before));
  }
  const page = list.slice(Math.max(0, list.length - PAGE_SIZE));
  return { messages: page, has_more: list.length > page.length };
});

route('GET', /^\/channels\/(\d+)\/search$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  const q = (ctx.query.get('q') || '').toLowerCase();
  const found = q === '' ? [] : this.messages.get(ch.id).filter((m) => m.content.toLowerCase().includes(q));
  return { messages: found.slice(-PAGE_SIZE), has_more: found.length > PAGE_SIZE };
});

route('GET', /^\/channels\/(\d+)\/pins$/, {}, function (ctx, id) {
  const ch = channelOf(this, id);
  return { messages: this.messages.get(ch.id).filter((m) => m.pin), has_more: false };
});

function channelName(b) {
  const name = needText(b, 'name').trim();
  if (name === '' || [...name].length > 40) throw new ApiError(400, 'bad_name', 'A channel name has 1 to 40 characters.');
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
  const id = `f${this.nextIds.file++}-${crypto.randomBytes(4).toString('hex')}`;
  const name = ctx.query.get('name') || 'file';
  const [width, height] = pngSize(ctx.body);
  const record = { id, name, mime, size: ctx.body.length, width, height };
  this.files.set(id, { record, bytes: ctx.body });
  return record;
});

route('GET', /^\/files\/([^/]+)$/, { auth: false }, function (ctx, id) {
  const f = this.files.get(decodeURIComponent(id));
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
  if (title === '') throw new ApiError(400, 'empty_title', 'Feedback needs a title.');
  const body = optional(b, 'body', isText, 'a text', '');
  const clientVersion = needText(b, 'client_version');
  const now = this.now();
  const f = {
    id: this.nextIds.feedback++,
    author_id: ctx.user,
    author: this.users.get(ctx.user).username,
    kind,
    title,
    body,
    client_version: clientVersion,
    status: 'open',
    votes: 0,
    voted: false,
    created_at: now,
    updated_at: now,
  };
  this.feedback.push(f);
  this.votes.set(f.id, new Set());
  return feedbackView(this, f, ctx.user);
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
  if (avatar !== null && avatar !== '' && !this.files.has(avatar)) {
    throw new ApiError(404, 'attachment_not_found', 'That picture does not exist.');
  }
  if (status !== null && [...status].length > 128) throw new ApiError(400, 'status_too_long', 'A status line has at most 128 characters.');
  const last = this.profileTimes.get(ctx.user);
  const now = this.now();
  if (last !== undefined && now - last < PROFILE_INTERVAL_MS) {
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

route('POST', /^\/logs$/, { limit: 16 * 1024 * 1024 }, function (ctx) {
  const b = jsonBody(ctx.body);
  const kind = needText(b, 'kind');
  if (!['auto', 'report'].includes(kind)) throw new ApiError(400, 'bad_request', 'A log upload is auto or report.');
  const entry = {
    id: this.nextIds.log++,
    user: ctx.user,
    kind,
    client_version: needText(b, 'client_version'),
    os: needText(b, 'os'),
    started_at: needInt(b, 'started_at'),
    ended_at: needInt(b, 'ended_at'),
    gz_base64: needText(b, 'gz_base64'),
    note: optional(b, 'note', isText, 'a text', ''),
  };
  this.logs.push(entry);
  return { id: entry.id };
});

route('POST', /^\/reports$/, {}, function (ctx) {
  const b = jsonBody(ctx.body);
  const log = need(b, 'log', textList, 'a list of texts');
  const entry = {
    id: this.nextIds.report++,
    user: ctx.user,
    kind: needText(b, 'kind'),
    client_version: needText(b, 'client_version'),
    os: needText(b, 'os'),
    gpu: needText(b, 'gpu'),
    context: needText(b, 'context'),
    message: needText(b, 'message'),
    log,
  };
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

function sendJson(res, status, body, reason) {
  const text = JSON.stringify(body);
  res.writeHead(status, reason, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function sendError(res, e) {
  sendJson(res, e.status, { error: e.code, message: e.message });
}

OrvelServer.prototype.handleHttp = async function (req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/_test/')) {
    if (!this.testControl) return sendError(res, new ApiError(404, 'not_found', 'No such route.'));
    return this.handleControl(req, res, url);
  }
  this.requests.push({ method: req.method, path: url.pathname, query: url.search, headers: { ...req.headers } });
  const fault = this.takeFault(req.method, url.pathname);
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
    if (e instanceof ApiError) return sendError(res, e);
    console.error(e);
    sendError(res, new ApiError(500, 'internal', 'The server failed.'));
  }
};

OrvelServer.prototype.takeFault = function (method, path) {
  const i = this.control.faults.findIndex((f) => f.path === path && (!f.method || f.method === method));
  if (i < 0) return null;
  const f = this.control.faults[i];
  if (f.once) this.control.faults.splice(i, 1);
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
    ws.on('close', () => this.detach(sock));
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

OrvelServer.prototype.virtualSocket = function (user) {
  let sock = [...this.sockets].find((s) => s.virtual && s.user === user.id);
  if (!sock) {
    sock = { user: user.id, ready: false, virtual: true, received: [], send(text) { this.received.push(JSON.parse(text)); } };
    const held = this.control.withholdReady;
    this.control.withholdReady = false;
    this.attach(sock);
    this.control.withholdReady = held;
  }
  return sock;
};

OrvelServer.prototype.handleControl = async function (req, res, url) {
  let b = {};
  try {
    const buf = await readBody(req, 64 * 1024 * 1024);
    if (buf.length) b = jsonBody(buf);
  } catch (e) {
    return sendError(res, e instanceof ApiError ? e : new ApiError(400, 'bad_request', String(e)));
  }
  const op = url.pathname.slice('/_test/'.length);
  const ok = (extra = {}) => sendJson(res, 200, { ok: true, ...extra });
  try {
    switch (op) {
      case 'inject': {
        // Frames, raw texts and binary frames to every open socket (or one user's), in order.
        const socks = this.targets(b.user);
        const items = [];
        for (const f of b.frames || []) items.push({ text: JSON.stringify(f) });
        for (const r of b.raw || []) items.push({ text: r });
        if (b.binary) items.push({ binary: Buffer.from(b.binary, 'base64') });
        for (const s of socks) {
          for (const it of items) it.binary ? s.ws.send(it.binary, { binary: true }) : s.ws.send(it.text);
        }
        return ok({ sockets: socks.length });
      }
      case 'burst': {
        // count msg_new frames numbered from 1, with a malformed text after every `bad_every` good ones.
        const socks = this.targets(b.user);
        const count = b.count || 10000;
        const badEvery = b.bad_every || 0;
        const channelId = b.channel_id || [...this.channels.keys()][0] || 1;
        const bad = ['{"t":', '[1,2]', '{"t":"msg_new","d":{"id":"x"}}', '{"t":7}', 'not json', '{"t":"no_such_tag","d":{}}'];
        let sentBad = 0;
        const texts = [];
        for (let i = 1; i <= count; i++) {
          texts.push(JSON.stringify({ t: 'msg_new', d: { id: i, channel_id: channelId, author_id: 1, author: 'burst', content: `n${i}`, created_at: i } }));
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
        return ok();
      }
      case 'fault':
        this.control.faults.push(b);
        return ok();
      case 'clear_faults':
        this.control.faults = [];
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
      case 'user': {
        // Makes a user (or finds one) and hands back a token for it.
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
        // A scripted user: its client frames go through the same handlers as a real socket's.
        const u = [...this.users.values()].find((x) => x.username === b.username);
        if (!u) throw new ApiError(404, 'not_found', 'No such user.');
        const sock = this.virtualSocket(u);
        if (b.frame !== undefined) this.handleText(sock, JSON.stringify(b.frame));
        const received = sock.received.splice(0);
        if (b.leave) this.detach(sock);
        return sendJson(res, 200, { received });
      }
      default:
        throw new ApiError(404, 'not_found', 'No such control.');
    }
  } catch (e) {
    if (e instanceof ApiError) return sendError(res, e);
    throw e;
  }
};

// --- demo seed -------------------------------------------------------------------------------

function seedDemo(server, demoPassword) {
  const demo = server.addUser('demo', demoPassword);
  const alice = server.addUser('alice', demoPassword);
  const bob = server.addUser('bob', demoPassword);
  const carol = server.addUser('carol', demoPassword);
  const general = server.addChannel('general', 'text');
  const games = server.addChannel('games', 'text');
  server.addChannel('Lounge', 'voice');
  server.addChannel('Squad', 'voice');
  const start = server.now() - 3 * 3600 * 1000;
  let t = start;
  const say = (user, channel, content, extra) => {
    t += 7 * 60 * 1000;
    const m = server.postMessage(user.id, channel.id, content, extra);
    m.created_at = t;
    return m;
  };
  const hi = say(alice, general, 'hey all, anyone up for a round tonight?');
  say(bob, general, 'sure, after dinner', { reply: { id: hi.id, author: 'alice', excerpt: hi.content } });
  const rules = say(carol, general, 'reminder: voice chat in Lounge, streams in Squad');
  rules.pin = { by: 'carol', at: t };
  say(demo, general, 'count me in');
  say(alice, games, 'patch notes are out, the new map looks great');
  const lol = say(bob, games, 'ranked queue is busy today');
  lol.reactions = [{ emoji: '👍', users: [alice.id, carol.id] }];
  server.profiles.set(alice.id, { user: alice.id, accent: '#3a86ff', status: 'grinding ranked' });
  server.statuses.set(carol.id, 'away');
  server.addInvite(demo.id);
}

// --- start-up --------------------------------------------------------------------------------

async function startServer(opts = {}) {
  // With `room`, a room server runs in the same process and `ready` announces its address.
  let room = null;
  if (opts.room) {
    const { RoomServer } = require('./room/room_server');
    room = new RoomServer({ apiKey: opts.roomApiKey, apiSecret: opts.roomApiSecret });
    opts = { ...opts, livekitUrl: await room.listen(opts.roomPort || 0, opts.host || '127.0.0.1') };
  }
  const server = new OrvelServer(opts);
  if (opts.demo) seedDemo(server, opts.demoPassword || 'demo');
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
    else if (a === '--livekit-url') opts.livekitUrl = value();
    else if (a === '--room') opts.room = true;
    else if (a === '--room-port') opts.roomPort = Number(value());
    else if (a === '--room-api-key') opts.roomApiKey = value();
    else if (a === '--room-api-secret') opts.roomApiSecret = value();
    else if (a === '--help') {
      console.log('usage: orvel_server.js [--port N] [--host ADDR] [--demo] [--demo-password P] [--livekit-url URL]');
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
    if (opts.demo) console.log('demo users: demo, alice, bob, carol');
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
