import { pairRows, sshPageRows, terminalRows } from "./sayRows";

// The connection views' own sentences, looked up by their English text: the SSH page and
// terminal texts in every page language, the others in Chinese for "zh"; anything else is
// the English text.
export type Say = (en: string) => string;

const wideLanguages = ["zh", "ar", "fr", "es", "ru", "hi"] as const;

const tables: Record<string, Map<string, string>> = {};
wideLanguages.forEach((lang, i) => {
  tables[lang] = new Map([...terminalRows, ...sshPageRows].map((row) => [row[0], row[i + 1]]));
});
for (const [en, zh] of pairRows) if (!tables.zh.has(en)) tables.zh.set(en, zh);

export function makeSay(locale: string): Say {
  const lang = locale.startsWith("zh") ? "zh" : locale;
  const table = tables[lang];
  return (en) => table?.get(en) ?? en;
}

export function hasChinese(en: string): boolean {
  return tables.zh.has(en);
}
