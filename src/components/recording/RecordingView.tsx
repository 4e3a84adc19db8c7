import { LoaderCircle, Pause, Square } from "lucide-react";
import type { ShortcutStatus } from "../../lib/api";
import { formatElapsed } from "../../lib/format";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";
import { CancelRecordingControl } from "./CancelRecordingControl";
import { RecordingNotices } from "./RecordingNotices";
import { ShortcutHint } from "./ShortcutHint";

/** What the recording and paused views both show and offer. */
export type LiveRecordingProps = {
  elapsedMs: number;
  shortcut: ShortcutStatus | null;
  clicksUnavailable: boolean;
  sizeWarning: boolean;
  pauseShortcutUnavailable: boolean;
  error: string | null;
  onStop: () => void;
  onCancel: () => void;
};

export type RecordingViewProps = LiveRecordingProps & { pausing: boolean; onPause: () => void };

export function RecordingView({
  elapsedMs,
  shortcut,
  clicksUnavailable,
  sizeWarning,
  pausing,
  pauseShortcutUnavailable,
  error,
  onStop,
  onPause,
  onCancel,
}: RecordingViewProps) {
  return (
    <div className="my-auto flex flex-col items-center text-center">
      <p className="flex items-center gap-2 text-sm font-semibold text-link">
        <span aria-hidden="true" className="recording-dot size-2.5 rounded-full bg-primary" />
        Recording
      </p>
      <p role="timer" aria-label="Elapsed time" className="mt-1 text-5xl font-semibold tracking-tight tabular">
        {formatElapsed(elapsedMs)}
      </p>
      <div className="mt-2">
        <ShortcutHint shortcut={shortcut} paused={false} pauseShortcutUnavailable={pauseShortcutUnavailable} />
      </div>
      <div className="mt-6 flex w-full flex-col gap-2">
        {error !== null && <ErrorAlert>{error}</ErrorAlert>}
        <Button size="lg" className="h-12 w-full text-base" aria-label="Stop recording" onClick={onStop}>
          <Square aria-hidden="true" className="fill-current" />
          Stop
        </Button>
        <Button variant="outline" className="w-full" aria-label="Pause recording" disabled={pausing} onClick={onPause}>
          {pausing ? (
            <>
              <LoaderCircle aria-hidden="true" className="animate-spin" />
              Pausing…
            </>
          ) : (
            <>
              <Pause aria-hidden="true" />
              Pause
            </>
          )}
        </Button>
        <CancelRecordingControl onCancel={onCancel} keepLabel="Keep recording" />
      </div>
      <RecordingNotices
        sizeWarning={sizeWarning}
        clicksUnavailable={clicksUnavailable}
        pauseShortcutUnavailable={pauseShortcutUnavailable}
      />
    </div>
  );
}
