import { LoaderCircle, Pause, Play, Square } from "lucide-react";
import { formatElapsed } from "../../lib/format";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";
import { CancelRecordingControl } from "./CancelRecordingControl";
import { RecordingNotices } from "./RecordingNotices";
import type { LiveRecordingProps } from "./RecordingView";
import { ShortcutHint } from "./ShortcutHint";

export type PausedViewProps = LiveRecordingProps & { resuming: boolean; onResume: () => void };

export function PausedView({
  elapsedMs,
  shortcut,
  clicksUnavailable,
  sizeWarning,
  resuming,
  pauseShortcutUnavailable,
  error,
  onResume,
  onStop,
  onCancel,
}: PausedViewProps) {
  return (
    <div className="my-auto flex flex-col items-center text-center">
      <p className="flex items-center gap-2 text-sm font-semibold text-muted-foreground">
        <Pause aria-hidden="true" className="size-3.5 fill-current" />
        Paused
      </p>
      <p role="timer" aria-label="Recorded so far" className="mt-1 text-5xl font-semibold tracking-tight text-muted-foreground tabular">
        {formatElapsed(elapsedMs)}
      </p>
      <p className="mt-2 text-xs text-muted-subtle">Nothing is being recorded. This window hides when you resume.</p>
      <div className="mt-1">
        <ShortcutHint shortcut={shortcut} paused pauseShortcutUnavailable={pauseShortcutUnavailable} />
      </div>
      <div className="mt-6 flex w-full flex-col gap-2">
        {error !== null && <ErrorAlert>{error}</ErrorAlert>}
        <Button size="lg" className="h-12 w-full text-base" aria-label="Resume recording" disabled={resuming} onClick={onResume}>
          {resuming ? (
            <>
              <LoaderCircle aria-hidden="true" className="animate-spin" />
              Resuming…
            </>
          ) : (
            <>
              <Play aria-hidden="true" className="fill-current" />
              Resume
            </>
          )}
        </Button>
        {/* A stop while a resume is in flight would race the new segment's start. */}
        <Button variant="outline" className="w-full" aria-label="Stop recording" disabled={resuming} onClick={onStop}>
          <Square aria-hidden="true" className="fill-current" />
          Stop
        </Button>
        <CancelRecordingControl onCancel={onCancel} keepLabel="Keep it" />
      </div>
      <RecordingNotices
        sizeWarning={sizeWarning}
        clicksUnavailable={clicksUnavailable}
        pauseShortcutUnavailable={pauseShortcutUnavailable}
      />
    </div>
  );
}
