'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseWire, WireReal, isWireInt } = require('../wire_json');

test('the wire reader reads what JSON.parse reads, keeping reals apart', () => {
  const same = [
    '{}', '[]', '0', '-0', '12', '"x"', 'true', 'false', 'null', ' \t\n{ "a" : [ 1 , 2 ] }\r\n',
    '{"t":"msg_new","d":{"id":9007199254740991,"content":"é \\u00e9 \\ud83d\\ude00 \\"q\\" \\\\ \\/ \\b\\f\\n\\r\\t"}}',
    '{"a":1,"a":2}', '[[[[[]]]]]', '"\u{1F600}"',
  ];
  for (const text of same) assert.deepEqual(parseWire(text), JSON.parse(text), text);

  for (const [text, written] of [['1.0', '1.0'], ['1e0', '1e0'], ['-0.0', '-0.0'], ['2E+3', '2E+3'], ['1.5e-7', '1.5e-7']]) {
    const v = parseWire(text);
    assert.ok(v instanceof WireReal, text);
    assert.equal(v.text, written);
    assert.equal(isWireInt(v), false);
    assert.equal(JSON.stringify({ v }), JSON.stringify({ v: Number(text) }));
  }
  assert.equal(isWireInt(parseWire('3')), true);
  assert.equal(isWireInt(parseWire('9007199254740993')), false);

  const proto = parseWire('{"__proto__":{"admin":true}}');
  assert.equal(Object.getPrototypeOf(proto), Object.prototype);
  assert.deepEqual(Object.keys(proto), ['__proto__']);
  assert.equal({}.admin, undefined);
});

test('the wire reader refuses what JSON.parse refuses, and nesting deeper than any record', () => {
  const bad = ['', '{', '[1,]', '{"a":1,}', '01', '1.', '.5', '+1', '-', 'tru', '"a', '"\u0001"', '"\\x"', '"\\u12"', '{a:1}', "'a'", '1 2', 'NaN', '[1]x'];
  for (const text of bad) {
    assert.throws(() => JSON.parse(text), undefined, `JSON.parse takes ${text}`);
    assert.throws(() => parseWire(text), undefined, text);
  }
  assert.doesNotThrow(() => parseWire(`${'['.repeat(60)}${']'.repeat(60)}`));
  assert.throws(() => parseWire(`${'['.repeat(100000)}${']'.repeat(100000)}`), /too deep/);
});
