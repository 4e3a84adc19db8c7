import { CircleAlert } from "lucide-react";
import { useAction } from "../../hooks/useAction";
import { useConfirmation } from "../../hooks/useConfirmation";
import type { AppError } from "../../lib/bridge";
import { CenteredPanel } from "../CenteredPanel";
import { ErrorAlert } from "../ErrorAlert";
import { Button } from "../ui/button";

export type OtherWorkspaceViewProps = {
  error: AppError;
  onUploadHere: () => void;
  onDiscard: () => Promise<unknown>;
  onBack: () => void;
};

/** A recording made in another workspace than the one signed in to now. */
export function OtherWorkspaceView({ error, onUploadHere, onDiscard, onBack }: OtherWorkspaceViewProps) {
  const { confirming, open, close, opener } = useConfirmation();
  const discard = useAction();

  const actions = confirming ? (
    <>
      <p className="text-sm">Delete it from this computer? This can't be undone.</p>
      <Button
        variant="destructive"
        size="lg"
        className="w-full"
        disabled={discard.working}
        // The view goes away after a successful discard, so the buttons stay disabled.
        onClick={() => void discard.run(onDiscard, { keepWorking: true })}
      >
        Delete
      </Button>
      <Button variant="ghost" className="w-full" autoFocus disabled={discard.working} onClick={close}>
        Keep
      </Button>
      {discard.error !== null && <ErrorAlert>{discard.error}</ErrorAlert>}
    </>
  ) : (
    <>
      <Button size="lg" className="w-full" onClick={onUploadHere}>
        Upload to this workspace
      </Button>
      <Button ref={opener} variant="outline" className="w-full" onClick={open}>
        Discard
      </Button>
      <Button variant="ghost" className="w-full" onClick={onBack}>
        Back
      </Button>
    </>
  );

  return (
    <CenteredPanel
      icon={<CircleAlert aria-hidden="true" className="size-8 text-destructive" />}
      title="Upload didn't finish"
      actions={actions}
    >
      <p>{error.message}</p>
      <p>
        Upload it to the workspace you are signed in to now, as a new recording. Vardel won't have its clicks, so it can't
        suggest zooms for it. To keep its zoom suggestions, sign in to the workspace you recorded it in and upload it
        from there.
      </p>
    </CenteredPanel>
  );
}
