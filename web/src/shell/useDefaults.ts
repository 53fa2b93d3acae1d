import { useEffect, useState } from "react";
import { defaultsChangedEvent, loadConsentDefaults, readDefaults, type ConnectionDefaults } from "./defaults";
import { keys } from "./storage";

// The connection defaults record, re-read whenever this page or another writes it. The consent
// fields come from the service: asked for on mount and whenever the window regains focus (another
// window may have changed them).
export function useDefaults(): ConnectionDefaults {
  const [value, setValue] = useState(readDefaults);
  useEffect(() => {
    const reread = () => setValue(readDefaults());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === keys.defaults) reread();
    };
    const onFocus = () => void loadConsentDefaults();
    window.addEventListener(defaultsChangedEvent, reread);
    window.addEventListener("storage", onStorage);
    window.addEventListener("focus", onFocus);
    // What the service said before this view mounted.
    reread();
    void loadConsentDefaults();
    return () => {
      window.removeEventListener(defaultsChangedEvent, reread);
      window.removeEventListener("storage", onStorage);
      window.removeEventListener("focus", onFocus);
    };
  }, []);
  return value;
}
