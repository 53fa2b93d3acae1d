// Every method the page calls, with its arguments and its reply: the page's one typed view of the
// service's method table, as the handlers decode and write them. A C++ test reads this file and
// compares it with the table both ways (names and argument counts), so a method is added here
// before it is called, and `call()` accepts nothing else.
import type { ChooserListing, ChooserRequest } from "../components/FileChooser";
import type { ChatState, Invitation, Message, MessagePage } from "../features/chat/model";
import type { HistorySession, ProbeResult, Snapshot, TerminalCheck } from "../features/connection/types";
import type { HealthState } from "../features/diagnostics/health";
import type { LogRow } from "../features/diagnostics/logRows";
import type { Availability, PortRecord, PortReport, ProbeResult as PortProbe } from "../features/diagnostics/ports";
import type { Offer, SessionSnapshot } from "../features/files/transferText";
import type { AccessItem } from "../features/gate/gateText";
import type { LocalService, NetworkProfile } from "../features/network/rules";
import type { WindowSource } from "../features/screen/CapturePicker";
import type { BackupSettings } from "../features/settings/BackupPanel";
import type { ConnectionDefaults, consentFields } from "../shell/defaults";
import type { PageState } from "../shell/pageState";

// Replies that no feature keeps a record of its own for.
export interface StartupAccess {
  items: AccessItem[];
  consented: boolean;
}
export interface UpdateCheck {
  status: string;
  current: string;
  latest: string;
}
// The service's part of the connection defaults: what a share grants.
export type ConsentDefaults = Pick<ConnectionDefaults, (typeof consentFields)[number]>;
export interface SavedConnection {
  id: string;
  feature: string;
  action: string;
  name: string;
  createdAt: number;
  expiresAt: number;
  paused: boolean;
  revoked: boolean;
  expired: boolean;
  sessionId?: string;
  phase?: string;
  error?: string;
}
export interface TerminalOutput {
  data: string; // base64
  next: number;
  skipped?: number;
}
export interface TerminalPort {
  port: number;
  available: boolean;
}
export interface TerminalVerification {
  credential: string;
  account: string;
  directory: string;
}
export interface CapturePreview {
  image: string;
  bounds: { x: number; y: number; width: number; height: number };
}
export interface VideoSocket {
  url: string;
  token: string;
}
export interface DecoderReport {
  h264: boolean;
  vp8: boolean;
}

// One row: the argument tuple (named as the handler names them) and the reply; both are seen by
// the compiler only. A method without a reply answers null.
interface Row<A extends unknown[], R> {
  args: A;
  reply: R;
}
const row = <A extends unknown[] = [], R = null>() => ({}) as Row<A, R>;

// Kept in the C++ test's reading order: `Name: row<[arguments], Reply>(),` on one line each.
export const serviceTable = {
  State: row<[], PageState>(),
  // settings and diagnostics
  AppVersion: row<[], string>(),
  SavePreferences: row<[text: string]>(),
  SaveSettings: row<[text: string]>(),
  ConnectionDefaults: row<[], ConsentDefaults>(),
  SaveConnectionDefaults: row<[change: string], ConsentDefaults>(),
  HealthCheckState: row<[], HealthState>(),
  StartHealthCheck: row<[], HealthState>(),
  CancelHealthCheck: row<[]>(),
  ChatState: row<[], ChatState>(),
  ChatSetNickname: row<[name: string], ChatState>(),
  ChatPause: row<[conversation: string, paused: boolean]>(),
  ChatMessages: row<[conversation: string, before: number], MessagePage>(),
  ChatArchive: row<[conversation: string, archived: boolean]>(),
  ChatBackupSettings: row<[], BackupSettings>(),
  ChatSaveBackupSettings: row<[request: string], BackupSettings>(),
  ChatChooseBackupDirectory: row<[], BackupSettings>(),
  ChatBackupNow: row<[], BackupSettings>(),
  ChatRestoreLocalBackup: row<[]>(),
  ChatExportBackup: row<[password: string]>(),
  ChatRestoreBackup: row<[password: string]>(),
  CheckStartupAccess: row<[], StartupAccess>(),
  CompleteStartupAccess: row<[accepted: boolean]>(),
  StartupAccessReady: row<[], boolean>(),
  OpenHelpPage: row<[page: string]>(),
  CheckUpdates: row<[], UpdateCheck>(),
  // connections
  StopConnection: row<[id: string]>(),
  StartAutomaticConnection: row<[feature: string, action: string, endpoint: string, input: string], Snapshot>(),
  AutomaticConnectionState: row<[id: string], Snapshot>(),
  ConfirmPairing: row<[id: string, value: string]>(),
  RetryAutomaticConnection: row<[id: string], Snapshot>(),
  ConnectionInput: row<[id: string, kind: string, value: string]>(),
  ReadTerminal: row<[id: string, after: number], TerminalOutput>(),
  VideoSocket: row<[id: string], VideoSocket>(),
  ConnectionLogs: row<[], LogRow[]>(),
  ConnectionHistory: row<[], HistorySession[]>(),
  SavedConnections: row<[], SavedConnection[]>(),
  SetSavedConnectionState: row<[id: string, action: string]>(),
  StartRememberedConnection: row<[feature: string, action: string, endpoint: string, input: string, expiry: string], Snapshot>(),
  ReconnectSavedConnection: row<[id: string], Snapshot>(),
  MeasureConnection: row<[id: string, kind: string], ProbeResult>(),
  CancelConnectionMeasurement: row<[id: string]>(),
  // screen
  CaptureSources: row<[], WindowSource[]>(),
  CapturePreview: row<[source: string], CapturePreview>(),
  SelectCaptureRegion: row<[], string>(),
  RestoreCaptureWindow: row<[source: string]>(),
  // network
  NetworkProfiles: row<[], NetworkProfile[]>(),
  SaveNetworkProfile: row<[profile: string, remove: boolean], NetworkProfile[]>(),
  NetworkServices: row<[feature: string], LocalService[]>(),
  // pairing codes
  ReadPairingQR: row<[], string>(),
  DecodePairingFrame: row<[url: string], string>(),
  JoinPairingFrames: row<[texts: string[]], string>(),
  // ports
  CheckLocalPort: row<[port: PortRecord], PortProbe>(),
  InspectPortConnectivity: row<[id: string], PortReport>(),
  InspectAllPortAvailability: row<[id: string], PortReport>(),
  CancelPortConnectivity: row<[id: string]>(),
  PortScanProgress: row<[id: string], number>(),
  CheckPortAvailability: row<[port: number], Availability>(),
  // terminal
  CheckTerminal: row<[options: string], TerminalCheck>(),
  CheckTerminalPort: row<[port: number], TerminalPort>(),
  VerifyTerminalAccount: row<[options: string, account: string, password: string], TerminalVerification>(),
  RevokeTerminalAccount: row<[credential: string]>(),
  // chat
  ChatInviteWithExpiry: row<[conversation: string, kind: string, name: string, expiry: string], Invitation>(),
  ChatJoinWithExpiry: row<[input: string, expiry: string], Invitation>(),
  ChatInvitation: row<[id: string], Invitation>(),
  ChatCancelInvite: row<[id: string]>(),
  ChatConfirmWords: row<[id: string, code: string]>(),
  ChatSend: row<[conversation: string, body: string], Message>(),
  ChatRead: row<[conversation: string]>(),
  ChatLeave: row<[conversation: string]>(),
  ChatRemoveMember: row<[conversation: string, member: string]>(),
  // file transfer
  FileTransferCreate: row<[], SessionSnapshot>(),
  FileTransferJoin: row<[invitation: string], SessionSnapshot>(),
  FileTransferState: row<[session: string], SessionSnapshot>(),
  FileTransferChooseSource: row<[session: string], Offer>(),
  FileTransferChooseDestination: row<[session: string, transfer: string], string>(),
  FileTransferAccept: row<[session: string, transfer: string, target: string]>(),
  FileTransferReject: row<[session: string, transfer: string]>(),
  FileTransferCancel: row<[session: string, transfer: string]>(),
  FileTransferDiscard: row<[session: string, transfer: string]>(),
  FileTransferStop: row<[session: string]>(),
  // browser mode's file dialogs
  BrowseFolder: row<[path: string, hidden: boolean], ChooserListing>(),
  PendingFileDialog: row<[], ChooserRequest | null>(),
  AnswerFileDialog: row<[id: string, path: string]>(),
};

// Commands of the window itself; the shell answers them, not the service table.
export const windowTable = {
  WindowQuit: row<[]>(),
  WindowMinimise: row<[]>(),
  WindowToggleMaximise: row<[]>(),
  WindowIsMaximised: row<[], boolean>(),
  WindowIsFullscreen: row<[], boolean>(),
  WindowFullscreen: row<[]>(),
  WindowUnfullscreen: row<[]>(),
  WindowStartMove: row<[]>(),
  WindowStartResize: row<[edge: string]>(),
  ClipboardReadText: row<[], string>(),
  ClipboardWriteText: row<[text: string]>(),
  WindowReportDecoders: row<[probe: DecoderReport]>(),
};

export type ServiceMethod = keyof typeof serviceTable;
export type WindowCommand = keyof typeof windowTable;
export type Method = ServiceMethod | WindowCommand;
type Table = typeof serviceTable & typeof windowTable;
export type Args<M extends Method> = Table[M]["args"];
export type Reply<M extends Method> = Table[M]["reply"];

export const serviceMethods = Object.keys(serviceTable) as ServiceMethod[];
export const windowCommands = Object.keys(windowTable) as WindowCommand[];

// The methods that may open a file dialog: in browser mode the page draws it meanwhile.
export const dialogMethods: readonly ServiceMethod[] = [
  "FileTransferChooseSource",
  "FileTransferChooseDestination",
  "ReadPairingQR",
  "ChatExportBackup",
  "ChatRestoreBackup",
  "ChatRestoreLocalBackup",
  "ChatChooseBackupDirectory",
];
