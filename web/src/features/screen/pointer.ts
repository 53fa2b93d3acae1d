// Pointer and key rules of the remote-control surface.
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Maps a client point to 0–65535 on the picture fitted (kept in proportion,
// centred) into the box; a point in the letterbox maps to nothing. The scale runs
// to the last whole pixel, so a pointer on the bottom-right pixel reaches 65535.
export function mapPointer(
  box: Box,
  pictureWidth: number,
  pictureHeight: number,
  clientX: number,
  clientY: number,
): { x: number; y: number } | null {
  if (pictureWidth <= 0 || pictureHeight <= 0 || box.width <= 0 || box.height <= 0) return null;
  const scale = Math.min(box.width / pictureWidth, box.height / pictureHeight);
  const fw = pictureWidth * scale;
  const fh = pictureHeight * scale;
  const ox = clientX - (box.left + (box.width - fw) / 2);
  const oy = clientY - (box.top + (box.height - fh) / 2);
  if (ox < 0 || oy < 0 || ox > fw || oy > fh) return null;
  const span = (fitted: number) => (fitted > 1 ? fitted - 1 : fitted);
  return { x: Math.round(Math.min(1, ox / span(fw)) * 65535), y: Math.round(Math.min(1, oy / span(fh)) * 65535) };
}

const named = new Set([
  "Backspace",
  "Tab",
  "Enter",
  "ShiftLeft",
  "ShiftRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "MetaLeft",
  "MetaRight",
  "Space",
  "PageUp",
  "PageDown",
  "End",
  "Home",
  "ArrowLeft",
  "ArrowUp",
  "ArrowRight",
  "ArrowDown",
  "Insert",
  "Delete",
  "CapsLock",
  "NumLock",
  "Semicolon",
  "Equal",
  "Comma",
  "Minus",
  "Period",
  "Slash",
  "Backquote",
  "BracketLeft",
  "Backslash",
  "BracketRight",
  "Quote",
]);

export function acceptedKey(code: string): boolean {
  return named.has(code) || /^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F([1-9]|1[0-2])$/.test(code);
}

export function wheelDelta(deltaY: number): number {
  return deltaY > 0 ? -120 : 120;
}
