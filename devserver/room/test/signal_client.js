// A small signalling client for the room server's own tests: joins over /rtc/v1 or /rtc, keeps
// every response, and lets a test wait for the next one of a kind.
'use strict';

const zlib = require('node:zlib');
const WebSocket = require('ws');
const lk = require('@livekit/protocol');
const { AccessToken } = require('livekit-server-sdk');

async function token(room, identity, { key = 'devkey', secret = 'secret', ttl = '10m', grants = {} } = {}) {
  const at = new AccessToken(key, secret, { identity, ttl });
  at.addGrant({ roomJoin: true, room, ...grants });
  return at.toJwt();
}

function joinUrl(base, jwt, { legacy = false, autoSubscribe = true, offer = null, addTracks = [], resume = null } = {}) {
  if (legacy) return `${base}/rtc?access_token=${jwt}&auto_subscribe=${autoSubscribe ? 1 : 0}&protocol=16${resume ? `&reconnect=1&sid=${resume}` : ''}`;
  const join = new lk.JoinRequest({
    reconnect: !!resume,
    participantSid: resume || '',
    clientInfo: new lk.ClientInfo({ sdk: lk.ClientInfo_SDK.JS, protocol: 16 }),
    connectionSettings: new lk.ConnectionSettings({ autoSubscribe }),
    addTrackRequests: addTracks,
    publisherOffer: offer ? new lk.SessionDescription({ type: 'offer', sdp: offer }) : undefined,
  });
  const wrapped = new lk.WrappedJoinRequest({
    compression: lk.WrappedJoinRequest_Compression.GZIP,
    joinRequest: zlib.gzipSync(join.toBinary()),
  });
  const b64 = Buffer.from(wrapped.toBinary()).toString('base64url');
  return `${base}/rtc/v1?access_token=${jwt}&join_request=${b64}`;
}

class SignalClient {
  constructor(url) {
    this.responses = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      this.ws = new WebSocket(url);
      this.ws.on('close', (code) => resolve(code));
    });
    this.opened = new Promise((resolve, reject) => {
      this.ws.on('open', resolve);
      this.ws.on('unexpected-response', (req, res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => reject(Object.assign(new Error(`HTTP ${res.statusCode}: ${body}`), { status: res.statusCode })));
      });
      this.ws.on('error', reject);
    });
    this.ws.on('message', (data) => {
      const r = lk.SignalResponse.fromBinary(new Uint8Array(data));
      this.responses.push(r.message);
      this.waiters = this.waiters.filter((w) => !w(r.message));
    });
  }

  send(kase, value) {
    this.ws.send(new lk.SignalRequest({ message: { case: kase, value } }).toBinary());
  }

  // Resolves with the first kept or later response of that kind that matches, and removes it.
  next(kase, match = () => true, ms = 5000) {
    const i = this.responses.findIndex((m) => m.case === kase && match(m.value));
    if (i >= 0) return Promise.resolve(this.responses.splice(i, 1)[0].value);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${kase} within ${ms} ms`)), ms);
      timer.unref(); // a waiter alone keeps no test process alive
      this.waiters.push((m) => {
        if (m.case !== kase || !match(m.value)) return false;
        clearTimeout(timer);
        this.responses.splice(this.responses.indexOf(m), 1);
        resolve(m.value);
        return true;
      });
    });
  }

  close() {
    this.ws.terminate();
  }
}

async function connect(base, room, identity, opts = {}) {
  const c = new SignalClient(joinUrl(base, await token(room, identity, opts), opts));
  await c.opened;
  c.join = await c.next('join');
  return c;
}

module.exports = { token, joinUrl, SignalClient, connect };
