// What the window shows for a view: the frame with its header menu and update banner, and the
// screen for the view with the data and callbacks the App gives it.
import { CircleAlert, LoaderCircle } from "lucide-react";
import { AppShell } from "../components/AppShell";
import { CenteredPanel } from "../components/CenteredPanel";
import { ErrorAlert } from "../components/ErrorAlert";
import { KeyringPromptNotice } from "../components/KeyringPromptNotice";
import { SettingsMenu } from "../components/SettingsMenu";
import { ThemeToggle } from "../components/ThemeToggle";
import { Button } from "../components/ui/button";
import { UpdateBanner } from "../components/UpdateBanner";
import type { Updates } from "../hooks/useUpdates";
import type { Account } from "../lib/api";
import type { Settings } from "../lib/storage";
import { HomeScreen, type HomeScreenProps } from "../components/home/HomeScreen";
import { PermissionsScreen, type PermissionsScreenProps } from "../components/permissions/PermissionsScreen";
import { BusyView } from "../components/recording/BusyView";
import { CountdownView } from "../components/recording/CountdownView";
import { PausedView } from "../components/recording/PausedView";
import { RecordingFailedView, type RecordingFailedViewProps } from "../components/recording/RecordingFailedView";
import { RecordingView } from "../components/recording/RecordingView";
import { UploadedView, type UploadedViewProps } from "../components/recording/UploadedView";
import { SignInScreen } from "../components/signin/SignInScreen";
import { UploadFailedView, type UploadFailedViewProps } from "../components/upload/UploadFailedView";
import { UploadProgressView, type UploadProgressViewProps } from "../components/upload/UploadProgressView";
import { IDLE_KINDS, MENU_KINDS, type AppState } from "./state";

type LiveCallbacks = {
  elapsedMs: number;
  shortcut: HomeScreenProps["shortcut"];
  clicksUnavailable: boolean;
  sizeWarning: boolean;
  pauseShortcutUnavailable: boolean;
  error: string | null;
  pausing: boolean;
  resuming: boolean;
  onStop: () => void;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
};

export type AppViewProps = {
  view: AppState;
  /** The keyring's password prompt is up, so a wait is the person's. */
  keyringPrompt: boolean;
  account: Account | null;
  mac: boolean;
  updates: Updates;
  settings: Settings;
  onChangeSettings: (next: Settings) => void;
  onOpenPermissions: () => void;
  onSignOut: () => void;
  /** A failed sign-out on a screen that has no notice of its own. */
  signOutError: string | null;
  onTryAgain: () => void;
  onSignedIn: (workspaceName: string | null) => void;
  home: Omit<HomeScreenProps, "account">;
  permissions: PermissionsScreenProps;
  onCancelCountdown: () => void;
  live: LiveCallbacks;
  progress: Omit<UploadProgressViewProps, "sent" | "total">;
  uploadFailed: Omit<UploadFailedViewProps, "error">;
  uploaded: Omit<UploadedViewProps, "projectUrl">;
  recordingFailed: Omit<RecordingFailedViewProps, "message" | "recording">;
};

function Loading({ keyringPrompt }: { keyringPrompt: boolean }) {
  if (keyringPrompt) return <KeyringPromptNotice title="Unlock your keyring to continue" />;
  return (
    <div role="status" className="my-auto flex justify-center text-muted-foreground">
      <LoaderCircle aria-hidden="true" className="size-6 animate-spin" />
      <span className="sr-only">Loading</span>
    </div>
  );
}

function Content(props: AppViewProps) {
  const { view, live } = props;
  switch (view.kind) {
    case "loading":
      return <Loading keyringPrompt={props.keyringPrompt} />;
    case "unreachable":
      return (
        <CenteredPanel
          icon={<CircleAlert aria-hidden="true" className="size-8 text-destructive" />}
          title={view.title}
          actions={
            <Button size="lg" className="w-full" onClick={props.onTryAgain}>
              Try again
            </Button>
          }
        >
          <p>{view.message}</p>
        </CenteredPanel>
      );
    case "signin":
      return <SignInScreen onSignedIn={props.onSignedIn} />;
    case "ready":
      // The home view exists only with an account (see `viewState`).
      return props.account && <HomeScreen account={props.account} {...props.home} />;
    case "permissions":
      return <PermissionsScreen {...props.permissions} />;
    case "countdown":
      return <CountdownView remaining={view.remaining} onCancel={props.onCancelCountdown} />;
    case "starting":
      return <BusyView label="Starting the recording…" />;
    case "stopping":
      return <BusyView label="Finishing the recording…" />;
    case "recording":
      return (
        <RecordingView
          elapsedMs={live.elapsedMs}
          shortcut={live.shortcut}
          clicksUnavailable={live.clicksUnavailable}
          sizeWarning={live.sizeWarning}
          pausing={live.pausing}
          pauseShortcutUnavailable={live.pauseShortcutUnavailable}
          error={live.error}
          onStop={live.onStop}
          onPause={live.onPause}
          onCancel={live.onCancel}
        />
      );
    case "paused":
      return (
        <PausedView
          elapsedMs={live.elapsedMs}
          shortcut={live.shortcut}
          clicksUnavailable={live.clicksUnavailable}
          sizeWarning={live.sizeWarning}
          resuming={live.resuming}
          pauseShortcutUnavailable={live.pauseShortcutUnavailable}
          error={live.error}
          onResume={live.onResume}
          onStop={live.onStop}
          onCancel={live.onCancel}
        />
      );
    case "uploading":
      return <UploadProgressView {...props.progress} sent={view.sent} total={view.total} />;
    case "upload_failed":
      return <UploadFailedView {...props.uploadFailed} error={view.error} />;
    case "done":
      return <UploadedView {...props.uploaded} projectUrl={view.upload.project_url} />;
    case "recording_failed":
      return <RecordingFailedView {...props.recordingFailed} message={view.message} recording={view.recording} />;
  }
}

/** The header's menu: the settings menu where an account is known, the theme button signed out. */
function Menu({ view, account, mac, updates, settings, onChangeSettings, onOpenPermissions, onSignOut }: AppViewProps) {
  if (account && MENU_KINDS.has(view.kind)) {
    const { update } = updates;
    return (
      <SettingsMenu
        deviceName={account.device_name === "" ? undefined : account.device_name}
        settings={settings}
        onChangeSettings={onChangeSettings}
        onOpenPermissions={mac && view.kind === "ready" ? onOpenPermissions : undefined}
        onCheckForUpdates={update && update.state !== "disabled" ? updates.check : undefined}
        version={update?.current_version}
        onSignOut={onSignOut}
      />
    );
  }
  if (view.kind === "signin" || view.kind === "unreachable") return <ThemeToggle />;
  return null;
}

export function AppView(props: AppViewProps) {
  const { updates } = props;
  return (
    <AppShell
      screen={props.view.kind}
      menu={<Menu {...props} />}
      banner={
        <UpdateBanner
          update={updates.update}
          manual={updates.manual}
          busy={!IDLE_KINDS.has(props.view.kind)}
          installError={updates.installError}
          onInstall={updates.install}
          onDismiss={updates.dismiss}
        />
      }
    >
      {props.signOutError !== null && <ErrorAlert>{props.signOutError}</ErrorAlert>}
      <Content {...props} />
    </AppShell>
  );
}
