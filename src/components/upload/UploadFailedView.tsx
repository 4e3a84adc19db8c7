import { CircleAlert } from "lucide-react";
import type { AppError } from "../../lib/bridge";
import { CenteredPanel } from "../CenteredPanel";
import { RevealFileButton } from "../recording/RevealFileButton";
import { Button } from "../ui/button";
import { OtherWorkspaceView } from "./OtherWorkspaceView";

export type UploadFailedViewProps = {
  error: AppError;
  onRetry: () => void;
  onUploadHere: () => void;
  onDiscard: () => Promise<unknown>;
  onReveal: () => Promise<unknown>;
  onBack: () => void;
  onSignIn: () => void;
};

/** What a failed upload offers is decided by its code alone. */
export function UploadFailedView({ error, onRetry, onUploadHere, onDiscard, onReveal, onBack, onSignIn }: UploadFailedViewProps) {
  if (error.code === "other_workspace") {
    return <OtherWorkspaceView error={error} onUploadHere={onUploadHere} onDiscard={onDiscard} onBack={onBack} />;
  }
  const signedOut = error.code === "signed_out";
  return (
    <CenteredPanel
      icon={<CircleAlert aria-hidden="true" className="size-8 text-destructive" />}
      title="Upload didn't finish"
      actions={
        <>
          <Button size="lg" className="w-full" onClick={signedOut ? onSignIn : onRetry}>
            {signedOut ? "Sign in" : "Retry"}
          </Button>
          <RevealFileButton onReveal={onReveal} />
          <Button variant="ghost" className="w-full" onClick={onBack}>
            Back
          </Button>
        </>
      }
    >
      <p>{error.message}</p>
      <p>The recording is kept on this computer. You can also upload it later from the start screen.</p>
    </CenteredPanel>
  );
}
