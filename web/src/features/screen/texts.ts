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

const small = (resolution: string, rate: string, auto: string): Texts => ({
  Resolution: resolution,
  "Frame rate": rate,
  Auto: auto,
});

// The sliders' three labels read in every language the set-up offers.
const tables: Record<string, Texts> = {
  zh,
  ja: small("解像度", "フレームレート", "自動"),
  ko: small("해상도", "프레임 속도", "자동"),
  fr: {
    ...small("Résolution", "Fréquence d’images", "Auto"),
    Compression: "Compression",
    "Direct · uncompressed": "Direct · sans compression",
    "Light compression": "Compression légère",
    "Extreme compression": "Compression extrême",
  },
  es: {
    ...small("Resolución", "Velocidad de fotogramas", "Auto"),
    Compression: "Compresión",
    "Direct · uncompressed": "Directo · sin compresión",
    "Light compression": "Compresión ligera",
    "Extreme compression": "Compresión extrema",
  },
  ru: {
    ...small("Разрешение", "Частота кадров", "Авто"),
    Compression: "Сжатие",
    "Direct · uncompressed": "Напрямую · без сжатия",
    "Light compression": "Лёгкое сжатие",
    "Extreme compression": "Сильное сжатие",
  },
  hi: {
    ...small("रिज़ॉल्यूशन", "फ़्रेम दर", "स्वतः"),
    Compression: "संपीड़न",
    "Direct · uncompressed": "सीधा · बिना संपीड़न",
    "Light compression": "हल्का संपीड़न",
    "Extreme compression": "अत्यधिक संपीड़न",
  },
  ar: {
    ...small("الدقة", "معدل الإطارات", "تلقائي"),
    Compression: "الضغط",
    "Direct · uncompressed": "مباشر · بدون ضغط",
    "Light compression": "ضغط خفيف",
    "Extreme compression": "ضغط شديد",
  },
};

export function language(locale: string): string {
  return (locale || "en").toLowerCase().split(/[-_]/)[0];
}

export function tr(locale: string, english: string): string {
  return tables[language(locale)]?.[english] ?? english;
}
