// Network services views ("tunnel" and "ssh" existing), mounted by the feature page.
//
// ServicePicker — before a provide: feature, selection (targets, at most 128), onSelection(targets),
//   onRead?(read), locale, disabled?.
// ProfilesDialog — the "Saved profiles" button and dialog: feature, role, targets, ports?, onUse(profile).
// PortConfiguration — joining side: connectionId, feature, mappings (snapshot `network`), active
//   (false during approval: sends "network-ports" then "approve"), onDone() (read the snapshot again /
//   back to the overview), onCancel().
// NetworkSession — live view: connectionId, feature, provider, ended, network, telemetry?
//   (`networkTelemetry`), config? (`networkConfig`), stopping?, stopError?, onStop(), onRestart().
import "./network.css";
export { ServicePicker, type ServicePickerProps } from "./ServicePicker";
export { ProfilesDialog, type ProfilesDialogProps } from "./ProfilesDialog";
export { PortConfiguration, type PortConfigurationProps } from "./PortConfiguration";
export { NetworkSession, type NetworkSessionProps, type NetworkTelemetry, type NetworkConfig } from "./NetworkSession";
export type { LocalService, Mapping, NetworkProfile } from "./rules";
