#!/usr/bin/env node
// Writes the .proto of the room signalling messages from the message metadata of the pinned
// protocol package, so field numbers and types always match what the servers speak.
// usage: gen_room_proto.cjs <node_modules folder> <output .proto>
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
  console.error('usage: gen_room_proto.cjs <node_modules folder> <output .proto>');
  process.exit(2);
}
const lk = require(path.join(path.resolve(modules), '@livekit/protocol'));

// The messages our client reads and writes; everything they reach comes along.
const ROOTS = ['SignalRequest', 'SignalResponse', 'WrappedJoinRequest', 'JoinRequest'];
const PACKAGE = 'livekit';

const SCALARS = {
  1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32', 8: 'bool',
  9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64', 17: 'sint32', 18: 'sint64',
};
const WELL_KNOWN = {
  'google.protobuf.Timestamp': 'google/protobuf/timestamp.proto',
  'google.protobuf.Duration': 'google/protobuf/duration.proto',
  'google.protobuf.Empty': 'google/protobuf/empty.proto',
  'google.protobuf.Struct': 'google/protobuf/struct.proto',
  'google.protobuf.Value': 'google/protobuf/struct.proto',
  'google.protobuf.ListValue': 'google/protobuf/struct.proto',
};

// Every exported message and enum type, by full name.
const byName = new Map();
for (const value of Object.values(lk)) {
  if (value && typeof value === 'function' && value.typeName && value.fields) byName.set(value.typeName, { kind: 'message', type: value });
}

const messages = new Map(); // full name -> message type
const enums = new Map(); // full name -> enum type
const imports = new Set();

function need(typeName) {
  if (messages.has(typeName) || enums.has(typeName)) return;
  if (WELL_KNOWN[typeName]) {
    imports.add(WELL_KNOWN[typeName]);
    return;
  }
  const known = byName.get(typeName);
  if (!known) throw new Error(`message ${typeName} is not exported by the package`);
  const type = known.type;
  if (type.runtime && type.runtime.syntax !== 'proto3') throw new Error(`${typeName} is not proto3`);
  messages.set(typeName, type);
  needParent(typeName);
  for (const f of type.fields.list()) {
    if (f.kind === 'message') need(f.T.typeName);
    else if (f.kind === 'enum') needEnum(f.T);
    else if (f.kind === 'map') {
      if (f.V.kind === 'message') need(f.V.T.typeName);
      else if (f.V.kind === 'enum') needEnum(f.V.T);
    }
  }
}

function needEnum(type) {
  if (enums.has(type.typeName)) return;
  enums.set(type.typeName, type);
  needParent(type.typeName);
}

// A nested type needs its parent message declared around it.
function needParent(typeName) {
  const parent = typeName.slice(0, typeName.lastIndexOf('.'));
  if (parent !== PACKAGE) need(parent);
}

for (const root of ROOTS) need(lk[root].typeName);

function fieldType(kind, T) {
  if (kind === 'scalar') return SCALARS[T];
  return `.${T.typeName}`;
}

function fieldLine(f) {
  if (f.kind === 'map') {
    return `map<${SCALARS[f.K]}, ${fieldType(f.V.kind, f.V.T)}> ${f.name} = ${f.no};`;
  }
  let label = '';
  if (f.repeated) label = 'repeated ';
  else if (f.opt) label = 'optional ';
  const options = f.repeated && f.kind !== 'message' && f.kind !== 'scalar' ? '' : '';
  const unpacked = f.repeated && f.packed === false && !['string', 'bytes'].includes(SCALARS[f.T]) && f.kind !== 'message';
  return `${label}${fieldType(f.kind, f.T)} ${f.name} = ${f.no}${unpacked ? ' [packed = false]' : options};`;
}

function enumText(type, indent) {
  const lines = [`${indent}enum ${type.typeName.split('.').pop()} {`];
  for (const v of type.values) lines.push(`${indent}  ${v.name} = ${v.no};`);
  lines.push(`${indent}}`);
  return lines;
}

function messageText(typeName, indent) {
  const type = messages.get(typeName);
  const lines = [`${indent}message ${typeName.split('.').pop()} {`];
  const inner = indent + '  ';
  const doneOneofs = new Set();
  for (const f of type.fields.list()) {
    if (f.oneof && !f.opt) {
      if (doneOneofs.has(f.oneof.name)) continue;
      doneOneofs.add(f.oneof.name);
      lines.push(`${inner}oneof ${f.oneof.name} {`);
      for (const g of f.oneof.fields) lines.push(`${inner}  ${fieldLine(g)}`);
      lines.push(`${inner}}`);
    } else {
      lines.push(`${inner}${fieldLine(f)}`);
    }
  }
  for (const child of childrenOf(typeName)) lines.push(...child(inner));
  lines.push(`${indent}}`);
  return lines;
}

function childrenOf(parent) {
  const direct = (name) => name.slice(0, name.lastIndexOf('.')) === parent;
  const kids = [];
  for (const name of [...enums.keys()].filter(direct).sort()) kids.push((indent) => enumText(enums.get(name), indent));
  for (const name of [...messages.keys()].filter(direct).sort()) kids.push((indent) => messageText(name, indent));
  return kids;
}

const text = [
  '// Generated at build time from the pinned room protocol package. Do not edit.',
  'syntax = "proto3";',
  '',
  `package ${PACKAGE};`,
  '',
  ...[...imports].sort().map((i) => `import "${i}";`),
  ...(imports.size ? [''] : []),
  ...childrenOf(PACKAGE).flatMap((k) => [...k(''), '']),
].join('\n');

fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
// Leave an unchanged file alone so the build does not redo protoc for nothing.
if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) fs.writeFileSync(out, text);
