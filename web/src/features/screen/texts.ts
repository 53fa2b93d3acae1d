// The video views' own labels, by language with English as the fallback.
//
// Each table lists its languages once and one row per English text; a language is looked up
// by the language part of the locale ("ja-JP" reads "ja").
type Table = { languages: readonly string[]; rows: string[][] };

// The set-up sliders' labels, in every language the set-up offers.
export const sliderTexts: Table = {
  languages: ["zh", "ja", "ko", "fr", "es", "ru", "hi", "ar"],
  rows: [
    ["Resolution", "分辨率", "解像度", "해상도", "Résolution", "Resolución", "Разрешение", "रिज़ॉल्यूशन", "الدقة"],
    ["Frame rate", "帧率", "フレームレート", "프레임 속도", "Fréquence d’images", "Velocidad de fotogramas", "Частота кадров", "फ़्रेम दर", "معدل الإطارات"],
    ["Auto", "自动", "自動", "자동", "Auto", "Auto", "Авто", "स्वतः", "تلقائي"],
  ],
};

// The compression names of the options panel, in the same languages.
export const compressionTexts: Table = {
  languages: ["zh", "ja", "ko", "fr", "es", "ru", "hi", "ar"],
  rows: [
    ["Compression", "压缩", "圧縮", "압축", "Compression", "Compresión", "Сжатие", "संपीड़न", "الضغط"],
    ["Direct · uncompressed", "直连 · 不压缩", "ダイレクト · 非圧縮", "직접 · 비압축", "Direct · sans compression", "Directo · sin compresión", "Напрямую · без сжатия", "सीधा · बिना संपीड़न", "مباشر · بدون ضغط"],
    ["Light compression", "轻度压缩", "軽い圧縮", "가벼운 압축", "Compression légère", "Compresión ligera", "Лёгкое сжатие", "हल्का संपीड़न", "ضغط خفيف"],
    ["Extreme compression", "极限压缩", "最大圧縮", "최대 압축", "Compression extrême", "Compresión extrema", "Сильное сжатие", "अत्यधिक संपीड़न", "ضغط شديد"],
  ],
};

// The rest of the options panel, in the page languages.
export const optionTexts: Table = {
  languages: ["zh", "fr", "es", "ru", "hi", "ar"],
  rows: [
    [
      "Adapt to device and connection",
      "根据设备和连接自动调整",
      "S’adapter à l’appareil et à la connexion",
      "Adaptar al dispositivo y la conexión",
      "Подстраиваться под устройство и соединение",
      "डिवाइस और कनेक्शन के अनुसार ढलें",
      "التكيّف مع الجهاز والاتصال",
    ],
    ["Target frame rate", "目标帧率", "Fréquence d’images cible", "Velocidad de fotogramas objetivo", "Целевая частота кадров", "लक्ष्य फ़्रेम दर", "معدل الإطارات المستهدف"],
    ["Resolution ceiling", "分辨率上限", "Résolution maximale", "Resolución máxima", "Предел разрешения", "अधिकतम रिज़ॉल्यूशन", "الحد الأقصى للدقة"],
    ["Target bitrate", "目标码率", "Débit cible", "Tasa de bits objetivo", "Целевой битрейт", "लक्ष्य बिटरेट", "معدل البت المستهدف"],
    ["Color mode", "色彩模式", "Mode couleur", "Modo de color", "Цветовой режим", "रंग मोड", "وضع الألوان"],
    ["HDR · 10-bit", "HDR · 10 位", "HDR · 10 bits", "HDR · 10 bits", "HDR · 10 бит", "HDR · 10-बिट", "HDR · 10 بت"],
    [
      "Uncompressed mode does not use an encoding bitrate",
      "不压缩模式不使用编码码率",
      "Le mode sans compression n’utilise pas de débit d’encodage",
      "El modo sin compresión no usa una tasa de bits de codificación",
      "Режим без сжатия не использует битрейт кодирования",
      "बिना संपीड़न वाला मोड एन्कोडिंग बिटरेट का उपयोग नहीं करता",
      "وضع عدم الضغط لا يستخدم معدل بت للترميز",
    ],
    [
      "Resolution adapts automatically. Actual frame rate depends on your device and connection.",
      "分辨率会自动调整。实际帧率取决于你的设备和连接。",
      "La résolution s’adapte automatiquement. La fréquence d’images réelle dépend de votre appareil et de votre connexion.",
      "La resolución se adapta automáticamente. La velocidad real depende de tu dispositivo y tu conexión.",
      "Разрешение подстраивается автоматически. Реальная частота кадров зависит от устройства и соединения.",
      "रिज़ॉल्यूशन अपने आप ढलता है। वास्तविक फ़्रेम दर आपके डिवाइस और कनेक्शन पर निर्भर करती है।",
      "تتكيّف الدقة تلقائيًا. يعتمد معدل الإطارات الفعلي على جهازك واتصالك.",
    ],
    [
      "Extreme mode targets about one fifth of the selected bitrate; actual traffic varies with content.",
      "极限模式的目标约为所选码率的五分之一；实际流量随内容变化。",
      "Le mode extrême vise environ un cinquième du débit choisi ; le trafic réel varie selon le contenu.",
      "El modo extremo apunta a una quinta parte de la tasa elegida; el tráfico real varía según el contenido.",
      "Сильное сжатие нацелено примерно на пятую часть выбранного битрейта; реальный трафик зависит от содержимого.",
      "अत्यधिक मोड चुने गए बिटरेट के लगभग पाँचवें हिस्से को लक्ष्य करता है; वास्तविक ट्रैफ़िक सामग्री के अनुसार बदलता है।",
      "يستهدف الوضع الشديد نحو خُمس معدل البت المحدد؛ تختلف حركة البيانات الفعلية حسب المحتوى.",
    ],
  ],
};

// The picture's status, the viewer's controls and its quality and health panels.
export const statusTexts: Table = {
  languages: ["zh", "fr", "es", "ru", "hi", "ar"],
  rows: [
    ["Connected", "已连接", "Connecté", "Conectado", "Подключено", "कनेक्ट है", "متصل"],
    ["Preparing the picture", "正在准备画面", "Préparation de l’image", "Preparando la imagen", "Подготовка изображения", "चित्र तैयार हो रहा है", "جارٍ تجهيز الصورة"],
    [
      "The picture will appear as soon as it arrives.",
      "画面到达后会立即显示。",
      "L’image s’affichera dès son arrivée.",
      "La imagen aparecerá en cuanto llegue.",
      "Изображение появится, как только поступит.",
      "चित्र आते ही दिखाई देगा।",
      "ستظهر الصورة فور وصولها.",
    ],
    [" FPS", " FPS", " FPS", " FPS", " FPS", " FPS", " FPS"],
    ["View mode", "查看模式", "Mode d’affichage", "Modo de vista", "Режим просмотра", "दृश्य मोड", "وضع العرض"],
    ["Page", "页面", "Page", "Página", "Страница", "पेज", "الصفحة"],
    ["Back to connection", "返回连接", "Retour à la connexion", "Volver a la conexión", "Назад к подключению", "कनेक्शन पर वापस जाएँ", "العودة إلى الاتصال"],
    ["Fill window", "填满窗口", "Remplir la fenêtre", "Llenar la ventana", "Во всё окно", "विंडो भरें", "ملء النافذة"],
    ["Expand view", "展开视图", "Agrandir la vue", "Ampliar la vista", "Развернуть просмотр", "दृश्य बड़ा करें", "توسيع العرض"],
    ["Fullscreen", "全屏", "Plein écran", "Pantalla completa", "Полный экран", "पूर्ण स्क्रीन", "ملء الشاشة"],
    ["Exit fullscreen", "退出全屏", "Quitter le plein écran", "Salir de pantalla completa", "Выйти из полноэкранного режима", "पूर्ण स्क्रीन से बाहर निकलें", "الخروج من ملء الشاشة"],
    ["Quality", "画质", "Qualité", "Calidad", "Качество", "गुणवत्ता", "الجودة"],
    ["Quality and frame rate", "画质与帧率", "Qualité et fréquence d’images", "Calidad y velocidad de fotogramas", "Качество и частота кадров", "गुणवत्ता और फ़्रेम दर", "الجودة ومعدل الإطارات"],
    ["Pin controls", "固定控制栏", "Épingler les commandes", "Fijar los controles", "Закрепить панель", "नियंत्रण पिन करें", "تثبيت عناصر التحكم"],
    ["Stop sharing", "停止共享", "Arrêter le partage", "Dejar de compartir", "Остановить показ", "साझा करना बंद करें", "إيقاف المشاركة"],
    [
      "Drag to move the controls",
      "拖动以移动控制栏",
      "Faites glisser pour déplacer les commandes",
      "Arrastra para mover los controles",
      "Перетащите, чтобы переместить панель",
      "नियंत्रण हटाने के लिए खींचें",
      "اسحب لنقل عناصر التحكم",
    ],
    [
      "Move the pointer to show controls",
      "移动指针以显示控制栏",
      "Déplacez le pointeur pour afficher les commandes",
      "Mueve el puntero para mostrar los controles",
      "Переместите указатель, чтобы показать панель",
      "नियंत्रण दिखाने के लिए पॉइंटर हिलाएँ",
      "حرّك المؤشر لإظهار عناصر التحكم",
    ],
    ["Close settings", "关闭设置", "Fermer les réglages", "Cerrar ajustes", "Закрыть настройки", "सेटिंग्स बंद करें", "إغلاق الإعدادات"],
    [
      "Waiting for stream settings…",
      "正在等待视频流设置…",
      "En attente des réglages du flux…",
      "Esperando los ajustes de la transmisión…",
      "Ожидание параметров потока…",
      "स्ट्रीम सेटिंग्स की प्रतीक्षा…",
      "في انتظار إعدادات البث…",
    ],
    ["Applying settings…", "正在应用设置…", "Application des réglages…", "Aplicando ajustes…", "Применение настроек…", "सेटिंग्स लागू की जा रही हैं…", "جارٍ تطبيق الإعدادات…"],
    [
      "HDR can be requested; the source GPU is checked before switching.",
      "可以请求 HDR；切换前会检查源端 GPU。",
      "Le HDR peut être demandé ; le GPU source est vérifié avant le changement.",
      "Se puede solicitar HDR; la GPU de origen se comprueba antes del cambio.",
      "Можно запросить HDR; перед переключением проверяется GPU источника.",
      "HDR का अनुरोध किया जा सकता है; बदलने से पहले स्रोत GPU की जाँच होती है।",
      "يمكن طلب HDR؛ يُفحص معالج الرسومات في المصدر قبل التبديل.",
    ],
    [
      "HDR requires 10-bit decoding at both ends, an active HDR receiver display and Main10 encoding on the source.",
      "HDR 需要两端都支持 10 位解码、接收端显示器已启用 HDR，且源端使用 Main10 编码。",
      "Le HDR nécessite un décodage 10 bits aux deux extrémités, un écran récepteur HDR actif et un encodage Main10 à la source.",
      "HDR requiere decodificación de 10 bits en ambos extremos, una pantalla receptora HDR activa y codificación Main10 en el origen.",
      "Для HDR нужны 10-битное декодирование на обеих сторонах, активный HDR-дисплей у получателя и кодирование Main10 у источника.",
      "HDR के लिए दोनों ओर 10-बिट डिकोडिंग, प्राप्तकर्ता का सक्रिय HDR डिस्प्ले और स्रोत पर Main10 एन्कोडिंग आवश्यक है।",
      "يتطلب HDR فك ترميز 10 بت في الطرفين، وشاشة استقبال HDR مفعّلة، وترميز Main10 في المصدر.",
    ],
    [
      "These settings come from the sharing computer. Adjust them there; remote changes are not supported by this connection.",
      "这些设置来自共享端电脑，请在那里调整；此连接不支持远程更改。",
      "Ces réglages viennent de l’ordinateur qui partage. Modifiez-les là-bas ; cette connexion ne prend pas en charge les changements à distance.",
      "Estos ajustes proceden del equipo que comparte. Cámbialos allí; esta conexión no admite cambios remotos.",
      "Эти настройки задаёт показывающий компьютер. Меняйте их там: это подключение не поддерживает удалённые изменения.",
      "ये सेटिंग्स साझा करने वाले कंप्यूटर से आती हैं। इन्हें वहीं बदलें; यह कनेक्शन दूर से बदलाव का समर्थन नहीं करता।",
      "تأتي هذه الإعدادات من الكمبيوتر المشارِك. عدّلها هناك؛ لا يدعم هذا الاتصال التغييرات عن بُعد.",
    ],
    [
      "The viewer is using terminal graphics. Change quality with keys 1–4 in the terminal.",
      "查看端正在使用终端图形。请在终端中按 1–4 键调整画质。",
      "Le spectateur utilise les graphismes du terminal. Changez la qualité avec les touches 1 à 4 dans le terminal.",
      "El espectador usa gráficos de terminal. Cambia la calidad con las teclas 1–4 en el terminal.",
      "Зритель использует графику терминала. Меняйте качество клавишами 1–4 в терминале.",
      "दर्शक टर्मिनल ग्राफ़िक्स का उपयोग कर रहा है। टर्मिनल में 1–4 कुंजियों से गुणवत्ता बदलें।",
      "يستخدم العارض رسومات الطرفية. غيّر الجودة بالمفاتيح 1–4 في الطرفية.",
    ],
    [
      "HDR could not be enabled. Previous settings were kept. Check source GPU and receiver HDR support.",
      "无法启用 HDR，已保留之前的设置。请检查源端 GPU 和接收端的 HDR 支持。",
      "Impossible d’activer le HDR. Les réglages précédents ont été conservés. Vérifiez le GPU source et la prise en charge HDR du récepteur.",
      "No se pudo activar HDR. Se conservaron los ajustes anteriores. Comprueba la GPU de origen y la compatibilidad HDR del receptor.",
      "Не удалось включить HDR. Прежние настройки сохранены. Проверьте GPU источника и поддержку HDR у получателя.",
      "HDR चालू नहीं हो सका। पिछली सेटिंग्स रखी गईं। स्रोत GPU और प्राप्तकर्ता का HDR समर्थन जाँचें।",
      "تعذّر تفعيل HDR. تم الإبقاء على الإعدادات السابقة. تحقّق من معالج رسومات المصدر ودعم HDR لدى المستقبِل.",
    ],
    [
      "Confirmation timed out. Wait for settings to synchronize before retrying.",
      "确认超时。请等待设置同步后再重试。",
      "La confirmation a expiré. Attendez la synchronisation des réglages avant de réessayer.",
      "Se agotó el tiempo de confirmación. Espera a que se sincronicen los ajustes antes de reintentar.",
      "Время подтверждения истекло. Дождитесь синхронизации настроек и повторите попытку.",
      "पुष्टि का समय समाप्त हो गया। दोबारा कोशिश करने से पहले सेटिंग्स के सिंक होने की प्रतीक्षा करें।",
      "انتهت مهلة التأكيد. انتظر مزامنة الإعدادات قبل إعادة المحاولة.",
    ],
    [
      "Settings were not applied. Please try again.",
      "设置未应用，请重试。",
      "Les réglages n’ont pas été appliqués. Veuillez réessayer.",
      "No se aplicaron los ajustes. Inténtalo de nuevo.",
      "Настройки не применены. Повторите попытку.",
      "सेटिंग्स लागू नहीं हुईं। कृपया फिर से कोशिश करें।",
      "لم تُطبَّق الإعدادات. يُرجى المحاولة مجددًا.",
    ],
    [
      "FPS: transmitted frames; ms: frame acknowledgement round trip, excluding decoding and display.",
      "FPS：已传输的帧；ms：帧确认往返时间，不含解码和显示。",
      "FPS : images transmises ; ms : aller-retour de l’accusé de réception d’image, hors décodage et affichage.",
      "FPS: fotogramas transmitidos; ms: ida y vuelta de la confirmación de fotograma, sin decodificación ni visualización.",
      "FPS — переданные кадры; мс — круговая задержка подтверждения кадра без учёта декодирования и отображения.",
      "FPS: भेजे गए फ़्रेम; ms: फ़्रेम पावती का राउंड ट्रिप, डिकोडिंग और डिस्प्ले को छोड़कर।",
      "الإطارات المرسلة (FPS)؛ زمن الذهاب والإياب لتأكيد الإطار (ms)، دون فك الترميز والعرض.",
    ],
    ["Samples paused", "采样已暂停", "Mesures en pause", "Muestras en pausa", "Замеры приостановлены", "नमूने रुके हुए हैं", "العينات متوقفة"],
    ["Sampling…", "采样中…", "Mesure en cours…", "Tomando muestras…", "Сбор замеров…", "नमूने लिए जा रहे हैं…", "جارٍ أخذ العينات…"],
    ["Connection quality", "连接质量", "Qualité de la connexion", "Calidad de la conexión", "Качество соединения", "कनेक्शन गुणवत्ता", "جودة الاتصال"],
    [
      "Static picture; sending changes only",
      "静态画面；仅发送变化",
      "Image statique ; seuls les changements sont envoyés",
      "Imagen estática; solo se envían los cambios",
      "Статичное изображение; передаются только изменения",
      "स्थिर चित्र; केवल बदलाव भेजे जा रहे हैं",
      "صورة ثابتة؛ تُرسل التغييرات فقط",
    ],
    ["Live throughput", "实时吞吐量", "Débit en direct", "Rendimiento en directo", "Текущая пропускная способность", "लाइव थ्रूपुट", "الإنتاجية الحية"],
    ["Stream resolution", "视频流分辨率", "Résolution du flux", "Resolución de la transmisión", "Разрешение потока", "स्ट्रीम रिज़ॉल्यूशन", "دقة البث"],
    [
      "Actual stream frame rate",
      "实际帧率",
      "Fréquence d’images réelle du flux",
      "Velocidad real de fotogramas",
      "Фактическая частота кадров",
      "स्ट्रीम की वास्तविक फ़्रेम दर",
      "معدل الإطارات الفعلي للبث",
    ],
    ["Capture and encoder", "捕获与编码器", "Capture et encodeur", "Captura y codificador", "Захват и кодировщик", "कैप्चर और एन्कोडर", "الالتقاط والمرمِّز"],
    ["Source display HDR", "源端显示器 HDR", "HDR de l’écran source", "HDR de la pantalla de origen", "HDR экрана источника", "स्रोत डिस्प्ले HDR", "تقنية HDR لشاشة المصدر"],
    ["Enabled", "已启用", "Activé", "Activado", "Включено", "सक्षम", "مفعّل"],
    ["Off", "关闭", "Désactivé", "Desactivado", "Выключено", "बंद", "متوقف"],
    ["Stream color", "视频流色彩", "Couleur du flux", "Color de la transmisión", "Цвет потока", "स्ट्रीम रंग", "ألوان البث"],
    ["SDR · 8-bit", "SDR · 8 位", "SDR · 8 bits", "SDR · 8 bits", "SDR · 8 бит", "SDR · 8-बिट", "SDR · 8 بت"],
    ["HDR · 10-bit · BT.2020 PQ", "HDR · 10 位 · BT.2020 PQ", "HDR · 10 bits · BT.2020 PQ", "HDR · 10 bits · BT.2020 PQ", "HDR · 10 бит · BT.2020 PQ", "HDR · 10-बिट · BT.2020 PQ", "HDR · 10 بت · BT.2020 PQ"],
    ["Frame acknowledgement", "帧确认", "Accusé de réception d’image", "Confirmación de fotogramas", "Подтверждение кадров", "फ़्रेम पावती", "تأكيد الإطار"],
    ["Latency variation", "延迟波动", "Variation de latence", "Variación de latencia", "Разброс задержки", "विलंब में उतार-चढ़ाव", "تفاوت زمن الاستجابة"],
    ["Capture and encoding", "捕获与编码", "Capture et encodage", "Captura y codificación", "Захват и кодирование", "कैप्चर और एन्कोडिंग", "الالتقاط والترميز"],
    ["Current pacing limit", "当前节流上限", "Limite de cadence actuelle", "Límite de ritmo actual", "Текущий предел темпа", "वर्तमान गति सीमा", "حد الإيقاع الحالي"],
    [
      "Receiver delay including queue",
      "接收端延迟（含队列）",
      "Délai du récepteur, file d’attente comprise",
      "Retraso del receptor con la cola",
      "Задержка получателя с очередью",
      "कतार सहित प्राप्तकर्ता विलंब",
      "تأخير المستقبِل مع الطابور",
    ],
    ["requested", "请求", "demandé", "solicitado", "запрошено", "अनुरोधित", "المطلوب"],
    ["Pending frames", "待处理帧", "Images en attente", "Fotogramas pendientes", "Кадры в очереди", "लंबित फ़्रेम", "الإطارات المعلّقة"],
    ["Last 30 samples", "最近 30 个样本", "30 dernières mesures", "Últimas 30 muestras", "Последние 30 замеров", "पिछले 30 नमूने", "آخر 30 عينة"],
    [
      "Throughput measures current video traffic, not maximum bandwidth. Latency measures frame delivery and acknowledgement; display refresh is excluded.",
      "吞吐量衡量的是当前的视频流量，而非最大带宽。延迟衡量帧的送达与确认，不含显示刷新。",
      "Le débit mesure le trafic vidéo actuel, pas la bande passante maximale. La latence mesure la livraison et l’accusé de réception des images, hors rafraîchissement de l’affichage.",
      "El rendimiento mide el tráfico de vídeo actual, no el ancho de banda máximo. La latencia mide la entrega y la confirmación de fotogramas, sin contar el refresco de pantalla.",
      "Пропускная способность отражает текущий видеотрафик, а не максимальную полосу. Задержка измеряет доставку и подтверждение кадров без учёта обновления экрана.",
      "थ्रूपुट वर्तमान वीडियो ट्रैफ़िक मापता है, अधिकतम बैंडविड्थ नहीं। विलंब फ़्रेम की डिलीवरी और पावती मापता है; डिस्प्ले रीफ़्रेश शामिल नहीं है।",
      "تقيس الإنتاجية حركة الفيديو الحالية لا أقصى عرض نطاق. ويقيس زمن الاستجابة تسليم الإطارات وتأكيدها، دون تحديث العرض.",
    ],
  ],
};

export const videoTables = { sliderTexts, compressionTexts, optionTexts, statusTexts };

const byLanguage = new Map<string, Map<string, string>>();
for (const table of Object.values(videoTables)) {
  table.languages.forEach((lang, i) => {
    const m = byLanguage.get(lang) ?? new Map<string, string>();
    for (const row of table.rows) m.set(row[0], row[i + 1]);
    byLanguage.set(lang, m);
  });
}

export function language(locale: string): string {
  return (locale || "en").toLowerCase().split(/[-_]/)[0];
}

export function tr(locale: string, english: string): string {
  return byLanguage.get(language(locale))?.get(english) ?? english;
}
