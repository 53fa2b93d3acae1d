import { useCallback, useEffect, useState } from "react";
import type { VideoOptions } from "../screen";
import type { ConnectionDefaults } from "../../shell/defaults";
import { endpointText, expiryFor, oneSessionSource, provideMinutes } from "./rules";
import { readinessKey, type PortEntry, type Readiness } from "./terminal/TerminalSetup";
import type { Action, Feature, SshMode, TerminalOptions } from "./types";

// The set-up values of a provide, for every feature: what a start sends and whether it may.
export function useSetup(feature: Feature, mode: SshMode, terminalShell: string, defaults: ConnectionDefaults) {
  const [source, setSource] = useState("primary");
  const [screenMinutes, setScreenMinutes] = useState(defaults.screenMinutes);
  const [localVideo, setLocalVideo] = useState<VideoOptions>({ compression: "light", fps: defaults.fps, automatic: defaults.automatic });
  const [terminal, setTerminal] = useState<TerminalOptions>({ shell: "default", directory: "", minutes: defaults.terminalMinutes, note: "" });
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [portEntry, setPortEntry] = useState<PortEntry>({ manual: false, text: "" });
  const [targets, setTargets] = useState<string[]>([]);
  const [networkMinutes, setNetworkMinutes] = useState(defaults.networkMinutes);
  const [servicesRead, setServicesRead] = useState(false);

  // The durations follow the defaults, which the service may answer after this page mounted.
  useEffect(() => {
    setScreenMinutes(defaults.screenMinutes);
    setTerminal((o) => ({ ...o, minutes: defaults.terminalMinutes }));
    setNetworkMinutes(defaults.networkMinutes);
  }, [defaults.screenMinutes, defaults.terminalMinutes, defaults.networkMinutes]);

  const setupReady = readiness !== null && readiness.ready && readiness.key === readinessKey(terminalShell, terminal);
  const oneSession = oneSessionSource(feature, mode, source, terminal);
  // An SSH provide needs its terminal checked, or the services read; the others need a source.
  const sshReady = mode === "embedded" ? setupReady : servicesRead;
  const ready = feature === "ssh" ? sshReady : feature === "tunnel" ? targets.length > 0 : source !== "";

  // What a start sends; a screen start fixes its options without HDR first.
  const request = (action: Action) => {
    const screenOptions = { ...localVideo, hdr: false };
    if (feature === "screen" || feature === "remote") setLocalVideo(screenOptions);
    const setup = { feature, mode, terminal, screenMinutes, networkMinutes };
    const endpoint = endpointText({ ...setup, action, source, screenOptions, targets, allowRemote: defaults.allowRemoteConfig });
    return { endpoint, expiry: expiryFor(provideMinutes(setup)) };
  };

  const onReady = useCallback((r: Readiness | null) => setReadiness(r), []);
  return {
    source, setSource, screenMinutes, setScreenMinutes, localVideo, setLocalVideo, terminal, setTerminal,
    portEntry, setPortEntry, targets, setTargets, networkMinutes, setNetworkMinutes, setServicesRead, onReady,
    oneSession, sshReady, ready, request,
  };
}

export type Setup = ReturnType<typeof useSetup>;
