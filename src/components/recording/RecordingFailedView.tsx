import { CircleAlert } from "lucide-react";
import { useConfirmation } from "../../hooks/useConfirmation";
import { useEscapeKey } from "../../hooks/useEscapeKey";
import type { StoppedRecording } from "../../lib/api";
import { formatDuration } from "../../lib/format";
import { CenteredPanel } from "../CenteredPanel";
import { Button } from "../ui/button";

export type RecordingFailedViewProps = {
  message: string;
  recording: StoppedRecording | null;
  onUpload: () => void;
  onDiscard: () => void;
  onBack: () => void;
};

/**
 * After the capture ended by itself. What was kept can be uploaded now, left for later (it waits
 * in the home screen's list, like every recording not uploaded) or deleted. Escape backs out one
 * step: out of the delete confirmation, else home, and neither deletes anything.
 */
export function RecordingFailedView({ message, recording, onUpload, onDiscard, onBack }: RecordingFailedViewProps) {
  const { confirming, open, close, opener } = useConfirmation();
  useEscapeKey(confirming ? close : onBack);

  let actions;
  if (recording === null) {
    actions = (
      <Button size="lg" variant="outline" className="w-full" onClick={onBack}>
        Back
      </Button>
    );
  } else if (!confirming) {
    actions = (
      <>
        <Button size="lg" className="w-full" onClick={onUpload}>
          Upload
        </Button>
        <Button variant="outline" className="w-full" onClick={onBack}>
          Upload later
        </Button>
        <Button ref={opener} variant="ghost" className="w-full" onClick={open}>
          Discard
        </Button>
      </>
    );
  } else {
    actions = (
      <div className="rounded-lg bg-destructive-soft p-3 text-left text-sm">
        <p>Delete the partial recording from this computer?</p>
        <div className="mt-2 grid grid-cols-2 gap-2">
          <Button variant="outline" size="sm" autoFocus onClick={close}>
            Keep
          </Button>
          <Button variant="destructive" size="sm" onClick={onDiscard}>
            Delete
          </Button>
        </div>
      </div>
    );
  }

  return (
    <CenteredPanel
      icon={<CircleAlert aria-hidden="true" className="size-8 text-destructive" />}
      title="Recording stopped unexpectedly"
      actions={actions}
    >
      <p>{message}</p>
      <p>
        {recording === null
          ? "Nothing was saved."
          : `What was recorded up to then (${formatDuration(recording.duration_ms)}) is kept on this computer. You can upload it now or later.`}
      </p>
    </CenteredPanel>
  );
}
