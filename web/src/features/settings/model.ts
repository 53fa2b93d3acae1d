// The settings page's categories, sections and rows, and the search across them.
export const categoryIds = ["general", "connection", "screen", "terminal", "data", "about"] as const;
export type CategoryId = (typeof categoryIds)[number];

const categoryLabels: Record<string, Record<CategoryId, string>> = {
  en: {
    general: "General & appearance",
    connection: "Connections & devices",
    screen: "Screen & control",
    terminal: "Terminal",
    data: "Chat & data",
    about: "About & diagnostics",
  },
  zh: { general: "通用与外观", connection: "连接与设备", screen: "屏幕与控制", terminal: "终端", data: "聊天与数据", about: "关于与诊断" },
  fr: {
    general: "Général et apparence",
    connection: "Connexions et appareils",
    screen: "Écran et contrôle",
    terminal: "Terminal",
    data: "Discussion et données",
    about: "À propos et diagnostic",
  },
  es: {
    general: "General y apariencia",
    connection: "Conexiones y dispositivos",
    screen: "Pantalla y control",
    terminal: "Terminal",
    data: "Chat y datos",
    about: "Acerca de y diagnóstico",
  },
  ru: {
    general: "Общие и оформление",
    connection: "Подключения и устройства",
    screen: "Экран и управление",
    terminal: "Терминал",
    data: "Чат и данные",
    about: "О программе и диагностика",
  },
  ar: {
    general: "عام والمظهر",
    connection: "الاتصالات والأجهزة",
    screen: "الشاشة والتحكم",
    terminal: "الطرفية",
    data: "الدردشة والبيانات",
    about: "حول والتشخيص",
  },
  hi: {
    general: "सामान्य और रूप-रंग",
    connection: "कनेक्शन और डिवाइस",
    screen: "स्क्रीन और नियंत्रण",
    terminal: "टर्मिनल",
    data: "चैट और डेटा",
    about: "परिचय और निदान",
  },
};

// The default shell's row: its label and the help under it.
export const shellTexts: Record<string, { label: string; help: string }> = {
  en: { label: "Default shell", help: "Built-in terminals you share start with this shell. Bash is used when none is chosen." },
  zh: { label: "默认 Shell", help: "你共享的内置终端会使用此 Shell 启动。未选择时使用 Bash。" },
  fr: {
    label: "Shell par défaut",
    help: "Les terminaux intégrés que vous partagez démarrent avec ce shell. Bash est utilisé si aucun n’est choisi.",
  },
  es: {
    label: "Shell predeterminado",
    help: "Los terminales integrados que compartes se inician con este shell. Si no eliges ninguno, se usa Bash.",
  },
  ru: {
    label: "Оболочка по умолчанию",
    help: "Встроенные терминалы, к которым вы открываете доступ, запускаются с этой оболочкой. Если ничего не выбрано, используется Bash.",
  },
  ar: { label: "الصدفة الافتراضية", help: "تبدأ الطرفيات المدمجة التي تشاركها بهذه الصدفة. تُستخدم Bash إن لم تختر صدفة." },
  hi: {
    label: "डिफ़ॉल्ट शेल",
    help: "आपके द्वारा साझा किए गए अंतर्निहित टर्मिनल इसी शेल से शुरू होते हैं। कोई न चुनने पर Bash का उपयोग होता है।",
  },
};

export function shellText(language: string): { label: string; help: string } {
  return shellTexts[language] ?? shellTexts.en;
}

export function categoryLabel(language: string, id: CategoryId): string {
  return (categoryLabels[language] ?? categoryLabels.en)[id];
}

export interface RowText {
  id: string;
  title: string;
  description?: string;
}

export interface SectionText {
  id: string;
  title: string;
  description?: string;
  rows: RowText[];
}

export interface SearchHit {
  category: CategoryId;
  section: SectionText;
  rows: RowText[];
}

// Rows whose category label, section title, row title and description contain the query,
// grouped by section in category order; null for an empty query.
export function searchRows(
  query: string,
  language: string,
  sections: Record<CategoryId, SectionText[]>,
): SearchHit[] | null {
  const q = query.trim().toLowerCase();
  if (q === "") return null;
  const hits: SearchHit[] = [];
  for (const category of categoryIds) {
    const label = categoryLabel(language, category);
    for (const section of sections[category]) {
      const rows = section.rows.filter((row) =>
        [label, section.title, row.title, row.description ?? ""].join(" ").toLowerCase().includes(q),
      );
      if (rows.length > 0) hits.push({ category, section, rows });
    }
  }
  return hits;
}
