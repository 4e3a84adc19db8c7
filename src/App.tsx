// The page's root: it keeps the page's state, rebuilds it from the native side at start, reacts
// to the native side's events, runs what the person does, tells the native side when the page is
// busy, and picks the view with its data and callbacks.
import { useEffect, useRef, useState } from "react";
import { AppView } from "./app/AppView";
import { useAppEvents, type AppEventHandlers } from "./app/events";
import { noticeAfterListing, noticeAfterRemoval, plainNotice, stopNotice, type PageNotice } from "./app/notice";
import {
  BUSY_KINDS,
  COUNTDOWN_SECONDS,
  COUNTDOWN_STEP_MS,
  DEVICE_READ_KINDS,
  HIDE_DELAY_MS,
  NOTICE_KINDS,
  RESTARTABLE_KINDS,
  accountErrorOf,
  viewState,
  type AccountError,
  type AppState,
  type UploadMode,
} from "./app/state";
import { useDevices } from "./hooks/useDevices";
import { useEscapeKey } from "./hooks/useEscapeKey";
import { useKeyringPrompt } from "./hooks/useKeyringPrompt";
import { useUpdates } from "./hooks/useUpdates";
import {
  api,
  type Account,
  type PendingRecording,
  type PermissionKind,
  type ShortcutStatus,
  type StoppedRecording,
} from "./lib/api";
import { normalizeError } from "./lib/bridge";
import { isScreenDenied, micForStart } from "./lib/permissions";
import { isMac } from "./lib/platform";
import { canStart } from "./lib/recording";
import { loadSettings, readStorage, STORAGE_KEYS, writeStorage, writeToggle, type Settings } from "./lib/storage";

const READY: AppState = { kind: "ready" };
const ignore = () => {};
const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export function App() {
  const updates = useUpdates();
  const keyringPrompt = useKeyringPrompt();
  const [state, setState] = useState<AppState>({ kind: "loading" });
  const [account, setAccount] = useState<Account | null>(null);
  const [accountError, setAccountError] = useState<AccountError | null>(null);
  const [elapsedMs, setElapsedMs] = useState(0);
  const [clicksUnavailable, setClicksUnavailable] = useState(false);
  const [sizeWarning, setSizeWarning] = useState(false);
  const [autoStopped, setAutoStopped] = useState(false);
  const [pauseShortcutUnavailable, setPauseShortcutUnavailable] = useState(false);
  const [notice, setPageNotice] = useState<PageNotice | null>(null);
  const setNotice = (message: string | null) => setPageNotice(message === null ? null : plainNotice(message));
  // A sign-out that failed on a screen without the notice, shown there while that screen stands.
  const [signOutFailure, setSignOutFailure] = useState<{ on: AppState; message: string } | null>(null);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [recordingError, setRecordingError] = useState<string | null>(null);
  const [pausing, setPausing] = useState(false);
  const [resuming, setResuming] = useState(false);
  const [pending, setPending] = useState<PendingRecording[]>([]);
  const [shortcut, setShortcut] = useState<ShortcutStatus | null>(null);
  const [settings, setSettings] = useState<Settings>(loadSettings);
  const [gettingReady, setGettingReady] = useState(false);
  const [permissionsOpen, setPermissionsOpen] = useState(false);
  const [permissionsSetupDone, setPermissionsSetupDone] = useState(
    () => readStorage(STORAGE_KEYS.permissionsSetup) === "done",
  );
  const devices = useDevices(account !== null);

  // Values that answers arriving later must read as they are then, not as they were.
  const recoveryOver = useRef(false);
  const countdownTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const activeUploadId = useRef<string | null>(null);
  const handledSessions = useRef(new Set<string>());
  /** The number of `list_pending` requests sent, to tell a listing asked for after a stop. */
  const listRequests = useRef(0);
  const inFlight = useRef({ pause: false, resume: false });
  const settingsNow = useRef(settings);
  settingsNow.current = settings;
  const accountErrorNow = useRef(accountError);
  accountErrorNow.current = accountError;

  const mac = isMac();
  const view = viewState(state, {
    account,
    accountError,
    permissionsLoaded: devices.permissionsLoaded,
    permissions: devices.permissions,
    permissionsOpen,
    permissionsSetupDone,
    mac,
  });
  const viewNow = useRef(view);
  viewNow.current = view;

  // --- Refreshes ---------------------------------------------------------------------------

  const refreshPending = async () => {
    const request = ++listRequests.current;
    try {
      const list = await api.listPending();
      setPending(list);
      setPageNotice((current) => noticeAfterListing(current, list, request));
    } catch {
      // The old list stays.
    }
  };

  /** The recording `id` was uploaded or discarded: a notice about it goes with it. */
  const forgetRecording = (id: string) => setPageNotice((current) => noticeAfterRemoval(current, id));

  const refreshAccount = async () => {
    try {
      const answer = await api.currentAccount();
      setAccount(answer);
      setAccountError(null);
    } catch {
      // Still unknown; the next focus or upload end asks again.
    }
  };

  const endRecovery = () => {
    recoveryOver.current = true;
    setGettingReady(false);
    void refreshPending();
  };

  const recheckRecovery = async () => {
    if (recoveryOver.current) return;
    const status = await api.recordingStatus().catch(() => null);
    if (status && !status.recovering && !recoveryOver.current) endRecovery();
  };

  // --- Start-up ----------------------------------------------------------------------------

  const bootstrap = async () => {
    setState({ kind: "loading" });
    const [status, shortcutStatus] = await Promise.all([
      api.recordingStatus().catch(() => null),
      api.shortcutStatus().catch(() => null),
    ]);
    setShortcut(shortcutStatus);
    if (status && !status.recovering) recoveryOver.current = true;
    setGettingReady(status !== null && status.recovering && !recoveryOver.current);
    const active = status !== null && status.phase !== "idle";
    // Whatever an event set while this ran stands: only a state still loading is replaced.
    const replaceLoading = (next: AppState) => setState((s) => (s.kind === "loading" ? next : s));

    try {
      setAccount(await api.currentAccount());
      setAccountError(null);
    } catch (error) {
      const failure = accountErrorOf(normalizeError(error));
      if (!active) {
        replaceLoading({ kind: "unreachable", ...failure });
        return;
      }
      // The recording is shown although the account is unknown.
      setAccountError(failure);
    }

    if (status?.phase === "recording" || status?.phase === "paused") {
      setElapsedMs(status.elapsed_ms);
      setSizeWarning(status.size_warning);
      setPauseShortcutUnavailable(shortcutStatus !== null && !shortcutStatus.pause_registered);
      replaceLoading({ kind: status.phase });
    } else if (status?.phase === "starting" || status?.phase === "stopping") {
      replaceLoading({ kind: status.phase });
    } else {
      replaceLoading(READY);
    }
  };

  useEffect(() => {
    void bootstrap();
    // Runs once per mount; "Try again" runs it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // --- Countdown and start -----------------------------------------------------------------

  const clearCountdown = () => {
    countdownTimers.current.forEach(clearTimeout);
    countdownTimers.current = [];
  };

  const cancelCountdown = () => {
    clearCountdown();
    setState(READY);
  };

  const beginRecording = async (displayId: string | null, micId: string | null) => {
    if (displayId === null) {
      setState(READY);
      return;
    }
    setClicksUnavailable(false);
    setSizeWarning(false);
    setAutoStopped(false);
    setPauseShortcutUnavailable(false);
    setRecordingError(null);
    setElapsedMs(0);
    setState({ kind: "starting" });
    await api.hideMainWindow().catch(ignore);
    await sleep(HIDE_DELAY_MS);
    try {
      await api.startRecording(displayId, micId, settingsNow.current.zoomOnTyping);
      // A tick may have moved on already, and a pause or a failure must not be undone.
      setState((s) => (s.kind === "starting" ? { kind: "recording" } : s));
    } catch (failure) {
      await api.showMainWindow().catch(ignore);
      const error = normalizeError(failure);
      if (error.code === "signed_out") {
        setAccount(null);
        setState({ kind: "signin" });
        return;
      }
      // Whatever refused the start, a display or microphone may have changed under it (a screen
      // made smaller fails as a capture error): the picker shows the devices as they are now.
      void devices.refresh();
      setNotice(error.message);
      setState(READY);
    }
  };

  const requestStart = () => {
    if (isScreenDenied(devices.permissions)) {
      setPermissionsOpen(true);
      return;
    }
    if (!canStart(devices) || gettingReady) return;
    // The devices of this moment are the ones recorded.
    const displayId = devices.displayId;
    const micId = micForStart(devices.permissions, devices.micId);
    setNotice(null);
    clearCountdown();
    setState({ kind: "countdown", remaining: COUNTDOWN_SECONDS });
    countdownTimers.current = [
      setTimeout(() => setState({ kind: "countdown", remaining: 2 }), COUNTDOWN_STEP_MS),
      setTimeout(() => setState({ kind: "countdown", remaining: 1 }), 2 * COUNTDOWN_STEP_MS),
      setTimeout(() => {
        countdownTimers.current = [];
        void latest.current.beginRecording(displayId, micId);
      }, COUNTDOWN_SECONDS * COUNTDOWN_STEP_MS),
    ];
  };

  useEffect(() => clearCountdown, []);

  useEscapeKey(state.kind === "countdown" ? cancelCountdown : null);

  // --- Recording ---------------------------------------------------------------------------

  const startUpload = async (id: string, mode: UploadMode, total = 0) => {
    activeUploadId.current = id;
    setUploadError(null);
    setState({ kind: "uploading", id, sent: 0, total });
    try {
      const upload = await (mode === "upload"
        ? api.uploadRecording(id)
        : mode === "new"
          ? api.uploadAsNew(id)
          : api.retryPending(id));
      forgetRecording(id);
      if (activeUploadId.current === id) {
        setState({ kind: "done", upload });
        if (settingsNow.current.openAfterUpload) api.openProject(upload.project_url).catch(ignore);
      }
    } catch (failure) {
      if (activeUploadId.current === id) {
        const error = normalizeError(failure);
        setState(error.code === "cancelled" ? READY : { kind: "upload_failed", id, error });
      }
    } finally {
      if (activeUploadId.current === id) activeUploadId.current = null;
      if (accountErrorNow.current !== null) await refreshAccount();
    }
  };

  /** One upload per stopped session, whether the stop's answer or its event comes first. */
  const handleStopped = (recording: StoppedRecording) => {
    if (handledSessions.current.has(recording.session_id)) return;
    handledSessions.current.add(recording.session_id);
    void latest.current.startUpload(recording.session_id, "upload", recording.size_bytes);
  };

  const stopCurrentRecording = async () => {
    setState({ kind: "stopping" });
    try {
      latest.current.handleStopped(await api.stopRecording());
    } catch (failure) {
      const error = normalizeError(failure);
      // A stop already under way (the tray's, say) reports through its events.
      if (error.code === "busy") return;
      if (error.code !== "not_recording") setPageNotice(stopNotice(error, listRequests.current));
      setState((s) => (s.kind === "stopping" ? READY : s));
    }
  };

  const pauseOrResume = async (kind: "pause" | "resume") => {
    if (inFlight.current[kind]) return;
    inFlight.current[kind] = true;
    const setCalling = kind === "pause" ? setPausing : setResuming;
    setRecordingError(null);
    setCalling(true);
    try {
      // The state follows the native side's "paused" and "resumed" events.
      await (kind === "pause" ? api.pauseRecording() : api.resumeRecording());
    } catch (failure) {
      const error = normalizeError(failure);
      if (error.code !== "busy") setRecordingError(error.message);
    } finally {
      inFlight.current[kind] = false;
      setCalling(false);
    }
  };

  const cancelCurrentRecording = async () => {
    setState({ kind: "stopping" });
    try {
      await api.cancelRecording();
    } catch (failure) {
      setNotice(normalizeError(failure).message);
    }
    setState(READY);
  };

  // --- Account, settings, permissions ------------------------------------------------------

  const handleSignedIn = async (workspaceName: string | null) => {
    const answer = await api.currentAccount().catch(() => null);
    setAccount(answer ?? { workspace_name: workspaceName, device_name: "" });
    setNotice(null);
    setState(READY);
  };

  const handleSignOut = async () => {
    try {
      await api.signOut();
      setAccount(null);
      setPermissionsOpen(false);
      setState({ kind: "signin" });
    } catch (failure) {
      const { message } = normalizeError(failure);
      // Shown where the person is when the answer comes.
      const current = viewNow.current;
      if (NOTICE_KINDS.has(current.kind)) setNotice(message);
      else setSignOutFailure({ on: current, message });
    }
  };

  const changeSettings = (next: Settings) => {
    writeToggle(STORAGE_KEYS.zoomOnTyping, next.zoomOnTyping);
    writeToggle(STORAGE_KEYS.openAfterUpload, next.openAfterUpload);
    setSettings(next);
  };

  const finishPermissionsSetup = () => {
    writeStorage(STORAGE_KEYS.permissionsSetup, "done");
    setPermissionsSetupDone(true);
    setPermissionsOpen(false);
  };

  const openPermissionSettings = (kind: PermissionKind) => {
    setNotice(null);
    api.openPermissionSettings(kind).catch((failure: unknown) => setNotice(normalizeError(failure).message));
  };

  // The permissions screen, once up, stays until it is finished or the person signs out.
  useEffect(() => {
    if (view.kind === "permissions") setPermissionsOpen(true);
  }, [view.kind]);

  // Every return to the home screen reads the pending list again.
  useEffect(() => {
    if (view.kind === "ready") void latest.current.refreshPending();
  }, [view.kind]);

  // The native side disables its own start and refuses restarts while the page is busy.
  const busy = BUSY_KINDS.has(state.kind);
  const sentBusy = useRef<boolean | null>(null);
  useEffect(() => {
    if (sentBusy.current === busy) return;
    sentBusy.current = busy;
    api.setUiBusy(busy).catch(ignore);
  }, [busy]);

  // --- Focus and events --------------------------------------------------------------------

  /** The window came forward (`focused`) or the document's visibility changed. */
  const onFocus = (focused: boolean) => {
    if (document.visibilityState === "hidden") return;
    if (focused && accountError !== null) void refreshAccount();
    // A panel with the tray icon may have come or gone while the window was away.
    if (view.kind === "recording" || view.kind === "paused") api.shortcutStatus().then(setShortcut, ignore);
    // A headset plugged in or pulled out while the window was away shows now; the lists'
    // read carries the permissions' too.
    if (account !== null && DEVICE_READ_KINDS.has(view.kind)) void devices.refresh();
    if (view.kind === "ready") {
      void refreshPending();
      void recheckRecovery();
    }
  };

  useEffect(() => {
    const focus = () => latest.current.onFocus(true);
    const visibility = () => latest.current.onFocus(false);
    window.addEventListener("focus", focus);
    document.addEventListener("visibilitychange", visibility);
    return () => {
      window.removeEventListener("focus", focus);
      document.removeEventListener("visibilitychange", visibility);
    };
  }, []);

  const events: AppEventHandlers = {
    tick: ({ elapsed_ms }) => {
      setElapsedMs(elapsed_ms);
      setState((s) => (s.kind === "starting" ? { kind: "recording" } : s));
    },
    paused: ({ elapsed_ms }) => {
      setElapsedMs(elapsed_ms);
      setRecordingError(null);
      setState((s) => (s.kind === "recording" || s.kind === "starting" ? { kind: "paused" } : s));
    },
    resumed: ({ elapsed_ms }) => {
      setElapsedMs(elapsed_ms);
      setRecordingError(null);
      setState((s) => (s.kind === "paused" ? { kind: "recording" } : s));
    },
    resumeFailed: ({ message }) => setRecordingError(message),
    pauseShortcutUnavailable: () => setPauseShortcutUnavailable(true),
    recovered: endRecovery,
    clicksUnavailable: () => setClicksUnavailable(true),
    sizeWarning: () => setSizeWarning(true),
    autoStopped: () => setAutoStopped(true),
    failed: ({ message, recording }) => {
      // A recording that ended by itself is never uploaded without being asked.
      if (recording) handledSessions.current.add(recording.session_id);
      // What went away may be the recording's microphone or display: the home screen that
      // follows must not offer it again.
      if (account !== null) void devices.refresh();
      setState({ kind: "recording_failed", message, recording });
    },
    stopped: handleStopped,
    stopFailed: (error) => {
      setPageNotice(stopNotice(error, listRequests.current));
      setState(READY);
    },
    progress: ({ id, sent_bytes, total_bytes }) =>
      setState((s) => (s.kind === "uploading" && s.id === id ? { ...s, sent: sent_bytes, total: total_bytes } : s)),
    uploadSettled: ({ id }) => {
      // This page's own upload is settled by the command's answer.
      if (id !== activeUploadId.current) void refreshPending();
    },
    startRequested: () => {
      if (state.kind === "countdown") {
        cancelCountdown();
      } else if (account !== null && RESTARTABLE_KINDS.has(state.kind)) {
        setState(READY);
        requestStart();
      }
    },
    recheckRecovery: () => void recheckRecovery(),
  };
  useAppEvents(events);

  const latest = useRef({ beginRecording, startUpload, handleStopped, refreshPending, onFocus });
  latest.current = { beginRecording, startUpload, handleStopped, refreshPending, onFocus };

  // --- The view ----------------------------------------------------------------------------

  const failedUpload = state.kind === "upload_failed" ? state : null;
  const failedRecording = state.kind === "recording_failed" ? state.recording : null;
  const upload = state.kind === "done" ? state.upload : null;

  return (
    <AppView
      view={view}
      keyringPrompt={keyringPrompt}
      account={account}
      mac={mac}
      updates={updates}
      settings={settings}
      onChangeSettings={changeSettings}
      onOpenPermissions={() => setPermissionsOpen(true)}
      onSignOut={() => void handleSignOut()}
      signOutError={signOutFailure?.on === view ? signOutFailure.message : null}
      onTryAgain={() => void bootstrap()}
      onSignedIn={(name) => void handleSignedIn(name)}
      home={{
        devices,
        pending,
        shortcut,
        notice: notice?.message ?? null,
        gettingReady,
        onStart: requestStart,
        onUploadPending: (id) => {
          setClicksUnavailable(false);
          setAutoStopped(false);
          const total = pending.find((p) => p.id === id)?.size_bytes ?? 0;
          void startUpload(id, "retry", total);
        },
        onRevealPending: (id) => api.revealRecording(id),
        onDiscardPending: async (id) => {
          await api.discardPending(id);
          forgetRecording(id);
          await refreshPending();
        },
        onFixPermissions: mac ? () => setPermissionsOpen(true) : null,
      }}
      permissions={{
        permissions: devices.permissions,
        firstRun: !permissionsSetupDone,
        notice: notice?.message ?? null,
        onGrant: devices.grant,
        onOpenSettings: openPermissionSettings,
        onRefresh: devices.refreshPermissions,
        onRelaunch: () => api.relaunchApp(),
        onContinue: finishPermissionsSetup,
      }}
      onCancelCountdown={cancelCountdown}
      live={{
        elapsedMs,
        shortcut,
        clicksUnavailable,
        sizeWarning,
        pauseShortcutUnavailable,
        error: recordingError,
        pausing,
        resuming,
        onStop: () => void stopCurrentRecording(),
        onPause: () => void pauseOrResume("pause"),
        onResume: () => void pauseOrResume("resume"),
        onCancel: () => void cancelCurrentRecording(),
      }}
      progress={{
        workspaceName: account?.workspace_name ?? null,
        clicksUnavailable,
        autoStopped,
        error: uploadError,
        onCancel: () => {
          if (state.kind !== "uploading") return;
          setUploadError(null);
          api.cancelUpload(state.id).catch((failure: unknown) => setUploadError(normalizeError(failure).message));
        },
      }}
      uploadFailed={{
        onRetry: () => failedUpload && void startUpload(failedUpload.id, "retry"),
        onUploadHere: () => {
          if (!failedUpload) return;
          // A new session has no clicks.
          setClicksUnavailable(true);
          void startUpload(failedUpload.id, "new");
        },
        onDiscard: async () => {
          if (!failedUpload) return;
          await api.discardPending(failedUpload.id);
          forgetRecording(failedUpload.id);
          setState(READY);
        },
        onReveal: async () => failedUpload && api.revealRecording(failedUpload.id),
        onBack: () => setState(READY),
        onSignIn: () => {
          setAccount(null);
          setState({ kind: "signin" });
        },
      }}
      uploaded={{
        workspaceName: account?.workspace_name ?? null,
        clicksUnavailable,
        autoStopped,
        onOpen: async () => upload && api.openProject(upload.project_url),
        onReveal: async () => upload && api.revealRecording(upload.id),
        onNew: () => {
          setClicksUnavailable(false);
          setAutoStopped(false);
          setState(READY);
        },
      }}
      recordingFailed={{
        onUpload: () => failedRecording && void startUpload(failedRecording.session_id, "upload", failedRecording.size_bytes),
        onDiscard: () => {
          if (!failedRecording) return;
          api
            .discardPending(failedRecording.session_id)
            .catch((failure: unknown) => setNotice(normalizeError(failure).message))
            .finally(() => setState(READY));
        },
        onBack: () => setState(READY),
      }}
    />
  );
}
