import { FolderOpen, LoaderCircle, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAction } from "../../hooks/useAction";
import { useConfirmation } from "../../hooks/useConfirmation";
import type { PendingRecording } from "../../lib/api";
import { formatDate, formatDuration, formatSize } from "../../lib/format";
import { cn } from "../../lib/utils";
import { ALERT_TEXT_SELECTION, AlertText, revealAlert } from "../ErrorAlert";
import { Badge } from "../ui/badge";
import { Button } from "../ui/button";

export type PendingRecordingRowProps = {
  item: PendingRecording;
  onUpload: () => void;
  onReveal: () => Promise<unknown>;
  onDiscard: () => Promise<unknown>;
};

/** One recording not yet uploaded, named by its date; deleting it asks first, in place. */
export function PendingRecordingRow({ item, onUpload, onReveal, onDiscard }: PendingRecordingRowProps) {
  const date = formatDate(item.created_at);
  const { error, working, run } = useAction();
  const { confirming, open, close, opener } = useConfirmation();
  // The file manager may take seconds to show the file: the button shows it is on its way.
  const [opening, setOpening] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const alert = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    if (confirming) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [confirming]);
  // On the last rows a failure's reason would appear below the window's edge.
  useEffect(() => {
    if (error !== null && alert.current) revealAlert(alert.current);
  }, [error]);

  const reveal = async () => {
    setOpening(true);
    await run(onReveal);
    setOpening(false);
  };

  const discard = async () => {
    if (await run(onDiscard)) close();
  };

  return (
    <li className="px-3 py-2.5">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          {/* With the wide fonts of some systems the date does not fit beside the buttons: it
              wraps, evenly, rather than losing its time to an ellipsis. */}
          <p className="text-sm font-medium text-balance wrap-anywhere">{date}</p>
          <p className="tabular mt-0.5 flex flex-wrap items-center gap-x-2 gap-y-1 text-xs text-muted-foreground">
            {item.duration_ms !== null && <span>{formatDuration(item.duration_ms)}</span>}
            <span>{formatSize(item.size_bytes)}</span>
            {!item.click_data && (
              <Badge variant="outline" title="Clicks weren't tracked, so Vardel can't suggest zooms for it.">
                No click data
              </Badge>
            )}
            {item.code === "concat_failed" && (
              <Badge
                variant="outline"
                title="The parts of this paused recording couldn't be joined. This is the first part; every part is kept on this computer."
              >
                First part only
              </Badge>
            )}
            {item.code === "disk_full" && (
              <Badge
                variant="outline"
                title="The disk is full, so the parts of this paused recording aren't joined yet. Every part is kept on this computer, and they're joined when there is room, before the upload."
              >
                Parts not joined yet
              </Badge>
            )}
          </p>
        </div>
        {item.uploading ? (
          <p role="status" className="flex shrink-0 items-center gap-1.5 text-xs text-muted-foreground">
            <LoaderCircle aria-hidden="true" className="size-3.5 animate-spin" />
            Uploading…
          </p>
        ) : (
          <div className="flex shrink-0 items-center gap-1">
            <Button variant="outline" size="sm" aria-label={`Upload recording from ${date}`} disabled={working} onClick={onUpload}>
              Upload
            </Button>
            <Button
              variant="ghost"
              size="icon-sm"
              className="text-muted-foreground"
              aria-label={`Show file for recording from ${date}`}
              title={opening ? "Opening…" : "Show file"}
              aria-busy={opening || undefined}
              disabled={working}
              onClick={() => void reveal()}
            >
              {opening ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : <FolderOpen aria-hidden="true" />}
            </Button>
            <Button
              ref={opener}
              variant="ghost"
              size="icon-sm"
              className="text-muted-foreground"
              aria-label={`Discard recording from ${date}`}
              title="Discard"
              disabled={working}
              onClick={open}
            >
              <Trash2 aria-hidden="true" />
            </Button>
          </div>
        )}
      </div>
      {confirming && (
        <div ref={box} className="mt-2 rounded-lg bg-destructive-soft p-3 text-sm">
          <p>Delete it from this computer? This can't be undone.</p>
          <div className="mt-2 flex justify-end gap-2">
            <Button variant="ghost" size="sm" autoFocus onClick={close}>
              Keep
            </Button>
            <Button
              variant="destructive"
              size="sm"
              aria-label={`Delete recording from ${date}`}
              disabled={working}
              onClick={() => void discard()}
            >
              Delete
            </Button>
          </div>
        </div>
      )}
      {error !== null && (
        <p ref={alert} role="alert" className={cn("mt-2 text-xs wrap-anywhere text-destructive", ALERT_TEXT_SELECTION)}>
          <AlertText message={error} />
        </p>
      )}
    </li>
  );
}
