#!/usr/bin/env node
// A scripted room participant for other programs' tests: joins, then follows one command per
// line on standard input and prints "ok <command>" (or "error <text>") for each.
//   publish <name> <audio|video> <source>   add a track
//   mute <name> | unmute <name>            mute state of a published track
//   leave                                   leave and exit
// usage: peer.js <server url> <room> <identity> <api key> <api secret>
'use strict';

const readline = require('node:readline');
const lk = require('@livekit/protocol');
const { mintRoomToken } = require('../room_tokens');
const { SignalClient, joinUrl } = require('./signal_client');

async function main() {
  const [url, room, identity, apiKey, apiSecret] = process.argv.slice(2);
  const client = new SignalClient(joinUrl(url, mintRoomToken({ apiKey, apiSecret, room, identity })));
  await client.opened;
  await client.next('join');
  console.log('ok join');
  const tracks = new Map();
  client.closed.then(() => process.exit(0));
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [cmd, name, kind, source] = line.trim().split(/\s+/);
    try {
      if (cmd === 'publish') {
        client.send('addTrack', new lk.AddTrackRequest({
          cid: name, name, type: kind === 'audio' ? lk.TrackType.AUDIO : lk.TrackType.VIDEO,
          source: lk.TrackSource[source.toUpperCase()], width: 1280, height: 720,
        }));
        tracks.set(name, (await client.next('trackPublished', (p) => p.cid === name)).track.sid);
        console.log(`ok publish ${tracks.get(name)}`);
      } else if (cmd === 'mute' || cmd === 'unmute') {
        client.send('mute', new lk.MuteTrackRequest({ sid: tracks.get(name), muted: cmd === 'mute' }));
        console.log(`ok ${cmd}`);
      } else if (cmd === 'leave') {
        client.send('leave', new lk.LeaveRequest({ reason: lk.DisconnectReason.CLIENT_INITIATED }));
        console.log('ok leave');
        await client.closed;
        process.exit(0);
      } else {
        console.log(`error unknown command ${cmd}`);
      }
    } catch (e) {
      console.log(`error ${e.message}`);
    }
  }
  client.close();
}

main().catch((e) => {
  console.log(`error ${e.message}`);
  process.exit(1);
});
