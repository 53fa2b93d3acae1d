// The video views' own labels, by language with English as the fallback.
type Texts = Record<string, string>;

const zh: Texts = {
  Connected: "已连接",
  "Preparing the picture": "正在准备画面",
  "The picture will appear as soon as it arrives.": "画面到达后会立即显示。",
  " FPS": " FPS",
  "View mode": "查看模式",
  Page: "页面",
  "Back to connection": "返回连接",
  "Fill window": "填满窗口",
  "Expand view": "展开视图",
  Fullscreen: "全屏",
  "Exit fullscreen": "退出全屏",
  Quality: "画质",
  "Quality and frame rate": "画质与帧率",
  "Pin controls": "固定控制栏",
  "Close settings": "关闭设置",
  "Connection quality": "连接质量",
  "Move the pointer to show controls": "移动指针以显示控制栏",
  "Waiting for stream settings…": "正在等待视频流设置…",
  "Applying settings…": "正在应用设置…",
  "Sampling…": "采样中…",
  "Samples paused": "采样已暂停",
  "Live throughput": "实时吞吐量",
  "Static picture; sending changes only": "静态画面;仅发送变化",
  "Last 30 samples": "最近 30 个样本",
  Resolution: "分辨率",
  "Frame rate": "帧率",
  Auto: "自动",
  "Adapt to device and connection": "根据设备和连接自动调整",
  Compression: "压缩",
  "Direct · uncompressed": "直连 · 不压缩",
  "Light compression": "轻度压缩",
  "Extreme compression": "极限压缩",
  "Target frame rate": "目标帧率",
  "Resolution ceiling": "分辨率上限",
  "Target bitrate": "目标码率",
  "Color mode": "色彩模式",
  "HDR · 10-bit": "HDR · 10 位",
  "Drag to move the controls": "拖动以移动控制栏",
};

// The options panel's texts beyond the compression names.
const panel = (t: string[]): Texts => {
  const keys = [
    "Adapt to device and connection",
    "Target frame rate",
    "Resolution ceiling",
    "Target bitrate",
    "Color mode",
    "HDR · 10-bit",
    "Uncompressed mode does not use an encoding bitrate",
    "Resolution adapts automatically. Actual frame rate depends on your device and connection.",
    "Extreme mode targets about one fifth of the selected bitrate; actual traffic varies with content.",
  ];
  return Object.fromEntries(keys.map((k, i) => [k, t[i]]));
};

const compression = (t: string[]): Texts => ({
  Compression: t[0],
  "Direct · uncompressed": t[1],
  "Light compression": t[2],
  "Extreme compression": t[3],
});

const sliders = (resolution: string, rate: string, auto: string): Texts => ({
  Resolution: resolution,
  "Frame rate": rate,
  Auto: auto,
});

// The sliders' labels and the compression names read in every language the set-up
// offers; the rest of the panel in the page languages.
const tables: Record<string, Texts> = {
  zh: {
    ...zh,
    "Uncompressed mode does not use an encoding bitrate": "不压缩模式不使用编码码率",
    "Resolution adapts automatically. Actual frame rate depends on your device and connection.":
      "分辨率会自动调整。实际帧率取决于你的设备和连接。",
    "Extreme mode targets about one fifth of the selected bitrate; actual traffic varies with content.":
      "极限模式的目标约为所选码率的五分之一;实际流量随内容变化。",
  },
  ja: {
    ...sliders("解像度", "フレームレート", "自動"),
    ...compression(["圧縮", "ダイレクト · 非圧縮", "軽い圧縮", "最大圧縮"]),
  },
  ko: {
    ...sliders("해상도", "프레임 속도", "자동"),
    ...compression(["압축", "직접 · 비압축", "가벼운 압축", "최대 압축"]),
  },
  fr: {
    ...sliders("Résolution", "Fréquence d’images", "Auto"),
    ...compression(["Compression", "Direct · sans compression", "Compression légère", "Compression extrême"]),
    ...panel([
      "S’adapter à l’appareil et à la connexion",
      "Fréquence d’images cible",
      "Résolution maximale",
      "Débit cible",
      "Mode couleur",
      "HDR · 10 bits",
      "Le mode sans compression n’utilise pas de débit d’encodage",
      "La résolution s’adapte automatiquement. La fréquence d’images réelle dépend de votre appareil et de votre connexion.",
      "Le mode extrême vise environ un cinquième du débit choisi ; le trafic réel varie selon le contenu.",
    ]),
  },
  es: {
    ...sliders("Resolución", "Velocidad de fotogramas", "Auto"),
    ...compression(["Compresión", "Directo · sin compresión", "Compresión ligera", "Compresión extrema"]),
    ...panel([
      "Adaptar al dispositivo y la conexión",
      "Velocidad de fotogramas objetivo",
      "Resolución máxima",
      "Tasa de bits objetivo",
      "Modo de color",
      "HDR · 10 bits",
      "El modo sin compresión no usa una tasa de bits de codificación",
      "La resolución se adapta automáticamente. La velocidad real depende de tu dispositivo y tu conexión.",
      "El modo extremo apunta a una quinta parte de la tasa elegida; el tráfico real varía según el contenido.",
    ]),
  },
  ru: {
    ...sliders("Разрешение", "Частота кадров", "Авто"),
    ...compression(["Сжатие", "Напрямую · без сжатия", "Лёгкое сжатие", "Сильное сжатие"]),
    ...panel([
      "Подстраиваться под устройство и соединение",
      "Целевая частота кадров",
      "Предел разрешения",
      "Целевой битрейт",
      "Цветовой режим",
      "HDR · 10 бит",
      "Режим без сжатия не использует битрейт кодирования",
      "Разрешение подстраивается автоматически. Реальная частота кадров зависит от устройства и соединения.",
      "Сильное сжатие нацелено примерно на пятую часть выбранного битрейта; реальный трафик зависит от содержимого.",
    ]),
  },
  hi: {
    ...sliders("रिज़ॉल्यूशन", "फ़्रेम दर", "स्वतः"),
    ...compression(["संपीड़न", "सीधा · बिना संपीड़न", "हल्का संपीड़न", "अत्यधिक संपीड़न"]),
    ...panel([
      "डिवाइस और कनेक्शन के अनुसार ढलें",
      "लक्ष्य फ़्रेम दर",
      "अधिकतम रिज़ॉल्यूशन",
      "लक्ष्य बिटरेट",
      "रंग मोड",
      "HDR · 10-बिट",
      "बिना संपीड़न वाला मोड एन्कोडिंग बिटरेट का उपयोग नहीं करता",
      "रिज़ॉल्यूशन अपने आप ढलता है। वास्तविक फ़्रेम दर आपके डिवाइस और कनेक्शन पर निर्भर करती है।",
      "अत्यधिक मोड चुने गए बिटरेट के लगभग पाँचवें हिस्से को लक्ष्य करता है; वास्तविक ट्रैफ़िक सामग्री के अनुसार बदलता है।",
    ]),
  },
  ar: {
    ...sliders("الدقة", "معدل الإطارات", "تلقائي"),
    ...compression(["الضغط", "مباشر · بدون ضغط", "ضغط خفيف", "ضغط شديد"]),
    ...panel([
      "التكيّف مع الجهاز والاتصال",
      "معدل الإطارات المستهدف",
      "الحد الأقصى للدقة",
      "معدل البت المستهدف",
      "وضع الألوان",
      "HDR · 10 بت",
      "وضع عدم الضغط لا يستخدم معدل بت للترميز",
      "تتكيّف الدقة تلقائيًا. يعتمد معدل الإطارات الفعلي على جهازك واتصالك.",
      "يستهدف الوضع الشديد نحو خُمس معدل البت المحدد؛ تختلف حركة البيانات الفعلية حسب المحتوى.",
    ]),
  },
};

export function language(locale: string): string {
  return (locale || "en").toLowerCase().split(/[-_]/)[0];
}

export function tr(locale: string, english: string): string {
  return tables[language(locale)]?.[english] ?? english;
}
