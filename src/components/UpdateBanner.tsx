import { X } from "lucide-react";
import type { UpdateStatus } from "../lib/api";
import { BannerBar } from "./BannerBar";
import { Button } from "./ui/button";

export type UpdateBannerProps = {
  update: UpdateStatus | null;
  manual: boolean;
  busy: boolean;
  installError: string | null;
  onInstall: () => void;
  onDismiss: () => void;
};

/** The text of a status the person asked for, or null when there is nothing to say. */
function manualText(update: UpdateStatus): string | null {
  switch (update.state) {
    case "checking":
    case "idle":
      return "Checking for updates…";
    case "downloading": {
      const percent = update.percent == null ? "" : ` (${update.percent}%)`;
      return `Downloading ${update.version}${percent}…`;
    }
    case "up_to_date":
      return `You're on the latest version (${update.current_version}).`;
    case "failed":
      return update.message;
    default:
      return null;
  }
}

export function UpdateBanner({ update, manual, busy, installError, onInstall, onDismiss }: UpdateBannerProps) {
  if (!update) return null;

  if (update.state === "ready") {
    const subtitle =
      installError ?? (busy ? "Restart after the recording or upload finishes." : "Restart to update.");
    return (
      <BannerBar role="status">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-medium text-foreground">Vardel Recorder {update.version} is ready</span>
          <span className="text-muted-foreground select-text">{subtitle}</span>
        </div>
        <Button size="sm" disabled={busy} onClick={onInstall}>
          Restart
        </Button>
      </BannerBar>
    );
  }

  if (!manual) return null;
  const text = manualText(update);
  if (text === null) return null;
  return (
    <BannerBar role={update.state === "failed" ? "alert" : "status"}>
      <span className="min-w-0 flex-1 text-muted-foreground select-text">{text}</span>
      <Button variant="ghost" size="icon-sm" className="text-muted-foreground" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        <X aria-hidden="true" />
      </Button>
    </BannerBar>
  );
}
