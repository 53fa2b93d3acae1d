// Mounts one of the settings and diagnostic views the way the shell will, chosen by the query:
// ?view=settings|health|ports|log&lang=en&theme=light
import { createRoot } from "react-dom/client";
import "../../../src/styles/brand.css";
import "../../../src/styles/app.css";
import { ConnectionLogView } from "../../../src/features/diagnostics/ConnectionLogView";
import { ModuleCheckView } from "../../../src/features/diagnostics/ModuleCheckView";
import { PortsTool } from "../../../src/features/diagnostics/PortsTool";
import { SettingsPage } from "../../../src/features/settings/SettingsPage";
import { makeLookup } from "../../../src/i18n/lookup";
import { applyRoot } from "../../../src/shell/pageState";

const q = new URLSearchParams(location.search);
const view = q.get("view") ?? "settings";
const language = q.get("lang") ?? "en";
const theme = q.get("theme") === "dark" ? "dark" : "light";
applyRoot({ locale: language, theme, animate: false });
const t = makeLookup(language);

function View() {
  if (view === "health") return <ModuleCheckView />;
  if (view === "ports") return <PortsTool t={t} language={language} theme={theme} />;
  if (view === "log") return <ConnectionLogView t={t} language={language} />;
  return (
    <SettingsPage
      t={t}
      language={language}
      zoom={1}
      onZoom={() => undefined}
      sidebarCollapsed={false}
      onToggleSidebar={() => undefined}
      onRefreshState={() => undefined}
      onOpenPorts={() => undefined}
    />
  );
}

createRoot(document.getElementById("root")!).render(
  <div style={{ height: "100%", padding: view === "settings" ? 0 : 20, overflow: "auto" }}>
    <View />
  </div>,
);
