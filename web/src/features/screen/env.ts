import { call } from "../../api/call";
import type { ClientEnv } from "./videoClient";

export const pageEnv: ClientEnv = {
  now: () => performance.now(),
  videoSocket: (id) => call("VideoSocket", id),
  connectionInput: (id, kind, value) => call("ConnectionInput", id, kind, value),
  openSocket: (url, protocols) => new WebSocket(url, protocols),
};
