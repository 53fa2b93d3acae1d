// Test-only page: mounts one session view with the props the test sets in
// window.harness and records the callbacks in window.harnessLog.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles/brand.css";
import "../../../src/styles/app.css";
import { NetworkSession, PortConfiguration, ServicePicker, type Mapping, type NetworkConfig, type NetworkTelemetry } from "../../../src/features/network";
import { CapturePicker, MediaViewer, QualitySliders, RemoteSurface, VideoView, type ScreenStats, type VideoOptions } from "../../../src/features/screen";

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
  if (h.view === "remote") {
    return (
      <RemoteSurface
        connectionId={h.id ?? "c1"}
        locale={locale}
        provider={h.provider === true}
        hasVideo
        stats={h.stats as ScreenStats | undefined}
        onStop={() => log.failures.push("stop")}
        onVideoFailure={(text) => log.failures.push(text)}
      />
    );
  }
  if (h.view === "viewer") {
    const options = (h.options as VideoOptions | undefined) ?? { compression: "light", fps: 30, automatic: true };
    return (
      <MediaViewer
        title="Sharing your screen"
        locale={locale}
        onStop={() => log.failures.push("stop")}
        options={options}
        onApply={async (o) => {
          (log.applied ??= []).push(o);
          if (typeof h.applyError === "string") throw new Error(h.applyError);
        }}
        stats={h.stats as ScreenStats | undefined}
      >
        <div style={{ position: "absolute", inset: 0, background: "#334" }} />
      </MediaViewer>
    );
  }
  if (h.view === "picker") return <Picker locale={locale} />;
  if (h.view === "ports") {
    return (
      <div style={{ padding: 24 }}>
        <PortConfiguration
          connectionId={h.id ?? "c1"}
          feature="tunnel"
          mappings={h.network as Mapping[]}
          active={h.active === true}
          onDone={() => log.failures.push("done")}
          onCancel={() => log.failures.push("cancel")}
        />
      </div>
    );
  }
  if (h.view === "session") {
    return (
      <div style={{ padding: 24 }}>
        <NetworkSession
          connectionId={h.id ?? "c1"}
          feature={(h.feature as "ssh" | "tunnel" | undefined) ?? "tunnel"}
          provider={h.provider === true}
          ended={h.ended === true}
          network={h.network as Mapping[]}
          telemetry={h.telemetry as NetworkTelemetry | undefined}
          config={h.config as NetworkConfig | undefined}
          onStop={() => log.failures.push("stop")}
          onRestart={() => log.failures.push("restart")}
        />
      </div>
    );
  }
  if (h.view === "services") return <Services locale={locale} />;
  return <p>unknown view</p>;
}

createRoot(document.getElementById("root")!).render(<View />);

function Picker({ locale }: { locale: string }) {
  const [value, setValue] = useState((h.value as string | undefined) ?? "primary");
  const [options, setOptions] = useState<VideoOptions>({ compression: "light", fps: 30, automatic: true });
  return (
    <div style={{ width: 560, padding: 24 }}>
      <CapturePicker
        value={value}
        locale={locale}
        onChange={(v) => {
          (log.values ??= []).push(v);
          setValue(v);
        }}
      />
      <QualitySliders options={options} onChange={setOptions} locale={locale} />
    </div>
  );
}

function Services({ locale }: { locale: string }) {
  const [selection, setSelection] = useState<string[]>([]);
  return (
    <div style={{ width: 560, padding: 24 }}>
      <ServicePicker
        feature="tunnel"
        locale={locale}
        selection={selection}
        onSelection={(t) => {
          (log.selections ??= []).push(t);
          setSelection(t);
        }}
      />
    </div>
  );
}
