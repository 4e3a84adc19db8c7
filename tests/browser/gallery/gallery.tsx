// Every screen of the page, one at a time inside the window's frame, for the browser tests.
// "?screen=NAME&theme=dark" picks the screen. The screens that call commands themselves (the
// sign-in screen, the devices hook) and the asynchronous callbacks go over the bridge, which
// the tests route; the other callbacks are noted in `window.__galleryCalls`.
import { StrictMode, useState, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { AppShell } from "../../../src/components/AppShell";
import { HomeScreen } from "../../../src/components/home/HomeScreen";
import { PermissionsScreen } from "../../../src/components/permissions/PermissionsScreen";
import { BusyView } from "../../../src/components/recording/BusyView";
import { CountdownView } from "../../../src/components/recording/CountdownView";
import { PausedView } from "../../../src/components/recording/PausedView";
import { RecordingFailedView } from "../../../src/components/recording/RecordingFailedView";
import { RecordingView } from "../../../src/components/recording/RecordingView";
import { UploadedView } from "../../../src/components/recording/UploadedView";
import { SignInScreen } from "../../../src/components/signin/SignInScreen";
import { UploadFailedView } from "../../../src/components/upload/UploadFailedView";
import { UploadProgressView } from "../../../src/components/upload/UploadProgressView";
import { ThemeProvider } from "../../../src/hooks/useTheme";
import { useDevices } from "../../../src/hooks/useDevices";
import { api, type PermissionKind, type PendingRecording, type StoppedRecording } from "../../../src/lib/api";
import { normalizeError } from "../../../src/lib/bridge";
import "./gallery.css";
import { SHORTCUT as shortcut } from "../../../src/test/fixtures";

declare global {
  interface Window {
    __galleryCalls: string[];
  }
}
window.__galleryCalls = [];
const note = (name: string) => () => void window.__galleryCalls.push(name);

const params = new URLSearchParams(location.search);
const name = params.get("screen") ?? "home";
/** A failure message for the screen's alert ("?message=..."), as the App passes it on. */
const message = params.get("message");
if (params.get("prompted") === "yes") localStorage.setItem("vardel-recorder-screen-prompted", "yes");

const LONG_WORKSPACE = "Northwind Traders International Research and Product Design Workspace";
const LONG_WORD_WORKSPACE = "NorthwindTradersInternationalResearchAndProductDesign";


const entry = (id: string, extra: Partial<PendingRecording> = {}): PendingRecording => ({
  id,
  session_id: id,
  file_path: `/home/person/.local/share/vardel-recorder/recordings/vardel-${id}.mp4`,
  file_name: `vardel-${id}.mp4`,
  content_type: "video/mp4",
  size_bytes: 157_286_400,
  duration_ms: 754_000,
  created_at: "2026-12-14T09:05:00Z",
  click_data: true,
  uploading: false,
  code: null,
  ...extra,
});

const PENDING = [
  entry("s-3", { created_at: "2026-12-16T08:30:00Z", uploading: true, size_bytes: 5_000_000, duration_ms: 31_000 }),
  entry("s-2", { created_at: "2026-12-15T17:45:00Z", click_data: false, code: "concat_failed", duration_ms: 3_725_000 }),
  entry("local:vardel-20261214-090500-12.mp4", { session_id: null, duration_ms: null, click_data: false }),
];

const PROJECT_URL = "http://localhost:25410/projects/p-1";

const stopped: StoppedRecording = {
  session_id: "s-1",
  file_path: "/home/person/.local/share/vardel-recorder/recordings/vardel-20261216-101500.mp4",
  duration_ms: 125_400,
  size_bytes: 48_000_000,
  content_type: "video/mp4",
};

function Home({ variant }: { variant: string }) {
  const devices = useDevices(true);
  const issues = variant === "issues";
  return (
    <HomeScreen
      account={{ workspace_name: issues ? LONG_WORD_WORKSPACE : variant === "ready" ? LONG_WORKSPACE : null, device_name: "" }}
      devices={devices}
      pending={variant === "ready" || issues ? PENDING : []}
      shortcut={issues ? { ...shortcut, registered: false } : variant === "no-shortcut" ? null : shortcut}
      notice={issues ? "The chosen display or microphone is not available anymore. Pick another one and try again." : message}
      gettingReady={variant === "getting-ready"}
      onStart={note("start")}
      onUploadPending={(id) => window.__galleryCalls.push(`upload ${id}`)}
      onRevealPending={(id) => api.revealRecording(id)}
      onDiscardPending={(id) => api.discardPending(id)}
      onFixPermissions={null}
    />
  );
}

function Permissions({ firstRun }: { firstRun: boolean }) {
  const devices = useDevices(true);
  // A failed opening of the settings becomes the screen's notice, as in the App.
  const [notice, setNotice] = useState(params.get("notice") ?? message);
  const openSettings = (kind: PermissionKind) => {
    setNotice(null);
    api.openPermissionSettings(kind).catch((failure: unknown) => setNotice(normalizeError(failure).message));
  };
  return (
    <PermissionsScreen
      permissions={devices.permissions}
      firstRun={firstRun}
      notice={notice}
      onGrant={devices.grant}
      onOpenSettings={openSettings}
      onRefresh={devices.refreshPermissions}
      onRelaunch={() => api.relaunchApp()}
      onContinue={note("continue")}
    />
  );
}

const recordingCommon = {
  shortcut,
  onStop: note("stop"),
  onCancel: note("cancel"),
};

const SCREENS: Record<string, () => ReactNode> = {
  home: () => <Home variant="plain" />,
  "home-ready": () => <Home variant="ready" />,
  "home-issues": () => <Home variant="issues" />,
  "home-getting-ready": () => <Home variant="getting-ready" />,
  "home-no-shortcut": () => <Home variant="no-shortcut" />,
  "permissions-first-run": () => <Permissions firstRun />,
  permissions: () => <Permissions firstRun={false} />,
  signin: () => <SignInScreen onSignedIn={(workspace) => window.__galleryCalls.push(`signed in ${workspace}`)} />,
  countdown: () => <CountdownView remaining={Number(params.get("remaining") ?? 3)} onCancel={note("cancel countdown")} />,
  starting: () => <BusyView label="Starting the recording…" />,
  stopping: () => <BusyView label="Finishing the recording…" />,
  recording: () => (
    <RecordingView
      {...recordingCommon}
      elapsedMs={754_000}
      clicksUnavailable={false}
      sizeWarning={false}
      pausing={false}
      pauseShortcutUnavailable={false}
      error={message}
      onPause={note("pause")}
    />
  ),
  "recording-notices": () => (
    <RecordingView
      {...recordingCommon}
      elapsedMs={3_725_000}
      clicksUnavailable
      sizeWarning
      pausing
      pauseShortcutUnavailable
      error="Could not pause the recording. Try again."
      onPause={note("pause")}
    />
  ),
  paused: () => (
    <PausedView
      {...recordingCommon}
      elapsedMs={61_000}
      clicksUnavailable={false}
      sizeWarning={false}
      resuming={false}
      pauseShortcutUnavailable={false}
      error={message}
      onResume={note("resume")}
    />
  ),
  "paused-notices": () => (
    <PausedView
      {...recordingCommon}
      shortcut={{ ...shortcut, registered: false }}
      elapsedMs={61_000}
      clicksUnavailable
      sizeWarning
      resuming
      pauseShortcutUnavailable={false}
      error="Could not resume the recording. Try again."
      onResume={note("resume")}
    />
  ),
  "recording-failed": () => (
    <RecordingFailedView
      message={message ?? "The screen capture stopped unexpectedly. The display may have been disconnected."}
      recording={stopped}
      onUpload={note("upload")}
      onDiscard={note("discard")}
      onBack={note("back")}
    />
  ),
  "recording-failed-nothing": () => (
    <RecordingFailedView
      message="The screen capture could not start writing the recording."
      recording={null}
      onUpload={note("upload")}
      onDiscard={note("discard")}
      onBack={note("back")}
    />
  ),
  uploaded: () => (
    <UploadedView
      workspaceName={params.get("long") ? LONG_WORD_WORKSPACE : "Acme"}
      clicksUnavailable={Boolean(params.get("long"))}
      autoStopped={Boolean(params.get("long"))}
      projectUrl={PROJECT_URL}
      onOpen={() => api.openProject(PROJECT_URL)}
      onReveal={() => api.revealRecording("s-1")}
      onNew={note("new")}
    />
  ),
  uploading: () => (
    <UploadProgressView
      workspaceName={null}
      sent={0}
      total={0}
      clicksUnavailable={false}
      autoStopped={false}
      error={null}
      onCancel={note("cancel upload")}
    />
  ),
  "uploading-notices": () => (
    <UploadProgressView
      workspaceName={LONG_WORKSPACE}
      sent={1_181_116_006}
      total={2_362_232_012}
      clicksUnavailable
      autoStopped
      error="Could not cancel the upload. Try again."
      onCancel={note("cancel upload")}
    />
  ),
  "upload-failed": () => (
    <UploadFailedView
      error={{ code: params.get("code") ?? "network", message: params.get("message") ?? "Could not reach Vardel. Check your connection and try again." }}
      onRetry={note("retry")}
      onUploadHere={note("upload here")}
      onDiscard={() => api.discardPending("s-1")}
      onReveal={() => api.revealRecording("s-1")}
      onBack={note("back")}
      onSignIn={note("sign in")}
    />
  ),
};

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider>
      <AppShell>{SCREENS[name]?.() ?? <p>No screen named {name}</p>}</AppShell>
    </ThemeProvider>
  </StrictMode>,
);
