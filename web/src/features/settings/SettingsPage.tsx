import { type Lookup } from "../../i18n/lookup";
import { ArchiveDialog } from "./ChatPanels";
import { categoryIds, categoryLabel, searchRows, type CategoryId, type SectionText } from "./model";
import "./settings.css";

import { settingsSections, type Row } from "./sections";
import { useSettings } from "./useSettings";

export interface SettingsPageProps {
  t: Lookup;
  language: string;
  // The shell's zoom (0.8 to 1.5) and a change by the given difference.
  zoom: number;
  onZoom: (delta: number) => void;
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
  // Reads the page state again after a preference or setting was saved.
  onRefreshState: () => Promise<void> | void;
  onOpenPorts: () => void;
  // An SSH connection is active: the entry mode cannot change.
  sshActive?: boolean;
}

// The utility page "settings": six categories of rows, a search across all of them, and one
// action at a time with its notice.
export function SettingsPage(props: SettingsPageProps) {
  const settings = useSettings(props);
  const { language, t, s, category, setCategory, query, setQuery, notice, setNotice, archiveOpen, setArchiveOpen } = settings;
  const sections = settingsSections(settings);
  const texts = Object.fromEntries(
    categoryIds.map((c) => [c, sections[c].map((sec): SectionText => ({ ...sec, rows: sec.rows.map(({ id, title, description }) => ({ id, title, description })) }))]),
  ) as Record<CategoryId, SectionText[]>;
  const hits = searchRows(query, language, texts);

  const renderRow = (row: Row) => (
    <div className="settings-row" key={row.id} data-row={row.id}>
      <div>
        <div className="settings-row-title">{row.title}</div>
        {row.description && (
          <div className="settings-row-description">{row.keys ? <kbd dir="ltr">{row.description}</kbd> : row.description}</div>
        )}
      </div>
      {row.control && <div className="settings-row-control">{row.control}</div>}
    </div>
  );
  const rowById = (category: CategoryId, section: string, id: string) =>
    sections[category].find((sec) => sec.id === section)?.rows.find((r) => r.id === id);

  return (
    <div className="settings-page">
      <nav aria-label={t(1020)} role="tablist">
        {categoryIds.map((c) => (
          <button
            key={c}
            type="button"
            role="tab"
            aria-selected={hits === null && category === c}
            onClick={() => {
              setCategory(c);
              setNotice(null);
            }}
          >
            {categoryLabel(language, c)}
          </button>
        ))}
      </nav>
      <input
        type="search"
        aria-label={s("搜索设置", "Search settings")}
        placeholder={s("搜索设置", "Search settings")}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setNotice(null);
        }}
      />
      {notice && (
        <div className={"notice notice-" + notice.kind} role={notice.kind === "error" ? "alert" : "status"}>
          {notice.say(t, language)}
          {notice.kind !== "busy" && (
            <button type="button" aria-label={t(930)} onClick={() => setNotice(null)}>
              ×
            </button>
          )}
        </div>
      )}
      <main className="settings-content">
        {hits === null ? (
          <>
            <h2>{categoryLabel(language, category)}</h2>
            {sections[category].map((sec) => (
              <section key={sec.id} data-section={sec.id}>
                <h3>{sec.title}</h3>
                {sec.description && <p className="muted">{sec.description}</p>}
                {sec.rows.map(renderRow)}
              </section>
            ))}
          </>
        ) : (
          <>
            <h2>{s("搜索结果", "Search results")}</h2>
            {hits.length === 0 && <p>{s("没有匹配的设置。试试主题、终端或备份。", "No matching settings. Try theme, terminal or backup.")}</p>}
            {hits.map((hit) => (
              <section key={hit.category + hit.section.id} data-section={hit.section.id}>
                <p className="kicker">{categoryLabel(language, hit.category)}</p>
                <h3>{hit.section.title}</h3>
                {hit.rows.map((r) => {
                  const row = rowById(hit.category, hit.section.id, r.id);
                  return row ? renderRow(row) : null;
                })}
              </section>
            ))}
          </>
        )}
      </main>
      {archiveOpen && <ArchiveDialog t={t} language={language} onClose={() => setArchiveOpen(false)} />}
    </div>
  );
}
