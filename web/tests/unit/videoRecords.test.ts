import { describe, expect, it } from "vitest";
import {
  buildRecord,
  h264CodecText,
  hevcCodecText,
  isGap,
  maxRecord,
  readRecord,
  receiverReport,
} from "../../src/features/screen/records";

const header = (sequence: number, width: number, height: number, extra: Partial<Record<"key" | "reserved", number>> = {}) => {
  const r = buildRecord(sequence, width, height, 2, true, new Uint8Array([1]));
  r[13] = extra.key ?? 1;
  new DataView(r.buffer).setUint16(14, extra.reserved ?? 0);
  return r;
};

describe("video record checks", () => {
  it.each([
    ["17 bytes pass", () => readRecord(header(1, 2, 2), 0), null],
    ["16 bytes", () => readRecord(new Uint8Array(16), 0), "Invalid video record"],
    ["one byte over the largest", () => readRecord(new Uint8Array(maxRecord + 1), 0), "Invalid video record"],
    ["another tag", () => readRecord(new Uint8Array(20).fill(65), 0), "Invalid video version"],
    ["7680 × 1080 passes", () => readRecord(header(1, 7680, 1080), 0), null],
    ["3841 × 2160 is too many pixels", () => readRecord(header(1, 3841, 2160), 0), "Invalid video dimensions or sequence"],
    ["7681 × 1 is too wide", () => readRecord(header(1, 7681, 1), 0), "Invalid video dimensions or sequence"],
    ["zero height", () => readRecord(header(1, 2, 0), 0), "Invalid video dimensions or sequence"],
    ["sequence 5 after 5", () => readRecord(header(5, 2, 2), 5), "Invalid video dimensions or sequence"],
    ["key flag 2", () => readRecord(header(1, 2, 2, { key: 2 }), 0), "Invalid video dimensions or sequence"],
    ["reserved not zero", () => readRecord(header(1, 2, 2, { reserved: 1 }), 0), "Invalid video dimensions or sequence"],
  ])("%s", (_name, run, failure) => {
    if (failure === null) expect(run).not.toThrow();
    else expect(run).toThrow(failure);
  });

  it("reads the header fields and the data after it", () => {
    const r = readRecord(buildRecord(7, 640, 360, 1, false, new Uint8Array([9, 8, 7])), 5);
    expect(r).toMatchObject({ sequence: 7, width: 640, height: 360, codec: 1, key: false });
    expect([...r.data]).toEqual([9, 8, 7]);
  });

  it.each([
    [0, 1, false],
    [5, 6, false],
    [5, 7, true],
  ])("after %i, sequence %i is a gap: %s", (last, seq, gap) => {
    expect(isGap(last, seq)).toBe(gap);
  });

  it("the receiver report is 12 bytes and bounded", () => {
    const r = receiverReport(500, 2500.6);
    const view = new DataView(r.buffer);
    expect(new TextDecoder().decode(r.subarray(0, 4))).toBe("CVR4");
    expect([r.length, view.getUint32(4), view.getUint32(8)]).toEqual([12, 128, 2000]);
    const low = new DataView(receiverReport(3, -4).buffer);
    expect([low.getUint32(4), low.getUint32(8)]).toEqual([3, 0]);
  });
});

const bytes = (hex: string) => new Uint8Array(hex.match(/../g)!.map((h) => parseInt(h, 16)));

describe("decoder codec texts", () => {
  it("H.264 from the first sequence parameter set", () => {
    expect(h264CodecText(bytes("0000000109f0" + "000001" + "6742E01Fda"))).toBe("avc1.42E01F");
    expect(() => h264CodecText(bytes("0000000165888000"))).toThrow("H.264 configuration missing");
  });

  // NAL header 4201, then: sps byte, profile byte (Main 10), flags 20000000, constraints 900000000000 with an
  // emulation-prevention byte after 00 00, level 153.
  const main10 = "000001" + "4201" + "01" + "02" + "20000000" + "90000003000000" + "99";
  it("HEVC Main 10 from the sequence parameter set, emulation bytes removed", () => {
    expect(hevcCodecText(bytes("00000140010c01" + main10))).toBe("hvc1.2.4.L153.90");
    const high = main10.replace("4201" + "01" + "02", "4201" + "01" + "22");
    expect(hevcCodecText(bytes(high))).toBe("hvc1.2.4.H153.90");
  });

  it.each([
    ["profile 1 (Main)", main10.replace("4201" + "01" + "02", "4201" + "01" + "01"), "HDR Main10 configuration missing"],
    ["cut short", "000001" + "4201" + "0102200000", "HDR Main10 configuration missing"],
    ["no sequence parameter set", "00000140010c01", "HDR parameter sets missing"],
  ])("HEVC refuses %s", (_name, hex, failure) => {
    expect(() => hevcCodecText(bytes(hex))).toThrow(failure);
  });
});
