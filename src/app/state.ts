// The page's state record and the rules that turn it, with the account and the permissions, into
// the view that the window shows.
import type { Account, Permissions, StoppedRecording, UploadedRecording } from "../lib/api";
import type { AppError } from "../lib/bridge";

export type AppState =
  | { kind: "loading" }
  | { kind: "unreachable"; title: string; message: string }
  | { kind: "signin" }
  | { kind: "ready" }
  | { kind: "permissions" }
  | { kind: "countdown"; remaining: 3 | 2 | 1 }
  | { kind: "starting" }
  | { kind: "recording" }
  | { kind: "paused" }
  | { kind: "stopping" }
  | { kind: "uploading"; id: string; sent: number; total: number }
  | { kind: "upload_failed"; id: string; error: AppError }
  | { kind: "done"; upload: UploadedRecording }
  | { kind: "recording_failed"; message: string; recording: StoppedRecording | null };

export type AppKind = AppState["kind"];

/** How an upload is sent: by session id, as a new recording, or as a retry of a pending one. */
export type UploadMode = "upload" | "new" | "retry";

export const COUNTDOWN_SECONDS = 3;
export const COUNTDOWN_STEP_MS = 1000;
/** Between hiding the window and starting the capture, so the window is gone from the picture. */
export const HIDE_DELAY_MS = 300;

/** States in which the native side must not start, restart or install on its own. */
export const BUSY_KINDS: ReadonlySet<AppKind> = new Set(["countdown", "starting", "stopping", "uploading"]);
/** Views during which an update may restart the program. */
export const IDLE_KINDS: ReadonlySet<AppKind> = new Set([
  "signin",
  "unreachable",
  "ready",
  "permissions",
  "done",
  "upload_failed",
  "recording_failed",
]);
/** Views whose header carries the settings menu (when an account is known). */
export const MENU_KINDS: ReadonlySet<AppKind> = new Set(["ready", "permissions", "done", "upload_failed", "recording_failed"]);
/** Views that show the page's notice; a failed sign-out elsewhere is shown on its own screen. */
export const NOTICE_KINDS: ReadonlySet<AppKind> = new Set(["ready", "permissions"]);
/**
 * Views in which the window coming forward reads the device lists again. None of a recording
 * counting down, starting, running, paused or finishing: it keeps the devices it started with.
 */
export const DEVICE_READ_KINDS: ReadonlySet<AppKind> = new Set([
  "ready",
  "permissions",
  "uploading",
  "upload_failed",
  "done",
  "recording_failed",
]);
/** States from which a start request of the tray or the shortcut goes home and starts. */
export const RESTARTABLE_KINDS: ReadonlySet<AppKind> = new Set(["ready", "done", "upload_failed", "recording_failed"]);

export type PermissionRule = {
  permissions: Permissions | null;
  permissionsOpen: boolean;
  permissionsSetupDone: boolean;
  mac: boolean;
};

/**
 * The permissions screen shows while it is latched open, while screen recording is not granted,
 * and on macOS until the first-run set-up is finished while the microphone or input monitoring is
 * not granted. Unread permissions open nothing by themselves.
 */
export function needsPermissions({ permissions, permissionsOpen, permissionsSetupDone, mac }: PermissionRule): boolean {
  if (permissionsOpen) return true;
  if (!permissions) return false;
  if (permissions.screen !== "granted") return true;
  return mac && !permissionsSetupDone && (permissions.microphone !== "granted" || permissions.input_monitoring !== "granted");
}

/** What a failed account check at start-up says: its title and its text. */
export type AccountError = { title: string; message: string };

export const UNREACHABLE_TITLE = "Can't reach Vardel";
export const KEYRING_FAILED_TITLE = "Can't open the keyring";
export const KEYRING_FAILED_TEXT =
  "Vardel Recorder keeps your sign-in in the system keyring, and the keyring did not open: it stayed locked, or it is not running. Unlock it, then try again.";

/**
 * The service was reached or not; a keyring that failed is named as such, since nothing was
 * asked of the service and nothing was being saved.
 */
export function accountErrorOf(error: AppError): AccountError {
  if (error.code === "keychain_unavailable") return { title: KEYRING_FAILED_TITLE, message: KEYRING_FAILED_TEXT };
  return { title: UNREACHABLE_TITLE, message: error.message };
}

export type ViewInputs = PermissionRule & {
  account: Account | null;
  accountError: AccountError | null;
  permissionsLoaded: boolean;
};

/** The state that decides the screen: the home state splits by account and permissions. */
export function viewState(state: AppState, inputs: ViewInputs): AppState {
  if (state.kind !== "ready") return state;
  if (!inputs.account) {
    return inputs.accountError !== null ? { kind: "unreachable", ...inputs.accountError } : { kind: "signin" };
  }
  if (!inputs.permissionsLoaded) return { kind: "loading" };
  return needsPermissions(inputs) ? { kind: "permissions" } : state;
}
