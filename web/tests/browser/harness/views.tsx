// Test-only page: mounts one session view with the props the test sets in
// window.harness and records the callbacks in window.harnessLog.
import { createRoot } from "react-dom/client";
import "../../../src/styles/brand.css";
import "../../../src/styles/app.css";
import { VideoView } from "../../../src/features/screen";

interface Harness {
  view: string;
  id?: string;
  locale?: string;
  [key: string]: unknown;
}

declare global {
  interface Window {
    harness: Harness;
    harnessLog: { failures: string[]; ready: [string, boolean][]; [key: string]: unknown[] };
  }
}

const h = window.harness ?? { view: "video" };
const log: Window["harnessLog"] = (window.harnessLog = { failures: [], ready: [] });

function View() {
  const locale = h.locale ?? "en";
  if (h.view === "video") {
    return (
      <div style={{ width: 640, height: 480 }}>
        <VideoView
          connectionId={h.id ?? "c1"}
          locale={locale}
          onFailure={(text) => log.failures.push(text)}
          onReady={(id, ready) => log.ready.push([id, ready])}
        />
      </div>
    );
  }
  return <p>unknown view</p>;
}

createRoot(document.getElementById("root")!).render(<View />);
