import { describe, expect, it } from "vitest";
import desktopCopy from "../../src/i18n/desktop-copy.json";
import { firstLine, languages, lookupIn, sentence } from "../../src/i18n/lookup";
import { pageCopy } from "../../src/i18n/pageCopy";
import { phraseLanguages, phraseMap } from "../../src/i18n/phrases";
import { gateTexts } from "../../src/features/gate/gateText";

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

  it("page copy: zh and en hold the same keys, all in the page range", () => {
    const en = Object.keys(pageCopy.en).sort();
    expect(Object.keys(pageCopy.zh).sort()).toEqual(en);
    for (const key of en) {
      expect(Number(key)).toBeGreaterThanOrEqual(930);
      expect(Number(key)).toBeLessThanOrEqual(2834);
    }
    for (const lang of ["es", "fr", "ar"]) expect(Object.keys(pageCopy[lang])).toEqual(["2700"]);
  });

  it("phrase map: the same 78 sentences in every language", () => {
    const sentences = Object.keys(phraseMap.es).sort();
    expect(sentences).toHaveLength(78);
    for (const lang of phraseLanguages) {
      expect(Object.keys(phraseMap[lang]).sort()).toEqual(sentences);
      for (const s of sentences) expect(phraseMap[lang][s]).not.toBe("");
    }
  });

  it("gate texts: both languages hold the same entries", () => {
    const shape = (o: object): string[] =>
      Object.entries(o).flatMap(([k, v]) => (typeof v === "object" ? shape(v).map((s) => k + "." + s) : [k]));
    expect(shape(gateTexts.zh)).toEqual(shape(gateTexts.en));
  });
});
