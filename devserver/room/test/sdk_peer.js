#!/usr/bin/env node
// A room participant made with the official Node SDK, for interop tests against the stand-in
// server and our own client. It joins, subscribes to everything and reports what it gets; it
// publishes what the options or the commands on standard input ask for. Every report is one
// JSON line on standard output:
//   {"event":"joined"}                                   after the join
//   {"event":"published","kind":"video","sid":...}       for each track it published
//   {"event":"subscribed","kind":"audio","track":sid,"participant":identity,"mime":...}
//   {"event":"remote_published","track":sid,"participant":identity}  a track announced
//   {"event":"subscription_failed","track":sid,"participant":identity,"reason":...}
//   {"event":"video","track":sid,"frames":N,"width":W,"height":H}   every second, frames so far
//   {"event":"audio","track":sid,"rms":x,"quiet":q,"hz":f}          every second: the loudest and
//                                   the quietest 100 ms of it, and the loudest one's frequency
//   {"event":"error","message":...}
// Commands: `publish video [h264|vp8|av1] [simulcast]`, `publish audio`, `leave`.
// usage: sdk_peer.js <server url> <room> <identity> <api key> <api secret>
//          [--video[=h264|vp8|av1]] [--simulcast] [--audio] [--no-subscribe]
'use strict';

const readline = require('node:readline');
const rtc = require('@livekit/rtc-node');
const { mintRoomToken } = require('../room_tokens');

const WIDTH = 640;
const HEIGHT = 360;
const FPS = 30;
const RATE = 48000;
const TONE_HZ = 440;

const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);

// The SDK's media engine leaves loopback interfaces out of its candidates: in a test namespace
// it needs netns_run.sh --link.
const codecs = { h264: rtc.VideoCodec.H264, vp8: rtc.VideoCodec.VP8, av1: rtc.VideoCodec.AV1 };

// A picture with a bright bar moving across a shaded background, I420.
function testPicture(index) {
  const ySize = WIDTH * HEIGHT;
  const data = new Uint8Array(ySize * 3 / 2);
  for (let y = 0; y < HEIGHT; ++y) {
    const shade = 40 + ((y + index) % 64);
    const row = y * WIDTH;
    for (let x = 0; x < WIDTH; ++x) data[row + x] = ((x + index * 8) / 40 | 0) % 2 === 0 ? 200 : shade;
  }
  data.fill(128 + (index % 32), ySize, ySize + ySize / 4);
  data.fill(128 - (index % 32), ySize + ySize / 4);
  return new rtc.VideoFrame(data, WIDTH, HEIGHT, rtc.VideoBufferType.I420);
}

const timers = [];
let stopping = false;

function publishVideo(room, codecName = 'h264', simulcast = false) {
  const codec = codecs[codecName];
  if (codec === undefined) throw new Error(`unknown codec ${codecName}`);
  const source = new rtc.VideoSource(WIDTH, HEIGHT);
  const track = rtc.LocalVideoTrack.createVideoTrack('sdk-video', source);
  const options = new rtc.TrackPublishOptions({
    source: rtc.TrackSource.SOURCE_CAMERA,
    videoCodec: codec,
    simulcast,
    videoEncoding: { maxBitrate: 1_500_000n, maxFramerate: FPS },
  });
  return room.localParticipant.publishTrack(track, options).then((pub) => {
    const t0 = process.hrtime.bigint();
    let index = 0;
    // Pictures by the clock: a late timer catches up rather than slowing the stream down.
    timers.push(setInterval(() => {
      const due = Number((process.hrtime.bigint() - t0) / 1_000_000n) * FPS / 1000;
      while (index <= due && !stopping) {
        source.captureFrame(testPicture(index), BigInt(Math.round(index * 1e6 / FPS)));
        ++index;
      }
    }, 1000 / FPS / 2));
    say({ event: 'published', kind: 'video', sid: pub.sid, codec: codecName, simulcast });
  });
}

// A 440 Hz tone, 200 ms of it every second, in 10 ms frames.
async function publishAudio(room) {
  const source = new rtc.AudioSource(RATE, 1);
  const track = rtc.LocalAudioTrack.createAudioTrack('sdk-tone', source);
  const pub = await room.localParticipant.publishTrack(track, new rtc.TrackPublishOptions({
    source: rtc.TrackSource.SOURCE_MICROPHONE,
    dtx: false,
  }));
  say({ event: 'published', kind: 'audio', sid: pub.sid });
  const frameSamples = RATE / 100;
  (async () => {
    let n = 0;
    const t0 = Date.now();
    for (let frame = 0; !stopping; ++frame) {
      const f = rtc.AudioFrame.create(RATE, 1, frameSamples);
      const on = frame % 100 < 20;
      for (let i = 0; i < frameSamples; ++i, ++n)
        f.data[i] = on ? Math.round(8000 * Math.sin(2 * Math.PI * TONE_HZ * n / RATE)) : 0;
      await source.captureFrame(f);
      // The source queues; keep no more than about 50 ms ahead of the clock.
      const ahead = t0 + (frame + 1) * 10 - Date.now();
      if (ahead > 50) await new Promise((r) => setTimeout(r, ahead - 50));
    }
  })().catch((e) => say({ event: 'error', message: `audio: ${e.message}` }));
}

async function watchVideo(track) {
  const sid = track.sid;
  const seen = { frames: 0, width: 0, height: 0 };
  timers.push(setInterval(() => say({ event: 'video', track: sid, ...seen }), 1000));
  for await (const { frame } of new rtc.VideoStream(track)) {
    seen.frames += 1;
    seen.width = frame.width;
    seen.height = frame.height;
    if (stopping) break;
  }
}

async function watchAudio(track) {
  const sid = track.sid;
  const block = RATE / 10;
  let samples = [];
  const report = () => {
    const all = samples;
    samples = [];
    if (all.length < block) return;
    let loud = { rms: -1, at: 0 };
    let quiet = Infinity;
    for (let at = 0; at + block <= all.length; at += block) {
      let sum = 0;
      for (let i = at; i < at + block; ++i) sum += all[i] * all[i];
      const rms = Math.sqrt(sum / block);
      if (rms > loud.rms) loud = { rms, at };
      quiet = Math.min(quiet, rms);
    }
    // Frequency from the zero crossings of the loudest block.
    let crossings = 0;
    for (let i = loud.at + 1; i < loud.at + block; ++i) {
      if ((all[i - 1] < 0) !== (all[i] < 0)) ++crossings;
    }
    say({ event: 'audio', track: sid, rms: Math.round(loud.rms), quiet: Math.round(quiet), hz: Math.round(crossings / 2 / (block / RATE)) });
  };
  timers.push(setInterval(report, 1000));
  for await (const frame of new rtc.AudioStream(track, RATE, 1)) {
    for (const s of frame.data) samples.push(s);
    if (stopping) break;
  }
}

async function main() {
  const args = process.argv.slice(2);
  const positional = args.filter((a) => !a.startsWith('--'));
  const flags = args.filter((a) => a.startsWith('--'));
  const [url, roomName, identity, apiKey, apiSecret] = positional;
  const room = new rtc.Room();
  let closed = false;
  const leave = async (code = 0) => {
    if (closed) return;
    closed = true;
    stopping = true;
    for (const t of timers) clearInterval(t);
    try {
      await room.disconnect();
    } catch (e) {
      say({ event: 'error', message: `disconnect: ${e.message}` });
    }
    await rtc.dispose();
    process.exit(code);
  };
  process.on('SIGTERM', () => leave(0));
  process.on('SIGINT', () => leave(0));

  const subscribe = !flags.includes('--no-subscribe');
  room.on(rtc.RoomEvent.TrackSubscribed, (track, publication, participant) => {
    const kind = track.kind === rtc.TrackKind.KIND_VIDEO ? 'video' : 'audio';
    say({ event: 'subscribed', kind, track: track.sid, participant: participant.identity, mime: publication.mimeType, simulcast: publication.simulcasted });
    const watch = kind === 'video' ? watchVideo(track) : watchAudio(track);
    watch.catch((e) => say({ event: 'error', message: `${kind} stream: ${e.message}` }));
  });
  room.on(rtc.RoomEvent.TrackPublished, (publication, participant) => {
    say({ event: 'remote_published', track: publication.sid, participant: participant.identity, mime: publication.mimeType });
  });
  room.on(rtc.RoomEvent.TrackSubscriptionFailed, (trackSid, participant, reason) => {
    say({ event: 'subscription_failed', track: trackSid, participant: participant.identity, reason });
  });
  room.on(rtc.RoomEvent.Disconnected, (reason) => {
    say({ event: 'disconnected', reason });
    leave(0);
  });
  const token = mintRoomToken({ apiKey, apiSecret, room: roomName, identity });
  await room.connect(url, token, { autoSubscribe: subscribe, dynacast: false });
  say({ event: 'joined' });

  const video = flags.find((f) => f === '--video' || f.startsWith('--video='));
  if (video) await publishVideo(room, video.split('=')[1] || 'h264', flags.includes('--simulcast'));
  if (flags.includes('--audio')) await publishAudio(room);

  for await (const line of readline.createInterface({ input: process.stdin })) {
    const [cmd, what, ...rest] = line.trim().split(/\s+/);
    try {
      if (cmd === 'publish' && what === 'video') await publishVideo(room, rest[0] || 'h264', rest.includes('simulcast'));
      else if (cmd === 'publish' && what === 'audio') await publishAudio(room);
      else if (cmd === 'leave') break;
      else if (cmd) say({ event: 'error', message: `unknown command ${line.trim()}` });
    } catch (e) {
      say({ event: 'error', message: e.message });
    }
  }
  // Standard input closed, or leave.
  await leave(0);
}

main().catch(async (e) => {
  say({ event: 'error', message: e.message });
  try {
    await rtc.dispose();
  } finally {
    process.exit(1);
  }
});
