import { firstLine, type Lookup } from "../i18n/lookup";

// Holds a page's place until its view is built; it shows the page's own title and description.
export function Placeholder({ t, titleKey, active }: { t: Lookup; titleKey: number; active: boolean }) {
  const text = t(titleKey);
  const rest = text.slice(firstLine(text).length).trim();
  return (
    <div className="placeholder panel" data-active={active ? "true" : "false"} data-reveal="">
      <h1 className="brand" data-reveal-part="">
        {firstLine(text)}
      </h1>
      {rest !== "" && <p data-reveal-part="">{rest}</p>}
    </div>
  );
}
