// The chat page and its recent chats list as the shell will hold them, for the Chromium test.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/styles/brand.css";
import "../../../src/styles/app.css";
import { ChatPage } from "../../../src/features/chat/ChatPage";
import type { ChatState } from "../../../src/features/chat/model";
import { RecentChats } from "../../../src/features/chat/RecentChats";
import { makeLookup } from "../../../src/i18n/lookup";

const query = new URLSearchParams(window.location.search);
const language = query.get("lang") ?? "en";
document.documentElement.lang = language;
document.documentElement.dataset.theme = query.get("theme") === "dark" ? "dark" : "light";
const t = makeLookup(language);

function Harness() {
  const [selected, setSelected] = useState("");
  const [state, setState] = useState<ChatState | null>(null);
  return (
    <div style={{ display: "grid", gridTemplateColumns: "260px 1fr", height: "100vh" }}>
      <aside style={{ padding: 12, borderInlineEnd: "1px solid var(--line)" }}>
        <RecentChats state={state} language={language} t={t} selected={selected} onSelect={setSelected} />
      </aside>
      <main style={{ minHeight: 0 }}>
        <ChatPage t={t} language={language} active selected={selected} onSelect={setSelected} onState={setState} />
      </main>
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Harness />);
