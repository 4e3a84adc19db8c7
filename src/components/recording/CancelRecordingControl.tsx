import { useConfirmation } from "../../hooks/useConfirmation";
import { Button } from "../ui/button";

export type CancelRecordingControlProps = { onCancel: () => void; keepLabel: string };

/** Cancel of a running or paused recording, confirmed in place before anything is deleted. */
export function CancelRecordingControl({ onCancel, keepLabel }: CancelRecordingControlProps) {
  const { confirming, open, close, opener } = useConfirmation();
  if (!confirming) {
    return (
      <Button ref={opener} variant="ghost" className="w-full" aria-label="Cancel recording" onClick={open}>
        Cancel
      </Button>
    );
  }
  return (
    <div className="rounded-lg bg-destructive-soft p-3 text-sm">
      <p>Discard this recording? It is deleted and not uploaded.</p>
      <div className="mt-2 grid grid-cols-2 gap-2">
        <Button variant="outline" size="sm" autoFocus onClick={close}>
          {keepLabel}
        </Button>
        <Button variant="destructive" size="sm" onClick={onCancel}>
          Discard
        </Button>
      </div>
    </div>
  );
}
