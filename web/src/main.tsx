import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/brand.css";
import "./styles/app.css";
import { takeToken } from "./api/call";
import { startResize } from "./api/windowCommands";
import { Gate } from "./features/gate/Gate";
import { Root } from "./shell/Root";

takeToken();

// Before the first state the page speaks Chinese.
document.documentElement.lang = "zh";

const edges = ["n", "s", "e", "w", "ne", "nw", "se", "sw"];

function App() {
  return (
    <>
      <Gate>{() => <Root />}</Gate>
      {typeof window.cadrem?.call === "function" &&
        edges.map((edge) => (
          <div
            key={edge}
            className={`resize-edge resize-${edge}`}
            onMouseDown={(e) => {
              if (e.button === 0) startResize(edge);
            }}
          />
        ))}
    </>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
