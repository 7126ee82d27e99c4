// Pictures for the demo seed, made at start-up (so no binary sits in the repository), and the
// size of an uploaded picture read from its header.
'use strict';

const zlib = require('node:zlib');
const jpeg = require('jpeg-js');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// `pixel(x, y)` gives [r, g, b, a] in 0..255.
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0, o = row + 1; x < width; x++, o += 4) {
      const p = pixel(x, y);
      raw[o] = p[0];
      raw[o + 1] = p[1];
      raw[o + 2] = p[2];
      raw[o + 3] = p.length > 3 ? p[3] : 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, no interlace
  return Buffer.concat([
    Buffer.from('89504e470d0a1a0a', 'hex'),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function jpg(width, height, pixel, quality = 85) {
  const data = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0, o = y * width * 4; x < width; x++, o += 4) {
      const p = pixel(x, y);
      data[o] = p[0];
      data[o + 1] = p[1];
      data[o + 2] = p[2];
      data[o + 3] = 255;
    }
  }
  return jpeg.encode({ data, width, height }, quality).data;
}

const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
const mix = (a, b, t) => [clamp(a[0] + (b[0] - a[0]) * t), clamp(a[1] + (b[1] - a[1]) * t), clamp(a[2] + (b[2] - a[2]) * t)];
const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));

// A round picture: the accent colour lit from the upper left, with a lighter ring.
function avatarPng(accent, size = 128) {
  const base = hex(accent);
  const c = (size - 1) / 2;
  return png(size, size, (x, y) => {
    const d = Math.hypot(x - c, y - c) / c;
    const light = Math.max(0, 1 - Math.hypot(x - size * 0.3, y - size * 0.3) / size);
    const col = d > 0.82 && d < 0.92 ? mix(base, [255, 255, 255], 0.55) : mix(base, [255, 255, 255], light * 0.5);
    const alpha = d > 1 ? 0 : d > 0.97 ? clamp((1 - d) / 0.03 * 255) : 255;
    return [...col, alpha];
  });
}

// A dusk landscape: sky, sun and two ridges, the kind of picture friends share.
function landscapeJpeg(width = 640, height = 360) {
  const sky = [[34, 40, 92], [236, 120, 84]];
  const ridge = (x, f, a, b) => height * (a + b * Math.sin(x / width * Math.PI * f) * Math.cos(x / width * 3.1 * f));
  const far = Array.from({ length: width }, (_, x) => ridge(x, 2.3, 0.62, 0.08));
  const near = Array.from({ length: width }, (_, x) => ridge(x + 170, 1.4, 0.78, 0.09));
  const sunX = width * 0.68;
  const sunY = height * 0.52;
  const sunR = height * 0.09;
  return jpg(width, height, (x, y) => {
    if (y > near[x]) return mix([28, 44, 38], [10, 16, 14], (y - near[x]) / height);
    if (y > far[x]) return mix([70, 62, 102], [44, 40, 70], ((y - far[x]) / height) * 3);
    const sun = Math.hypot(x - sunX, y - sunY) / sunR;
    if (sun < 1) return [255, 214, 140];
    const glow = Math.max(0, 1 - sun / 5);
    return mix(mix(sky[0], sky[1], y / far[x]), [255, 190, 120], glow * 0.6);
  });
}

// A small chart, as a screenshot of a game's score screen might look.
function chartPng(width = 320, height = 200) {
  const bars = [0.35, 0.6, 0.48, 0.82, 0.7, 0.93];
  const colors = ['#34D399', '#5EB8F5', '#A78BFA', '#F472B6', '#FB923C', '#2DD4BF'].map(hex);
  const barW = width / bars.length;
  return png(width, height, (x, y) => {
    if (y % 40 === 0) return [52, 56, 66, 255];
    const i = Math.floor(x / barW);
    const inBar = x % barW > barW * 0.18 && x % barW < barW * 0.82;
    if (inBar && y > height * (1 - bars[i])) return [...colors[i], 255];
    return [30, 32, 40, 255];
  });
}

// Width and height from a picture's header, [0, 0] when the bytes are none of the four kinds.
function imageSize(b) {
  if (b.length >= 24 && b.subarray(0, 8).toString('hex') === '89504e470d0a1a0a' && b.toString('ascii', 12, 16) === 'IHDR') {
    return [b.readUInt32BE(16), b.readUInt32BE(20)];
  }
  if (b.length >= 10 && /^GIF8[79]a$/.test(b.toString('ascii', 0, 6))) return [b.readUInt16LE(6), b.readUInt16LE(8)];
  if (b.length >= 30 && b.toString('ascii', 0, 4) === 'RIFF' && b.toString('ascii', 8, 12) === 'WEBP') {
    const kind = b.toString('ascii', 12, 16);
    if (kind === 'VP8 ') return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
    if (kind === 'VP8L') {
      const bits = b.readUInt32LE(21);
      return [(bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1];
    }
    if (kind === 'VP8X') return [b.readUIntLE(24, 3) + 1, b.readUIntLE(27, 3) + 1];
    return [0, 0];
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    let i = 2;
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return [0, 0];
      const marker = b[i + 1];
      if (marker === 0xff) {
        i++;
        continue;
      }
      const len = b.readUInt16BE(i + 2);
      // Start-of-frame markers (C0..CF but DHT C4, JPG C8 and DAC CC) carry the size.
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
        return [b.readUInt16BE(i + 7), b.readUInt16BE(i + 5)];
      }
      i += 2 + len;
    }
  }
  return [0, 0];
}

module.exports = { png, jpg, avatarPng, landscapeJpeg, chartPng, imageSize };
