import { revealPart } from "../components/motion";
import { firstLine, type Lookup } from "../i18n/lookup";

// Holds a page's place until its view is built; it shows the page's own title and description.
export function Placeholder({ t, titleKey, active }: { t: Lookup; titleKey: number; active: boolean }) {
  const text = t(titleKey);
  const rest = text.slice(firstLine(text).length).trim();
  return (
    <div className="placeholder panel" data-active={active ? "true" : "false"} data-reveal="">
      <h1 className="brand" {...revealPart(0)}>
        {firstLine(text)}
      </h1>
      {rest !== "" && <p {...revealPart(1)}>{rest}</p>}
    </div>
  );
}
