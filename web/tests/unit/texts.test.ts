import { describe, expect, it } from "vitest";
import desktopCopy from "../../src/i18n/desktop-copy.json";
import { firstLine, languages, lookupIn, sentence } from "../../src/i18n/lookup";
import { pageCopy } from "../../src/i18n/pageCopy";
import { phraseLanguages, phraseMap } from "../../src/i18n/phrases";
import { gateTexts } from "../../src/features/gate/gateText";
import { pairRows, sshPageRows, terminalRows } from "../../src/features/connection/sayRows";
import { categoryIds, categoryLabel, shellTexts } from "../../src/features/settings/model";
import { videoTables } from "../../src/features/screen/texts";

// The page copy's keys, by range.
const pageRanges =
  "930, 941-942, 960-982, 1001-1008, 1011-1017, 1020-1022, 1030-1056, 1060-1061, 1063, 1070-1096, 1100-1125, " +
  "1200-1255, 1300-1329, 1350, 1400-1414, 1500-1509, 1512-1534, 1540-1545, 1550-1558, 1560-1564, 1570-1577, " +
  "1579-1584, 1600-1610, 1620-1627, 1629-1631, 1640-1656, 1670-1684, 1690-1694, 1696, 1700-1705, 1710-1715, " +
  "1720-1725, 1730-1735, 1740-1745, 1760-1761, 1764-1770, 1780-1799, 1810-1818, 1820-1836, 2100-2187, 2600-2607, " +
  "2610-2617, 2700-2701, 2720-2726, 2730-2746, 2748-2750, 2800-2801, 2810, 2820-2823, 2830-2834";
const pageKeys = pageRanges.split(", ").flatMap((r) => {
  const [a, b = a] = r.split("-").map(Number);
  return Array.from({ length: b - a + 1 }, (_, i) => String(a + i));
});
const pageLanguages = ["zh", "en", "hi", "es", "ar", "fr", "ru"];

const desktopKeys = [
  1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 20, 21, 22, 23, 24, 25, 101, 102, 103, 104, 105, 301, 302, 303, 401, 402, 403, 411,
  412, 413, 901, 902, 903, 904, 905, 906, 907, 908, 909, 910, 922, 923, 924, 925, 926,
].map(String);

const copy = desktopCopy as Record<string, Record<string, string>>;

describe("text lookup", () => {
  it.each([
    ["fr", 1020, "Settings"],
    ["fr", 905, copy.fr["905"]],
    ["ar", 2700, "دائم"],
    ["ar", 2701, pageCopy.en[2701]],
    ["zh", 1020, "设置"],
    ["hi", 1086, pageCopy.en[1086]],
    ["ru", 22, "Тема"],
    ["xx", 905, "Settings saved on this device."],
    ["en", 99999, ""],
    ["ar", 10, ""],
  ])("%s %s", (locale, key, want) => {
    expect(lookupIn(locale, key)).toBe(want);
  });

  it("a translated desktop text differs from English", () => {
    expect(lookupIn("fr", 905)).not.toBe(lookupIn("en", 905));
  });

  it("sentences: Chinese for zh, the phrase map, else English", () => {
    expect(sentence("fr", "外观", "Appearance")).toBe("Apparence");
    expect(sentence("zh", "外观", "Appearance")).toBe("外观");
    expect(sentence("en", "外观", "Appearance")).toBe("Appearance");
    expect(sentence("fr", "x", "Not in the map")).toBe("Not in the map");
  });

  it("sidebar labels are first lines", () => {
    expect(firstLine(lookupIn("en", 101))).toBe("Screen sharing");
    expect(firstLine(lookupIn("en", 1100))).toBe("Collaboration");
  });
});

describe("tables", () => {
  it("desktop texts: the same 46 keys in all seven languages, none empty", () => {
    expect(Object.keys(copy).sort()).toEqual([...languages].sort());
    for (const lang of languages) {
      expect(Object.keys(copy[lang]).sort()).toEqual([...desktopKeys].sort());
      for (const key of desktopKeys) expect(copy[lang][key].trim(), `${lang} ${key}`).not.toBe("");
    }
  });

  it("desktop texts: titles carry a description line and formats one %s", () => {
    for (const lang of languages) {
      for (const key of ["101", "102", "103", "104"]) expect(copy[lang][key].split("\n"), `${lang} ${key}`).toHaveLength(2);
      for (const key of ["922", "923", "924"]) expect(copy[lang][key].split("%s"), `${lang} ${key}`).toHaveLength(2);
    }
  });

  it("page copy: zh and en hold exactly the 586 keys, none empty; 2700 alone in es, fr and ar", () => {
    expect(pageKeys).toHaveLength(586);
    expect(Object.keys(pageCopy).sort()).toEqual(["ar", "en", "es", "fr", "zh"]);
    for (const lang of ["zh", "en"]) {
      expect(Object.keys(pageCopy[lang]).sort()).toEqual([...pageKeys].sort());
      for (const key of pageKeys) expect(pageCopy[lang][Number(key)].trim(), `${lang} ${key}`).not.toBe("");
    }
    for (const lang of ["es", "fr", "ar"]) expect(Object.keys(pageCopy[lang])).toEqual(["2700"]);
    expect(new Set([pageCopy.es[2700], pageCopy.fr[2700], pageCopy.ar[2700]]).size).toBe(3);
  });

  it("page copy: Chinese differs from English where the text is a sentence", () => {
    const same = pageKeys.filter((k) => /[a-z]{3} [a-z]{3}/.test(pageCopy.en[Number(k)]) && pageCopy.zh[Number(k)] === pageCopy.en[Number(k)]);
    expect(same).toEqual([]);
  });

  it("phrase map: the same 85 sentences in every language", () => {
    const sentences = Object.keys(phraseMap.es).sort();
    expect(sentences).toHaveLength(85);
    for (const lang of phraseLanguages) {
      expect(Object.keys(phraseMap[lang]).sort()).toEqual(sentences);
      for (const s of sentences) expect(phraseMap[lang][s]).not.toBe("");
    }
  });

  it("settings category names: the six categories in all seven languages", () => {
    expect(categoryIds).toEqual(["general", "connection", "screen", "terminal", "data", "about"]);
    for (const lang of pageLanguages) {
      for (const id of categoryIds) expect(categoryLabel(lang, id), `${lang} ${id}`).not.toBe("");
      if (lang !== "en") expect(categoryLabel(lang, "general")).not.toBe(categoryLabel("en", "general"));
    }
    expect(categoryLabel("xx", "data")).toBe("Chat & data");
  });

  it("default shell: label and help in all seven languages", () => {
    expect(Object.keys(shellTexts).sort()).toEqual([...pageLanguages].sort());
    for (const lang of pageLanguages) {
      expect(shellTexts[lang].label.trim()).not.toBe("");
      expect(shellTexts[lang].help).toContain("Bash");
    }
  });

  it("terminal texts: 64 entries and SSH page texts: 26, each in seven languages", () => {
    const check = (rows: string[][], count: number) => {
      expect(new Set(rows.map((r) => r[0])).size).toBe(count);
      expect(rows.filter((r) => r.length !== 7 || r.some((text) => text.trim() === ""))).toEqual([]);
    };
    check(terminalRows, 64);
    check(sshPageRows, 26);
    // a sentence in both tables reads the same in each
    const byEn = new Map(terminalRows.map((r) => [r[0], r]));
    for (const row of sshPageRows) if (byEn.has(row[0])) expect(byEn.get(row[0])).toEqual(row);
    // the other connection views hold Chinese beside English only
    expect(pairRows.filter((r) => r.length !== 2 || r[1].trim() === "")).toEqual([]);
  });

  it.each([
    ["sliderTexts", ["zh", "ja", "ko", "fr", "es", "ru", "hi", "ar"], 3],
    ["compressionTexts", ["zh", "ja", "ko", "fr", "es", "ru", "hi", "ar"], 4],
    ["optionTexts", ["zh", "fr", "es", "ru", "hi", "ar"], 9],
    ["statusTexts", ["zh", "fr", "es", "ru", "hi", "ar"], 51],
  ] as const)("video %s: every row in %j", (name, langs, count) => {
    const table = videoTables[name];
    expect(table.languages).toEqual(langs);
    expect(new Set(table.rows.map((r) => r[0])).size).toBe(count);
    expect(table.rows.filter((r) => r.length !== langs.length + 1 || r.some((text) => text.trim() === ""))).toEqual([]);
  });

  it("gate texts: both languages hold the same entries", () => {
    const shape = (o: object): string[] =>
      Object.entries(o).flatMap(([k, v]) => (typeof v === "object" ? shape(v).map((s) => k + "." + s) : [k]));
    expect(shape(gateTexts.zh)).toEqual(shape(gateTexts.en));
  });
});
