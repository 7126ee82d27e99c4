'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const jpeg = require('jpeg-js');
const images = require('../images');

test('pictures made for the demo decode to what was drawn', () => {
  const png = images.png(3, 2, (x, y) => [x * 100, y * 200, 7, x === 2 ? 0 : 255]);
  // One filter byte, then RGBA, per row.
  const idat = png.subarray(33 + 8, png.length - 12 - 4);
  assert.deepEqual([...zlib.inflateSync(idat)], [0, 0, 0, 7, 255, 100, 0, 7, 255, 200, 0, 7, 0, 0, 0, 200, 7, 255, 100, 200, 7, 255, 200, 200, 7, 0]);
  const photo = jpeg.decode(images.landscapeJpeg(64, 36));
  assert.deepEqual([photo.width, photo.height], [64, 36]);
  const avatar = images.avatarPng('#F472B6', 32);
  assert.deepEqual(images.imageSize(avatar), [32, 32]);
});

test('the size of an uploaded picture comes from its header', () => {
  const gif = Buffer.from('474946383961', 'hex');
  const le16 = (n) => [n & 0xff, n >> 8];
  const webp = (kind, body) => {
    const b = Buffer.alloc(30 + body.length);
    b.write('RIFF', 0);
    b.write('WEBP', 8);
    b.write(kind, 12);
    Buffer.from(body).copy(b, 20);
    return b;
  };
  const cases = [
    ['png', images.png(5, 9, () => [0, 0, 0]), [5, 9]],
    ['jpeg', images.jpg(17, 11, () => [1, 2, 3]), [17, 11]],
    ['gif', Buffer.concat([gif, Buffer.from([...le16(300), ...le16(20), 0, 0, 0])]), [300, 20]],
    ['webp lossy', webp('VP8 ', [0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(640), ...le16(480)]), [640, 480]],
    ['webp lossless', webp('VP8L', [0x2f, 0x0f, 0xc0, 0x00, 0x00]), [16, 4]],
    ['webp extended', webp('VP8X', [0, 0, 0, 0, 0x3f, 0x01, 0x00, 0xef, 0x00, 0x00]), [320, 240]],
    ['named png, not one', Buffer.from('not a picture at all, only text'), [0, 0]],
    ['cut jpeg', images.jpg(8, 8, () => [0, 0, 0]).subarray(0, 20), [0, 0]],
    ['empty', Buffer.alloc(0), [0, 0]],
  ];
  for (const [what, bytes, size] of cases) assert.deepEqual(images.imageSize(bytes), size, what);
});
