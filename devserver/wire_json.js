// JSON as the wire reads it. JSON.parse turns 1.0 and 1e0 into 1, which would let a client that
// writes integers wrongly pass; this reader keeps a number written with a fraction or an exponent
// as a `WireReal`, which no integer check accepts. Everything else reads as JSON.parse reads it.
'use strict';

const MAX_DEPTH = 64;

class WireReal {
  constructor(text) {
    this.text = text;
  }
  toJSON() {
    return Number(this.text);
  }
}

class WireSyntaxError extends Error {}

const WS = /[ \t\n\r]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
const STRING_STOP = /["\\\u0000-\u001f]/g;
const ESCAPES = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };

function parseWire(text) {
  let i = 0;
  const fail = (what) => {
    throw new WireSyntaxError(`${what} at ${i}`);
  };
  const skip = () => {
    WS.lastIndex = i;
    WS.exec(text);
    i = WS.lastIndex;
  };

  function string() {
    i++; // the opening quote
    let out = '';
    for (;;) {
      STRING_STOP.lastIndex = i;
      const m = STRING_STOP.exec(text);
      if (!m) fail('unterminated text');
      out += text.slice(i, m.index);
      i = m.index;
      const c = text[i];
      if (c === '"') {
        i++;
        return out;
      }
      if (c !== '\\') fail('control character in text');
      const e = text[i + 1];
      if (e === 'u') {
        const hex = text.slice(i + 2, i + 6);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad \\u escape');
        out += String.fromCharCode(parseInt(hex, 16));
        i += 6;
      } else if (e in ESCAPES) {
        out += ESCAPES[e];
        i += 2;
      } else {
        fail('bad escape');
      }
    }
  }

  function value(depth) {
    if (depth > MAX_DEPTH) fail('too deep');
    skip();
    const c = text[i];
    if (c === '{') {
      i++;
      const obj = {};
      skip();
      if (text[i] === '}') {
        i++;
        return obj;
      }
      for (;;) {
        skip();
        if (text[i] !== '"') fail('expected a key');
        const key = string();
        skip();
        if (text[i] !== ':') fail('expected ":"');
        i++;
        const v = value(depth + 1);
        // A key "__proto__" is an own key, as JSON.parse makes it.
        Object.defineProperty(obj, key, { value: v, enumerable: true, writable: true, configurable: true });
        skip();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          return obj;
        }
        fail('expected "," or "}"');
      }
    }
    if (c === '[') {
      i++;
      const arr = [];
      skip();
      if (text[i] === ']') {
        i++;
        return arr;
      }
      for (;;) {
        arr.push(value(depth + 1));
        skip();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === ']') {
          i++;
          return arr;
        }
        fail('expected "," or "]"');
      }
    }
    if (c === '"') return string();
    if (text.startsWith('true', i)) return (i += 4), true;
    if (text.startsWith('false', i)) return (i += 5), false;
    if (text.startsWith('null', i)) return (i += 4), null;
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(text);
    if (!m) fail('unexpected character');
    i = NUMBER.lastIndex;
    if (m[1] !== undefined || m[2] !== undefined) return new WireReal(m[0]);
    return Number(m[0]);
  }

  const v = value(0);
  skip();
  if (i !== text.length) fail('text after the value');
  return v;
}

// An integer as the wire has it: written without fraction or exponent. Integers beyond 2^53 are
// wire integers too, but no id or figure of this server comes near them, so they are refused.
const isWireInt = (v) => typeof v === 'number' && Number.isSafeInteger(v);

module.exports = { parseWire, WireReal, WireSyntaxError, isWireInt, MAX_DEPTH };
