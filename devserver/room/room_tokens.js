// Access tokens for the room server, minted synchronously so the stand-in Orvel server can hand
// one out in the same turn as the request that asked for it. The claims are those the token
// library writes (and the room server checks with it): issuer = API key, subject = identity, a
// video grant for one room.
'use strict';

const crypto = require('node:crypto');

const b64url = (value) => Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');

function mintRoomToken({ apiKey, apiSecret, room, identity, name = '', ttlSeconds = 6 * 3600, now = Date.now() }) {
  if (!apiKey || !apiSecret) throw new Error('room tokens need an API key and secret');
  const iat = Math.floor(now / 1000);
  const claims = {
    iss: apiKey,
    sub: String(identity),
    nbf: iat,
    iat,
    exp: iat + ttlSeconds,
    jti: String(identity),
    video: { room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true },
  };
  if (name) claims.name = name;
  const signing = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}`;
  const signature = crypto.createHmac('sha256', apiSecret).update(signing).digest('base64url');
  return `${signing}.${signature}`;
}

module.exports = { mintRoomToken };
