import { useState } from "react";
import { call } from "../api/call";
import type { Lookup } from "../i18n/lookup";

// The short data-processing notice with its two policy links.
export function DataNotice({ t, textKey = 1579 }: { t: Lookup; textKey?: number }) {
  const [failed, setFailed] = useState(false);
  const open = (page: string) => {
    setFailed(false);
    call("OpenHelpPage", page).catch(() => setFailed(true));
  };
  return (
    <p className="data-notice">
      {t(textKey)}{" "}
      <button type="button" className="link" onClick={() => open("privacy")}>
        {t(1581)}
      </button>{" "}
      ·{" "}
      <button type="button" className="link" onClick={() => open("data-practices")}>
        {t(1584)}
      </button>
      {failed && (
        <span className="notice-error" role="alert">
          {" "}
          {t(1056)}
        </span>
      )}
    </p>
  );
}
