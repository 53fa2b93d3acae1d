import { phraseLanguages, phraseMap } from "../../i18n/phrases";

// Sentences of the settings page beyond the shared phrase map, in the same five languages.
const rows: [string, string, string, string, string, string][] = [
  // en, es, hi, fr, ar, ru
  ["Nickname", "Apodo", "उपनाम", "Pseudo", "الاسم المستعار", "Псевдоним"],
  ["Save", "Guardar", "सहेजें", "Enregistrer", "حفظ", "Сохранить"],
  ["A connection is saved only when both sides agree.", "Una conexión solo se guarda cuando ambas partes están de acuerdo.", "कनेक्शन तभी सहेजा जाता है जब दोनों पक्ष सहमत हों।", "Une connexion n’est enregistrée que si les deux côtés l’acceptent.", "لا يُحفظ الاتصال إلا إذا وافق الطرفان.", "Подключение сохраняется, только если согласны обе стороны."],
  ["Frame rate", "Fotogramas por segundo", "फ़्रेम दर", "Images par seconde", "معدل الإطارات", "Частота кадров"],
  ["Sharing scope", "Alcance del uso compartido", "साझा करने का दायरा", "Portée du partage", "نطاق المشاركة", "Область показа"],
  ["Choose a screen, window or region each time you share.", "Elige una pantalla, ventana o región cada vez que compartas.", "हर बार साझा करते समय स्क्रीन, विंडो या क्षेत्र चुनें।", "Choisissez un écran, une fenêtre ou une zone à chaque partage.", "اختر شاشة أو نافذة أو منطقة في كل مرة تشارك فيها.", "Выбирайте экран, окно или область при каждом показе."],
  ["SSH entry mode", "Modo de acceso SSH", "SSH प्रवेश मोड", "Mode d’accès SSH", "وضع الدخول عبر SSH", "Способ входа по SSH"],
  ["Default terminal duration", "Duración predeterminada del terminal", "डिफ़ॉल्ट टर्मिनल अवधि", "Durée du terminal par défaut", "مدة الطرفية الافتراضية", "Длительность терминала по умолчанию"],
  ["Font size", "Tamaño de letra", "फ़ॉन्ट आकार", "Taille de police", "حجم الخط", "Размер шрифта"],
  ["Scrollback", "Historial de desplazamiento", "स्क्रॉलबैक", "Historique de défilement", "سجل التمرير", "Буфер прокрутки"],
  ["Cursor blink", "Cursor parpadeante", "कर्सर टिमटिमाना", "Curseur clignotant", "وميض المؤشر", "Мигающий курсор"],
  ["Local data", "Datos locales", "स्थानीय डेटा", "Données locales", "البيانات المحلية", "Локальные данные"],
  ["Chat data is kept on this device only.", "Los datos del chat se guardan solo en este dispositivo.", "चैट डेटा केवल इसी डिवाइस पर रखा जाता है।", "Les données de discussion restent uniquement sur cet appareil.", "تُحفظ بيانات الدردشة على هذا الجهاز فقط.", "Данные чата хранятся только на этом устройстве."],
  ["Connects your devices peer to peer.", "Conecta tus dispositivos de igual a igual.", "आपके डिवाइस को पीयर-टू-पीयर जोड़ता है।", "Relie vos appareils en pair à pair.", "يربط أجهزتك من نظير إلى نظير.", "Соединяет ваши устройства напрямую."],
  ["Search settings", "Buscar ajustes", "सेटिंग खोजें", "Rechercher des paramètres", "البحث في الإعدادات", "Поиск настроек"],
  ["Cancelled. No data changed.", "Cancelado. No se cambió ningún dato.", "रद्द किया गया। कोई डेटा नहीं बदला।", "Annulé. Aucune donnée modifiée.", "أُلغي. لم تتغير أي بيانات.", "Отменено. Данные не изменены."],
  ["This Linux user cannot decrypt this backup.", "Este usuario de Linux no puede descifrar esta copia.", "यह Linux उपयोगकर्ता इस बैकअप को डिक्रिप्ट नहीं कर सकता।", "Cet utilisateur Linux ne peut pas déchiffrer cette sauvegarde.", "لا يستطيع مستخدم Linux هذا فك تشفير هذه النسخة الاحتياطية.", "Этот пользователь Linux не может расшифровать эту копию."],
  ["Check the backup file, folder access and free space.", "Revisa el archivo de copia, el acceso a la carpeta y el espacio libre.", "बैकअप फ़ाइल, फ़ोल्डर पहुँच और खाली स्थान जाँचें।", "Vérifiez le fichier de sauvegarde, l’accès au dossier et l’espace libre.", "تحقق من ملف النسخة الاحتياطية وصلاحية الوصول إلى المجلد والمساحة الحرة.", "Проверьте файл копии, доступ к папке и свободное место."],
  ["Portable backup", "Copia portátil", "पोर्टेबल बैकअप", "Sauvegarde portable", "نسخة احتياطية محمولة", "Переносная копия"],
  ["Restoring replaces the current chat data.", "La restauración reemplaza los datos actuales del chat.", "पुनर्स्थापना वर्तमान चैट डेटा को बदल देती है।", "La restauration remplace les données de discussion actuelles.", "تستبدل الاستعادة بيانات الدردشة الحالية.", "Восстановление заменит текущие данные чата."],
  ["Working. Complete any open system dialog…", "Procesando. Completa cualquier diálogo del sistema abierto…", "काम जारी है। कोई भी खुला सिस्टम संवाद पूरा करें…", "En cours. Terminez toute boîte de dialogue système ouverte…", "جارٍ العمل. أكمل أي نافذة حوار مفتوحة للنظام…", "Выполняется. Завершите открытые системные диалоги…"],
  ["Data restored. Reopen the app to refresh the list.", "Datos restaurados. Vuelve a abrir la aplicación para actualizar la lista.", "डेटा पुनर्स्थापित हुआ। सूची ताज़ा करने के लिए ऐप फिर से खोलें।", "Données restaurées. Rouvrez l’application pour actualiser la liste.", "تمت استعادة البيانات. أعد فتح التطبيق لتحديث القائمة.", "Данные восстановлены. Откройте приложение заново, чтобы обновить список."],
  ["Cancelled. No data was changed.", "Cancelado. No se cambió ningún dato.", "रद्द किया गया। कोई डेटा नहीं बदला गया।", "Annulé. Aucune donnée n’a été modifiée.", "أُلغي. لم يتم تغيير أي بيانات.", "Отменено. Данные не были изменены."],
  ["The password is incorrect or the backup is damaged. Check and retry.", "La contraseña es incorrecta o la copia está dañada. Revisa e inténtalo de nuevo.", "पासवर्ड गलत है या बैकअप क्षतिग्रस्त है। जाँचें और फिर से प्रयास करें।", "Le mot de passe est incorrect ou la sauvegarde est endommagée. Vérifiez et réessayez.", "كلمة المرور غير صحيحة أو النسخة الاحتياطية تالفة. تحقق وأعد المحاولة.", "Неверный пароль или копия повреждена. Проверьте и повторите."],
  ["Restore failed. Check the password, file and available disk space.", "La restauración falló. Revisa la contraseña, el archivo y el espacio en disco.", "पुनर्स्थापना विफल रही। पासवर्ड, फ़ाइल और उपलब्ध डिस्क स्थान जाँचें।", "La restauration a échoué. Vérifiez le mot de passe, le fichier et l’espace disque disponible.", "فشلت الاستعادة. تحقق من كلمة المرور والملف ومساحة القرص المتاحة.", "Не удалось восстановить. Проверьте пароль, файл и свободное место на диске."],
  ["Export failed. Check the destination or choose a new filename.", "La exportación falló. Revisa el destino o elige otro nombre de archivo.", "निर्यात विफल रहा। गंतव्य जाँचें या नया फ़ाइल नाम चुनें।", "L’exportation a échoué. Vérifiez la destination ou choisissez un autre nom de fichier.", "فشل التصدير. تحقق من الوجهة أو اختر اسم ملف جديدًا.", "Не удалось экспортировать. Проверьте место сохранения или выберите другое имя файла."],
  ["Export", "Exportar", "निर्यात करें", "Exporter", "تصدير", "Экспорт"],
  ["Password", "Contraseña", "पासवर्ड", "Mot de passe", "كلمة المرور", "Пароль"],
  ["Hide", "Ocultar", "छिपाएँ", "Masquer", "إخفاء", "Скрыть"],
  ["Show", "Mostrar", "दिखाएँ", "Afficher", "إظهار", "Показать"],
  ["Confirm password", "Confirmar contraseña", "पासवर्ड की पुष्टि करें", "Confirmer le mot de passe", "تأكيد كلمة المرور", "Подтвердите пароль"],
  ["I understand this replaces the current chat data", "Entiendo que esto reemplaza los datos actuales del chat", "मैं समझता/समझती हूँ कि इससे वर्तमान चैट डेटा बदल जाएगा", "Je comprends que cela remplace les données de discussion actuelles", "أفهم أن هذا يستبدل بيانات الدردشة الحالية", "Я понимаю, что это заменит текущие данные чата"],
  ["The passwords do not match yet.", "Las contraseñas aún no coinciden.", "पासवर्ड अभी मेल नहीं खाते।", "Les mots de passe ne correspondent pas encore.", "كلمتا المرور غير متطابقتين بعد.", "Пароли пока не совпадают."],
  ["Close", "Cerrar", "बंद करें", "Fermer", "إغلاق", "Закрыть"],
  ["Refresh", "Actualizar", "रीफ़्रेश करें", "Actualiser", "تحديث", "Обновить"],
  ["Pause", "Pausar", "रोकें", "Mettre en pause", "إيقاف مؤقت", "Приостановить"],
  ["Resume", "Reanudar", "फिर शुरू करें", "Reprendre", "استئناف", "Возобновить"],
  ["Restore", "Restaurar", "पुनर्स्थापित करें", "Restaurer", "استعادة", "Восстановить"],
];

const extra: Record<string, Record<string, string>> = Object.fromEntries(
  phraseLanguages.map((lang, i) => [lang, Object.fromEntries(rows.map((row) => [row[0], row[i + 1]]))]),
);

// The settings page's sentence lookup: Chinese for "zh", else the shared phrase map, then this
// table, then the English sentence.
export function settingsSentence(language: string, zh: string, en: string): string {
  if (language === "zh") return zh;
  return phraseMap[language]?.[en] ?? extra[language]?.[en] ?? en;
}
