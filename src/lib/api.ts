// The command object: one method per command the page calls, each sending exactly the argument
// object the native side reads. Records are the native side's JSON, used as they arrive (keys in
// snake_case); only argument keys are camelCase.
import { invoke } from "./bridge";

export type PermissionState = "granted" | "denied" | "unknown";
export type PermissionKind = "screen" | "microphone" | "input_monitoring";
export type RecorderPhase = "idle" | "starting" | "recording" | "paused" | "stopping";

export type Account = { workspace_name: string | null; device_name: string };
export type SignInLink = { user_code: string; connect_url: string; browser_opened: boolean };
export type Display = {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scale_factor: number;
  is_primary: boolean;
};
export type Microphone = { id: string; name: string };
export type Permissions = {
  screen: PermissionState;
  microphone: PermissionState;
  input_monitoring: PermissionState;
};
export type StartedRecording = { session_id: string; file_path: string };
export type StoppedRecording = {
  session_id: string;
  file_path: string;
  duration_ms: number;
  size_bytes: number;
  content_type: string;
};
export type RecordingStatus = {
  phase: RecorderPhase;
  session_id: string | null;
  file_path: string | null;
  elapsed_ms: number;
  size_warning: boolean;
  recovering: boolean;
};
export type PendingRecording = {
  id: string;
  session_id: string | null;
  file_path: string;
  file_name: string;
  content_type: string;
  size_bytes: number;
  duration_ms: number | null;
  created_at: string;
  click_data: boolean;
  uploading: boolean;
  code: string | null;
};
export type ShortcutStatus = {
  accelerator: string;
  label: string;
  registered: boolean;
  pause_accelerator: string;
  pause_label: string;
  pause_registered: boolean;
  /** A panel shows the tray icon now (the desktop may have none). */
  tray_shown: boolean;
};
export type UploadedRecording = {
  id: string;
  session_id: string;
  project_id: string;
  project_url: string;
  file_path: string;
};
export type UploadProgress = {
  id: string;
  session_id: string | null;
  sent_bytes: number;
  total_bytes: number;
};
export type UpdateStatus = { current_version: string } & (
  | { state: "disabled" | "idle" | "checking" | "up_to_date" }
  | { state: "downloading"; version: string; percent: number | null }
  | { state: "ready"; version: string; notes?: string | null }
  | { state: "failed"; message: string }
);

export const api = {
  signInStart: () => invoke<SignInLink>("sign_in_start"),
  signInCancel: () => invoke<null>("sign_in_cancel"),
  reopenSignIn: () => invoke<null>("reopen_sign_in"),
  currentAccount: () => invoke<Account | null>("current_account"),
  signOut: () => invoke<null>("sign_out"),
  listDisplays: () => invoke<Display[]>("list_displays"),
  listMicrophones: () => invoke<Microphone[]>("list_microphones"),
  checkPermissions: () => invoke<Permissions>("check_permissions"),
  requestPermission: (kind: PermissionKind) => invoke<Permissions>("request_permission", { kind }),
  openPermissionSettings: (kind: PermissionKind) => invoke<null>("open_permission_settings", { kind }),
  startRecording: (displayId: string, micId: string | null, zoomOnTyping: boolean) =>
    invoke<StartedRecording>("start_recording", { displayId, micId, zoomOnTyping }),
  pauseRecording: () => invoke<null>("pause_recording"),
  resumeRecording: () => invoke<null>("resume_recording"),
  stopRecording: () => invoke<StoppedRecording>("stop_recording"),
  cancelRecording: () => invoke<null>("cancel_recording"),
  recordingStatus: () => invoke<RecordingStatus>("recording_status"),
  uploadRecording: (sessionId: string) => invoke<UploadedRecording>("upload_recording", { sessionId }),
  retryPending: (id: string) => invoke<UploadedRecording>("retry_pending", { id }),
  uploadAsNew: (id: string) => invoke<UploadedRecording>("upload_as_new", { id }),
  cancelUpload: (id: string) => invoke<null>("cancel_upload", { id }),
  listPending: () => invoke<PendingRecording[]>("list_pending"),
  discardPending: (id: string) => invoke<null>("discard_pending", { id }),
  revealRecording: (id: string) => invoke<null>("reveal_recording", { id }),
  shortcutStatus: () => invoke<ShortcutStatus>("shortcut_status"),
  hideMainWindow: () => invoke<null>("hide_main_window"),
  showMainWindow: () => invoke<null>("show_main_window"),
  relaunchApp: () => invoke<null>("relaunch_app"),
  openProject: (projectUrl: string) => invoke<null>("open_project", { projectUrl }),
  setUiBusy: (busy: boolean) => invoke<null>("set_ui_busy", { busy }),
  updateStatus: () => invoke<UpdateStatus>("update_status"),
  checkForUpdate: () => invoke<UpdateStatus>("check_for_update"),
  installUpdate: () => invoke<null>("install_update"),
};
