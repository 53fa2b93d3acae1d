// The video records the loopback socket carries, the receiver report sent back, and
// the decoder codec texts read from the stream's own parameter sets.

export const headerSize = 16;
export const maxSide = 7680;
export const maxPixels = 8_294_400;
export const maxRecord = headerSize + 7680 * 4320 * 4;

export const Codec = { raw: 0, vp8: 1, h264: 2, hevc: 3, jpeg: 4, png: 5 } as const;

export interface RecordHeader {
  sequence: number;
  width: number;
  height: number;
  codec: number;
  key: boolean;
  data: Uint8Array;
}

// A failed check ends the picture; the message is the text the viewer shows.
export class VideoFailure extends Error {}

const tag = (b: Uint8Array, at: number, text: string) =>
  b.length >= at + 4 && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

// Checks one record against the last accepted sequence (0 = none yet).
export function readRecord(bytes: Uint8Array, lastSequence: number): RecordHeader {
  if (bytes.length < headerSize + 1 || bytes.length > maxRecord) throw new VideoFailure("Invalid video record");
  if (!tag(bytes, 0, "CVF2")) throw new VideoFailure("Invalid video version");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const sequence = view.getUint32(4);
  const width = view.getUint16(8);
  const height = view.getUint16(10);
  const codec = view.getUint8(12);
  const key = view.getUint8(13);
  const reserved = view.getUint16(14);
  if (
    sequence <= lastSequence ||
    width === 0 ||
    height === 0 ||
    width > maxSide ||
    height > maxSide ||
    width * height > maxPixels ||
    key > 1 ||
    reserved !== 0
  ) {
    throw new VideoFailure("Invalid video dimensions or sequence");
  }
  return { sequence, width, height, codec, key: key === 1, data: bytes.subarray(headerSize) };
}

// True when a record after `last` skipped at least one sequence number.
export function isGap(last: number, sequence: number): boolean {
  return last !== 0 && sequence !== last + 1;
}

export function buildRecord(sequence: number, width: number, height: number, codec: number, key: boolean, data: Uint8Array) {
  const out = new Uint8Array(headerSize + data.length);
  out.set([0x43, 0x56, 0x46, 0x32]);
  const view = new DataView(out.buffer);
  view.setUint32(4, sequence);
  view.setUint16(8, width);
  view.setUint16(10, height);
  view.setUint8(12, codec);
  view.setUint8(13, key ? 1 : 0);
  out.set(data, headerSize);
  return out;
}

export const maxPending = 128;
export const maxDelay = 2000;

export function receiverReport(pending: number, delayMS: number): Uint8Array {
  const out = new Uint8Array(12);
  out.set([0x43, 0x56, 0x52, 0x34]);
  const view = new DataView(out.buffer);
  view.setUint32(4, Math.max(0, Math.min(maxPending, Math.floor(pending))));
  view.setUint32(8, Math.min(maxDelay, Math.max(0, Math.round(delayMS))));
  return out;
}

// Yields the offset of the byte after each 00 00 01 start code.
function* nalStarts(data: Uint8Array): Generator<number> {
  for (let i = 0; i + 3 < data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) yield i + 3;
  }
}

const hex2 = (n: number) => n.toString(16).toUpperCase().padStart(2, "0");

export function h264CodecText(data: Uint8Array): string {
  for (const at of nalStarts(data)) {
    if ((data[at] & 0x1f) === 7 && at + 3 < data.length) {
      return "avc1." + hex2(data[at + 1]) + hex2(data[at + 2]) + hex2(data[at + 3]);
    }
  }
  throw new VideoFailure("H.264 configuration missing");
}

// Removes emulation-prevention bytes (a 03 after two zero bytes) until `count` bytes are read.
function unescapeRbsp(data: Uint8Array, from: number, count: number): number[] {
  const out: number[] = [];
  let zeros = 0;
  for (let i = from; i < data.length && out.length < count; i++) {
    const b = data[i];
    if (zeros >= 2 && b === 3) {
      zeros = 0;
      continue;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return out;
}

function reverseBits32(n: number): number {
  let r = 0;
  for (let i = 0; i < 32; i++) r = (r << 1) | ((n >>> i) & 1);
  return r >>> 0;
}

export function hevcCodecText(data: Uint8Array): string {
  for (const at of nalStarts(data)) {
    if (((data[at] >> 1) & 63) !== 33) continue;
    const b = unescapeRbsp(data, at + 2, 13);
    if (b.length < 13 || (b[1] & 0x1f) !== 2) throw new VideoFailure("HDR Main10 configuration missing");
    const flags = ((b[2] << 24) | (b[3] << 16) | (b[4] << 8) | b[5]) >>> 0;
    const constraints = b.slice(6, 12);
    while (constraints.length > 0 && constraints[constraints.length - 1] === 0) constraints.pop();
    const tier = b[1] & 0x20 ? "H" : "L";
    const tail = constraints.length === 0 ? "00" : constraints.map(hex2).join(".");
    return `hvc1.2.${reverseBits32(flags).toString(16).toUpperCase()}.${tier}${b[12]}.${tail}`;
  }
  throw new VideoFailure("HDR parameter sets missing");
}
