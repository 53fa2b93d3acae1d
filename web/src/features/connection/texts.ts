import { sayRows } from "./sayRows";

// The connection views' own sentences, looked up by their English text: Chinese for "zh",
// a translation where the view has one, else the English text.
export type Say = (en: string) => string;

const tables: Record<string, Map<string, string>> = {};
for (const [lang, index] of [["zh", 1], ["ar", 2], ["fr", 3], ["es", 4], ["ru", 5], ["hi", 6]] as const) {
  tables[lang] = new Map(sayRows.filter((row) => row[index]).map((row) => [row[0], row[index] as string]));
}

export function makeSay(locale: string): Say {
  const lang = locale.startsWith("zh") ? "zh" : locale;
  const table = tables[lang];
  return (en) => table?.get(en) ?? en;
}

export function hasChinese(en: string): boolean {
  return tables.zh.has(en);
}
