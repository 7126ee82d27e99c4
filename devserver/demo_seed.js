// The demo server: a small group of friends with a few days of chat, for local runs, screenshots
// and the app's tests. Tests rely on its first part staying as it is: users demo (the admin),
// alice, bob and carol with ids 1 to 4; channels general, games, Lounge and Squad with ids 1 to 4,
// general holding one page of history with one pin, games a reaction on its second message; the
// demo user holding one invite; no feedback; every seeded profile with a status line. Whatever
// is added comes after those.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const images = require('./images');

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;

const ARCHIVE_LINES = [
  'who is around for a quick match?',
  'the new season starts on Friday',
  'anyone tried the hard mode yet?',
  'my strategy: stay in the back and heal',
  'lag was terrible last night, was it just me?',
  'good games everyone',
  'that last round was close',
  'I keep forgetting to equip the shield',
  'tournament sign-ups close tomorrow',
  'can someone explain the crafting tree?',
  'found a shortcut behind the waterfall',
  'heading out, see you later',
];

// The demo's pictures. Making them takes a few hundred milliseconds, which every test that starts
// the server would pay; so they are kept in the temporary folder under a name that changes with
// the code that makes them.
const PICTURES = {
  landscape: () => images.landscapeJpeg(),
  chart: () => images.chartPng(),
  alice: () => images.avatarPng('#5EB8F5', 96),
  carol: () => images.avatarPng('#A78BFA', 96),
  mira: () => images.avatarPng('#F472B6', 96),
};

function demoPictures() {
  const maker = fs.readFileSync(path.join(__dirname, 'images.js')) + fs.readFileSync(__filename);
  const key = crypto.createHash('sha256').update(maker).digest('hex').slice(0, 16);
  const cache = path.join(os.tmpdir(), `orvel-demo-pictures-${key}.json`);
  try {
    // Only a file of our own: the temporary folder is shared.
    if (fs.statSync(cache).uid !== process.getuid()) throw new Error('not ours');
    const kept = JSON.parse(fs.readFileSync(cache, 'utf8'));
    return Object.fromEntries(Object.keys(PICTURES).map((k) => [k, Buffer.from(kept[k], 'base64')]));
  } catch {
    // not there yet, or unreadable: make them
  }
  const made = Object.fromEntries(Object.entries(PICTURES).map(([k, make]) => [k, make()]));
  try {
    const tmp = `${cache}.${process.pid}`;
    fs.writeFileSync(tmp, JSON.stringify(Object.fromEntries(Object.entries(made).map(([k, b]) => [k, b.toString('base64')]))));
    fs.renameSync(tmp, cache);
  } catch {
    // a read-only temporary folder only costs the time
  }
  return made;
}

function seedDemo(server, demoPassword) {
  const now = server.now();
  const user = (name) => server.addUser(name, demoPassword);
  const demo = user('demo');
  const alice = user('alice');
  const bob = user('bob');
  const carol = user('carol');
  const mira = user('mira');
  const theo = user('theo');
  const juno = user('juno');

  const general = server.addChannel('general', 'text');
  const games = server.addChannel('games', 'text');
  server.addChannel('Lounge', 'voice');
  server.addChannel('Squad', 'voice');
  const archive = server.addChannel('archive', 'text');
  const shots = server.addChannel('screenshots', 'text');
  const raid = server.addChannel('Raid night', 'voice');

  const file = (name, mime, bytes) => server.addFile(name, mime, bytes);
  const pictures = demoPictures();
  const landscape = file('dusk.jpg', 'image/jpeg', pictures.landscape);
  const chart = file('scores.png', 'image/png', pictures.chart);

  let t = now - 26 * HOUR;
  const say = (author, channel, content, extra = {}, gap = 7 * MINUTE) => {
    t += gap;
    const m = server.postMessage(author.id, channel.id, content, extra);
    m.created_at = t;
    return m;
  };
  const reply = (m) => ({ reply: { id: m.id, author: m.author, excerpt: m.content.slice(0, 100) } });

  // general: yesterday evening and today, every kind of message text.
  const hi = say(alice, general, 'hey all, anyone up for a round tonight?');
  say(bob, general, 'sure, after dinner', reply(hi));
  const rules = say(carol, general, 'reminder: voice chat in Lounge, streams in Squad');
  rules.pin = { by: 'carol', at: t };
  say(demo, general, 'count me in');
  t = now - 2 * HOUR;
  say(mira, general, 'patch notes are up: https://example.com/patch-notes/1.4 the new map looks great');
  const replay = say(theo, general, '@demo did you keep the replay from yesterday?');
  say(demo, general, 'yes! the view from the ridge', { ...reply(replay), attachments: [landscape] });
  say(juno, general, 'no spoilers please, but ||the boss has a second phase||');
  say(bob, general, 'what fixed my stutter: set `fps_max` to 144, then\n```\nfps_max 144\nvsync off\n```');
  say(alice, general, 'scores from last night', { attachments: [chart] });
  say(carol, general, '@everyone raid starts at 21:00 in Raid night, bring potions');

  // games: the reaction stays on its second message.
  t = now - 3 * HOUR;
  say(alice, games, 'patch notes are out, the new map looks great');
  const lol = say(bob, games, 'ranked queue is busy today');
  lol.reactions = [{ emoji: '👍', users: [alice.id, carol.id] }];
  say(mira, games, 'duo queue later?');

  // archive: 300 messages over two weeks, for paging; a few pins and reactions.
  const people = [alice, bob, carol, mira, theo, juno, demo];
  t = now - 15 * 24 * HOUR;
  for (let n = 1; n <= 300; n++) {
    const author = people[(n * 5) % people.length];
    const m = say(author, archive, `#${n} ${ARCHIVE_LINES[n % ARCHIVE_LINES.length]}`, {}, 67 * MINUTE);
    if (n % 97 === 0) m.pin = { by: 'carol', at: m.created_at + MINUTE };
    if (n % 23 === 0) m.reactions = [{ emoji: n % 2 ? '🎉' : '😂', users: [alice.id, mira.id] }];
  }

  // screenshots: pictures only.
  t = now - 5 * HOUR;
  say(mira, shots, 'sunset on the new map', { attachments: [landscape] });
  say(alice, shots, '', { attachments: [chart] });
  say(juno, shots, 'both of them, side by side', { attachments: [landscape, chart] });

  // Who they are: accents from the app's palette, pictures, statuses and games.
  const profile = (u, p) => server.profiles.set(u.id, { user: u.id, ...p });
  const avatar = (u) => file(`${u.username}.png`, 'image/png', pictures[u.username]).id;
  profile(alice, { accent: '#5eb8f5', avatar: avatar(alice), status: 'grinding ranked' });
  profile(bob, { accent: '#fb923c', status: 'back at eight' });
  profile(carol, { accent: '#a78bfa', avatar: avatar(carol), status: 'brb, dinner' });
  profile(mira, { accent: '#f472b6', avatar: avatar(mira), status: 'streaming later' });
  profile(theo, { accent: '#34d399', status: 'on holiday until Monday' });
  server.statuses.set(carol.id, 'away');
  server.statuses.set(mira.id, 'dnd');
  server.activities.set(alice.id, 'Starfall Tactics');
  server.activities.set(mira.id, 'Lantern Keep');

  // alice, carol, mira and juno are online (bob and theo are not); mira and juno sit in a call.
  for (const u of [alice, carol, mira, juno]) server.virtualSocket(u);
  const act = (u, frame) => server.handleText(server.virtualSocket(u), JSON.stringify(frame));
  act(mira, { t: 'voice_join', d: { channel_id: raid.id, admin_frames: true, livekit: true } });
  act(juno, { t: 'voice_join', d: { channel_id: raid.id, admin_frames: true, livekit: true } });
  act(juno, { t: 'voice_state', d: { muted: true, deafened: false } });
  for (const u of [alice, carol, mira, juno]) server.virtualSocket(u).received.length = 0;

  server.addInvite(demo.id);
  return { general, games, archive, shots, raid };
}

// New messages for a demo user who just connected, so the sidebar has unread counts and mentions.
function demoActivity(server) {
  const named = (name) => [...server.users.values()].find((u) => u.username === name);
  const channel = (name) => [...server.channels.values()].find((c) => c.name === name);
  const post = (author, ch, content) => {
    const m = server.postMessage(named(author).id, channel(ch).id, content);
    server.broadcast({ t: 'msg_new', d: m });
  };
  post('bob', 'games', 'who wants to try the new map?');
  post('mira', 'games', 'me! give me ten minutes');
  post('alice', 'archive', '@demo can you pin the tournament rules?');
  post('juno', 'screenshots', 'more pictures coming tonight');
}

module.exports = { seedDemo, demoActivity };
