import { useEffect, useState } from "react";
import { defaultsChangedEvent, readDefaults, type ConnectionDefaults } from "./defaults";
import { keys } from "./storage";

// The connection defaults record, re-read whenever this page or another writes it.
export function useDefaults(): ConnectionDefaults {
  const [value, setValue] = useState(readDefaults);
  useEffect(() => {
    const reread = () => setValue(readDefaults());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === keys.defaults) reread();
    };
    window.addEventListener(defaultsChangedEvent, reread);
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener(defaultsChangedEvent, reread);
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return value;
}
