const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// Control (Cc) and format (Cf) characters, the zero-width joiner among them.
const hidden = /[\p{Cc}\p{Cf}]/u;

export const nicknameRule = "Enter a nickname of up to 80 UTF-8 bytes, without control characters.";

// The trimmed nickname, or null when it is empty, too long, or the input hides characters.
export function validNickname(input: string): string | null {
  if (hidden.test(input)) return null;
  const name = input.trim();
  if (name === "" || utf8Length(name) > 80) return null;
  return name;
}

export type PasswordMode = "export" | "restore";

export interface PasswordCheck {
  ok: boolean;
  mismatch: boolean;
}

// 12 to 1024 UTF-8 bytes; an export also needs 12 characters and an equal confirmation.
export function checkPassword(mode: PasswordMode, password: string, confirm: string, replaceAgreed: boolean): PasswordCheck {
  const bytes = utf8Length(password);
  let ok = bytes >= 12 && bytes <= 1024;
  let mismatch = false;
  if (mode === "export") {
    if ([...password].length < 12) ok = false;
    mismatch = confirm !== password;
    if (mismatch) ok = false;
  } else if (!replaceAgreed) {
    ok = false;
  }
  return { ok, mismatch };
}
