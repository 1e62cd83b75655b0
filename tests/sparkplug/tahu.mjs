// Eclipse Tahu's Sparkplug B codec for the tests, one JSON document in and out:
//   node tahu.mjs decode   stdin: ["BASE64", ...]   stdout: [{"tahu": ..., "raw": ...}, ...]
//   node tahu.mjs encode   stdin: [PAYLOAD, ...]    stdout: ["BASE64", ...]
// "tahu" is sparkplug-payload's own decoding (values by declared type); "raw" is the protobuf
// message as its generated code reads it, with "value" naming the field that is set, for data
// messages whose metrics carry an alias and no type. 64-bit numbers are given as numbers when
// they are exact, else as decimal texts.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');
const proto = require('sparkplug-payload/lib/sparkplugPayloadProto.js');
const Payload = proto.org.eclipse.tahu.protobuf.Payload;

function plain(value) {
  if (Long.isLong(value)) {
    const text = value.toString();
    return Number.isSafeInteger(Number(text)) ? Number(text) : text;
  }
  if (value instanceof Uint8Array) return Buffer.from(value).toString('base64');
  if (Array.isArray(value)) return value.map(plain);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  if (typeof value === 'number' && !Number.isFinite(value)) return String(value);
  return value;
}

const input = JSON.parse(readFileSync(0, 'utf8'));
let output;
if (process.argv[2] === 'decode') {
  output = input.map((text) => {
    const bytes = Buffer.from(text, 'base64');
    try {
      const raw = Payload.toObject(Payload.decode(bytes), { oneofs: true });
      return { tahu: plain(sparkplug.decodePayload(bytes)), raw: plain(raw) };
    } catch (error) {
      return { error: String(error) };
    }
  });
} else if (process.argv[2] === 'encode') {
  output = input.map((payload) => {
    for (const metric of payload.metrics ?? []) {
      if (typeof metric.value === 'string' && /^(Int64|UInt64|UInt32|DateTime)$/.test(metric.type))
        metric.value = Long.fromString(metric.value, metric.type !== 'Int64');
    }
    return Buffer.from(sparkplug.encodePayload(payload)).toString('base64');
  });
} else {
  console.error('usage: node tahu.mjs decode|encode < JSON');
  process.exit(2);
}
process.stdout.write(JSON.stringify(output));
