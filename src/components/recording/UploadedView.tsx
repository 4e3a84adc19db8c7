import { CircleCheck, ExternalLink } from "lucide-react";
import { useAction } from "../../hooks/useAction";
import { AUTO_STOP_TEXT } from "../../lib/recording";
import { CenteredPanel } from "../CenteredPanel";
import { AddressAlert } from "../Address";
import { Notice } from "../Notice";
import { Button } from "../ui/button";
import { RevealFileButton } from "./RevealFileButton";

export type UploadedViewProps = {
  workspaceName: string | null;
  clicksUnavailable: boolean;
  autoStopped: boolean;
  /** The project's page, shown to open by hand when the browser does not open it. */
  projectUrl: string;
  onOpen: () => Promise<unknown>;
  onReveal: () => Promise<unknown>;
  onNew: () => void;
};

export function UploadedView({
  workspaceName,
  clicksUnavailable,
  autoStopped,
  projectUrl,
  onOpen,
  onReveal,
  onNew,
}: UploadedViewProps) {
  const open = useAction();
  return (
    <CenteredPanel
      icon={<CircleCheck aria-hidden="true" className="size-8 text-success" />}
      title="Uploaded to Vardel"
      actions={
        <>
          {open.error !== null && <AddressAlert url={projectUrl}>{open.error}</AddressAlert>}
          <Button size="lg" className="w-full" onClick={() => void open.run(onOpen)}>
            <ExternalLink aria-hidden="true" />
            Open in Vardel
          </Button>
          <RevealFileButton onReveal={onReveal} />
          <Button variant="ghost" className="w-full" onClick={onNew}>
            New recording
          </Button>
        </>
      }
    >
      <p className="wrap-anywhere">
        It's in <span className="font-semibold text-foreground">{workspaceName ?? "your workspace"}</span>. A copy stays on
        this computer.
      </p>
      {autoStopped && <Notice tone="warning">{AUTO_STOP_TEXT}</Notice>}
      {clicksUnavailable && (
        <Notice tone="warning">Clicks weren't tracked, so Vardel can't suggest zooms for this recording.</Notice>
      )}
    </CenteredPanel>
  );
}
