import { useState } from "react";
import "./diagnostics.css";
import { sentence } from "../../i18n/lookup";
import {
  actionLabel,
  figures,
  formatBytes,
  historyDuration,
  historyFeatureLabel,
  historyTime,
  phaseLabel,
  phaseTone,
  uniqueSessions,
  type HistorySession,
} from "./history";

export interface HistorySummaryProps {
  // The sessions as the host last read them (ConnectionHistory).
  sessions: HistorySession[];
  language: string;
  // Only the table, without heading and figures.
  compact?: boolean;
  onRefresh?: () => void;
}

// The connection statistics of the saved-connections manager.
export function HistorySummary({ sessions, language, compact, onRefresh }: HistorySummaryProps) {
  const s = (zh: string, en: string) => sentence(language, zh, en);
  const unknown = s("未知", "Unknown");
  const list = uniqueSessions(sessions);
  const f = figures(list);
  const [open, setOpen] = useState<string | null>(null);
  return (
    <section className="history-summary" data-testid="history-summary">
      {!compact && (
        <header>
          <p className="kicker">{s("会话", "Sessions")}</p>
          <h3>{s("连接统计", "Connection statistics")}</h3>
          <p className="muted">
            {s(
              "保留最近 256 次连接尝试。未测量的流量和中断时间仍为未知。",
              "Keeps the latest 256 connection attempts. Unmeasured traffic and interruption times remain unknown.",
            )}
          </p>
          {onRefresh && (
            <button type="button" onClick={onRefresh}>
              {s("刷新", "Refresh")}
            </button>
          )}
          <dl className="history-figures">
            <dt>{s("会话", "Sessions")}</dt>
            <dd>{f.sessions}</dd>
            <dt>{s("已结束", "Ended")}</dt>
            <dd>{f.ended}</dd>
            <dt>{s("已观测发送", "Observed sent")}</dt>
            <dd>{formatBytes(f.sent, unknown)}</dd>
            <dt>{s("已观测接收", "Observed received")}</dt>
            <dd>{formatBytes(f.received, unknown)}</dd>
          </dl>
        </header>
      )}
      {list.length === 0 ? (
        <div className="empty">
          <p>{s("还没有会话", "No sessions yet")}</p>
          <p className="muted">{s("连接记录会自动显示在这里。", "Your connection records will appear here automatically.")}</p>
        </div>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{s("时间", "Time")}</th>
              <th>{s("连接 / 角色", "Connection / role")}</th>
              <th>{s("状态", "Status")}</th>
              <th>{s("时长", "Duration")}</th>
              <th>{s("流量", "Traffic")}</th>
            </tr>
          </thead>
          <tbody>
            {list.map((e) => {
              const id = e.sessionId ?? "";
              const expanded = open === id;
              return [
                <tr key={id} className="history-row" data-testid="history-row" onClick={() => setOpen(expanded ? null : id)}>
                  <td>
                    <button
                      type="button"
                      className="history-toggle"
                      aria-expanded={expanded}
                      onClick={(click) => {
                        click.stopPropagation();
                        setOpen(expanded ? null : id);
                      }}
                    >
                      {historyTime(e.attemptStartedAt, language, unknown)}
                    </button>
                  </td>
                  <td>
                    {historyFeatureLabel(language, e.feature ?? "")} · {actionLabel(language, e.action ?? "")}
                  </td>
                  <td>
                    <span className={"badge badge-" + phaseTone(e.phase ?? "")}>{phaseLabel(language, e.phase ?? "")}</span>
                  </td>
                  <td data-testid="history-duration">{historyDuration(e.startedAt, e.endedAt, language, unknown)}</td>
                  <td>
                    <bdi>{formatBytes(e.sentBytes, unknown)} ↑</bdi> · <bdi>{formatBytes(e.receivedBytes, unknown)} ↓</bdi>
                  </td>
                </tr>,
                expanded && (
                  <tr key={id + "-detail"} className="history-detail">
                    <td colSpan={5}>
                      <dl>
                        <dt>{s("尝试", "Attempt")}</dt>
                        <dd>{historyTime(e.attemptStartedAt, language, unknown)}</dd>
                        <dt>{s("开始", "Started")}</dt>
                        <dd>{historyTime(e.startedAt, language, unknown)}</dd>
                        <dt>{s("结束", "Ended")}</dt>
                        <dd>{historyTime(e.endedAt, language, unknown)}</dd>
                        <dt>{s("结束原因", "End reason")}</dt>
                        <dd>{e.endReason || unknown}</dd>
                        <dt>{s("会话 ID", "Session ID")}</dt>
                        <dd>
                          <code>{id}</code>
                        </dd>
                      </dl>
                    </td>
                  </tr>
                ),
              ];
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
