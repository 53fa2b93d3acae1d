import desktopCopy from "./desktop-copy.json";
import { pageCopy } from "./pageCopy";
import { phraseMap } from "./phrases";

export const languages = ["zh", "en", "hi", "es", "ar", "fr", "ru"] as const;
export type Language = (typeof languages)[number];

const desktop = desktopCopy as Record<string, Record<string, string>>;

export type Lookup = (key: number) => string;

// Page copy in the language, then the desktop texts in the language, then both in
// English; a key found nowhere is an empty text, never its number.
export function lookupIn(locale: string, key: number): string {
  const k = String(key);
  return (
    pageCopy[locale]?.[key] ?? desktop[locale]?.[k] ?? pageCopy.en[key] ?? desktop.en[k] ?? ""
  );
}

export function makeLookup(locale: string): Lookup {
  return (key) => lookupIn(locale, key);
}

export function sentence(locale: string, zh: string, en: string): string {
  if (locale === "zh") return zh;
  return phraseMap[locale]?.[en] ?? en;
}

export function firstLine(text: string): string {
  const at = text.indexOf("\n");
  return at < 0 ? text : text.slice(0, at);
}

export function paragraphs(text: string): string[] {
  return text.split("\n").filter((line) => line.trim() !== "");
}
