// Every service method the page calls. A C++-side test compares this list
// with the service's method table, so add a name here before calling it.
export const serviceMethods = [
  "State",
  "CheckStartupAccess",
  "CompleteStartupAccess",
  "StartupAccessReady",
  "OpenHelpPage",
  "CheckUpdates",
  "StopConnection",
  "StartAutomaticConnection",
  "AutomaticConnectionState",
  "ConfirmPairing",
  "RetryAutomaticConnection",
  "StartConnection",
  "ConnectionState",
  "ConnectionInput",
  "ReadTerminal",
  "VideoSocket",
  "InputReleaseState",
  "ConnectionLogs",
  "ConnectionHistory",
  "SavedConnections",
  "SetSavedConnectionState",
  "StartRememberedConnection",
  "ReconnectSavedConnection",
  "CaptureSources",
  "CapturePreview",
  "SelectCaptureRegion",
  "RestoreCaptureWindow",
  "NetworkProfiles",
  "SaveNetworkProfile",
  "NetworkServices",
  "ReadPairingQR",
  "DecodePairingFrame",
  "JoinPairingFrames",
  "CheckLocalPort",
  "InspectPortConnectivity",
  "InspectAllPortAvailability",
  "CancelPortConnectivity",
  "PortScanProgress",
  "CheckPortAvailability",
] as const;

export type ServiceMethod = (typeof serviceMethods)[number];

// Commands of the window itself; the shell answers them, not the service table.
export const windowCommands = [
  "WindowQuit",
  "WindowMinimise",
  "WindowToggleMaximise",
  "WindowIsMaximised",
  "WindowIsFullscreen",
  "WindowFullscreen",
  "WindowUnfullscreen",
  "WindowStartMove",
  "WindowStartResize",
  "ClipboardReadText",
  "ClipboardWriteText",
] as const;

export type WindowCommand = (typeof windowCommands)[number];
