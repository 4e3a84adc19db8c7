// The 16 events of the native side that the App reacts to, subscribed once for the App's life.
import { useEffect, useRef } from "react";
import type { StoppedRecording, UploadProgress } from "../lib/api";
import { onEvent, unsubscribe, type AppError, type Unlisten } from "../lib/bridge";

export type Elapsed = { elapsed_ms: number };
export type RecordingFailure = { code: string; message: string; recording: StoppedRecording | null };
export type UploadOutcome = { id: string };

/** Reactions by event; each is read from the latest render when its event arrives. */
export type AppEventHandlers = {
  tick: (payload: Elapsed) => void;
  paused: (payload: Elapsed) => void;
  resumed: (payload: Elapsed) => void;
  resumeFailed: (payload: { message: string }) => void;
  pauseShortcutUnavailable: () => void;
  recovered: () => void;
  clicksUnavailable: () => void;
  sizeWarning: () => void;
  autoStopped: () => void;
  failed: (payload: RecordingFailure) => void;
  stopped: (payload: StoppedRecording) => void;
  stopFailed: (payload: AppError) => void;
  progress: (payload: UploadProgress) => void;
  uploadSettled: (payload: UploadOutcome) => void;
  startRequested: () => void;
  /** Runs once every registration has been answered. */
  recheckRecovery: () => void;
};

type Entry = [string, (h: AppEventHandlers, payload: never) => void];

// In the order of registration.
const EVENTS: Entry[] = [
  ["recording://tick", (h, p: Elapsed) => h.tick(p)],
  ["recording://paused", (h, p: Elapsed) => h.paused(p)],
  ["recording://resumed", (h, p: Elapsed) => h.resumed(p)],
  ["recording://resume-failed", (h, p: { message: string }) => h.resumeFailed(p)],
  ["recording://pause-shortcut-unavailable", (h) => h.pauseShortcutUnavailable()],
  ["recording://recovered", (h) => h.recovered()],
  ["recording://clicks-unavailable", (h) => h.clicksUnavailable()],
  ["recording://size-warning", (h) => h.sizeWarning()],
  ["recording://auto-stopped", (h) => h.autoStopped()],
  ["recording://failed", (h, p: RecordingFailure) => h.failed(p)],
  ["recording://stopped", (h, p: StoppedRecording) => h.stopped(p)],
  ["recording://stop-failed", (h, p: AppError) => h.stopFailed(p)],
  ["upload://progress", (h, p: UploadProgress) => h.progress(p)],
  ["upload://done", (h, p: UploadOutcome) => h.uploadSettled(p)],
  ["upload://failed", (h, p: UploadOutcome) => h.uploadSettled(p)],
  ["app://start-requested", (h) => h.startRequested()],
];

export const APP_EVENT_NAMES = EVENTS.map(([name]) => name);

/**
 * Subscribes to the App's events on mount and releases them on unmount. `handlers` is refreshed
 * by every render, so each event sees the state of the latest render.
 */
export function useAppEvents(handlers: AppEventHandlers): void {
  const eventHandlers = useRef(handlers);
  eventHandlers.current = handlers;
  useEffect(() => {
    let live = true;
    const subscriptions: Promise<Unlisten>[] = EVENTS.map(([name, react]) =>
      onEvent<never>(name, (payload) => react(eventHandlers.current, payload)),
    );
    // A recovery that ended before the page listened is seen by asking once everything listens.
    void Promise.allSettled(subscriptions).then(() => live && eventHandlers.current.recheckRecovery());
    return () => {
      live = false;
      subscriptions.forEach(unsubscribe);
    };
  }, []);
}
