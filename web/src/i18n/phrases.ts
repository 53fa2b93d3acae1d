// English sentences of the settings page and their translations.
export const phraseLanguages = ["es", "hi", "fr", "ar", "ru"] as const;

const rows: [string, string, string, string, string, string][] = [
  // en, es, hi, fr, ar, ru
  ["Appearance", "Apariencia", "रूप-रंग", "Apparence", "المظهر", "Оформление"],
  ["Keyboard shortcuts", "Atajos de teclado", "कीबोर्ड शॉर्टकट", "Raccourcis clavier", "اختصارات لوحة المفاتيح", "Сочетания клавиш"],
  ["Search results", "Resultados de la búsqueda", "खोज परिणाम", "Résultats de la recherche", "نتائج البحث", "Результаты поиска"],
  ["Check complete.", "Comprobación completada.", "जाँच पूरी हुई।", "Vérification terminée.", "اكتمل الفحص.", "Проверка завершена."],
  ["Opened in your browser.", "Abierto en tu navegador.", "आपके ब्राउज़र में खोला गया।", "Ouvert dans votre navigateur.", "فُتح في متصفحك.", "Открыто в браузере."],
  ["Interface zoom", "Zoom de la interfaz", "इंटरफ़ेस ज़ूम", "Zoom de l’interface", "تكبير الواجهة", "Масштаб интерфейса"],
  ["App sidebar", "Barra lateral", "ऐप साइडबार", "Barre latérale", "الشريط الجانبي", "Боковая панель"],
  ["Startup page", "Página de inicio", "शुरुआती पेज", "Page de démarrage", "صفحة البدء", "Начальная страница"],
  ["Last used page", "Última página usada", "पिछला उपयोग किया गया पेज", "Dernière page utilisée", "آخر صفحة مستخدمة", "Последняя открытая страница"],
  ["Terminal", "Terminal", "टर्मिनल", "Terminal", "الطرفية", "Терминал"],
];

export const phraseMap: Record<string, Record<string, string>> = Object.fromEntries(
  phraseLanguages.map((lang, i) => [lang, Object.fromEntries(rows.map((row) => [row[0], row[i + 1]]))]),
);
