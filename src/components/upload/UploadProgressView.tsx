import { CloudUpload } from "lucide-react";
import { formatSize, percentOf } from "../../lib/format";
import { AUTO_STOP_TEXT, CLICKS_TEXT } from "../../lib/recording";
import { ErrorAlert } from "../ErrorAlert";
import { Notice } from "../Notice";
import { Button } from "../ui/button";

export type UploadProgressViewProps = {
  workspaceName: string | null;
  sent: number;
  total: number;
  clicksUnavailable: boolean;
  autoStopped: boolean;
  error: string | null;
  onCancel: () => void;
};

/** The bar is never drawn emptier than this, in per cent, so that it reads as started. */
const MIN_FILL = 2;

export function UploadProgressView({
  workspaceName,
  sent,
  total,
  clicksUnavailable,
  autoStopped,
  error,
  onCancel,
}: UploadProgressViewProps) {
  const percent = percentOf(sent, total);
  return (
    <div className="my-auto flex flex-col items-start">
      <CloudUpload aria-hidden="true" className="size-7 text-link" />
      <h1 className="mt-3 text-lg font-semibold tracking-tight">Uploading</h1>
      <p className="mt-1 text-sm wrap-anywhere text-muted-foreground">
        To <span className="font-semibold text-foreground">{workspaceName ?? "your workspace"}</span> in Vardel
      </p>
      <div role="status" aria-live="polite" className="mt-5 w-full">
        <div className="flex items-baseline justify-between gap-3 text-sm">
          <span className="text-muted-foreground tabular">
            {total > 0 ? `${formatSize(sent)} of ${formatSize(total)}` : "Getting ready…"}
          </span>
          <span className="font-semibold tabular">{`${percent}%`}</span>
        </div>
        <div
          role="progressbar"
          aria-label="Upload progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          className="mt-2 h-2 w-full overflow-hidden rounded-full bg-secondary"
        >
          <div
            className="h-full rounded-full bg-primary transition-[width] duration-300"
            style={{ width: `${Math.max(percent, MIN_FILL)}%` }}
          />
        </div>
      </div>
      <p className="mt-3 text-xs text-muted-subtle">
        The recording stays on this computer, so nothing is lost if the upload stops.
      </p>
      <div className="mt-5 flex w-full flex-col gap-2">
        {autoStopped && <Notice tone="warning">{AUTO_STOP_TEXT}</Notice>}
        {error !== null && <ErrorAlert>{error}</ErrorAlert>}
        <Button variant="outline" className="w-full" aria-label="Cancel upload" onClick={onCancel}>
          Cancel
        </Button>
        {clicksUnavailable && <Notice tone="warning">{CLICKS_TEXT}</Notice>}
      </div>
    </div>
  );
}
