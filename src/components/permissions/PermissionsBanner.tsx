import { MonitorX, TriangleAlert } from "lucide-react";
import type { Permissions } from "../../lib/api";
import { PERMISSION_NAMES, permissionIssues, type IssueTone } from "../../lib/permissions";
import { cn } from "../../lib/utils";
import { Button } from "../ui/button";

export type PermissionsBannerProps = {
  permissions: Permissions | null;
  micSelected: boolean;
  onFix?: () => void;
};

const TONE_FILL: Record<IssueTone, string> = {
  blocking: "bg-destructive-soft",
  warning: "bg-warning-soft",
  neutral: "bg-raised",
};

const TONE_ICON: Record<IssueTone, string> = {
  blocking: "text-destructive",
  warning: "text-warning",
  neutral: "text-muted-foreground",
};

/** The permission problems of the home screen, one line each. */
export function PermissionsBanner({ permissions, micSelected, onFix }: PermissionsBannerProps) {
  if (permissions === null) return null;
  const issues = permissionIssues(permissions, micSelected);
  if (issues.length === 0) return null;
  return (
    <ul className="flex flex-col gap-1.5">
      {issues.map((issue) => {
        const Icon = issue.kind === "screen" ? MonitorX : TriangleAlert;
        return (
          <li
            key={issue.kind}
            className={cn("flex items-center gap-2.5 rounded-lg px-3 py-1.5 text-xs leading-5", TONE_FILL[issue.tone])}
          >
            <Icon aria-hidden="true" className={cn("size-4 shrink-0", TONE_ICON[issue.tone])} />
            <span className="min-w-0 flex-1 wrap-anywhere">{issue.text}</span>
            {onFix && (
              <Button
                variant="ghost"
                className="-mr-2 h-6 px-2 text-xs"
                aria-label={`Fix ${PERMISSION_NAMES[issue.kind]}`}
                onClick={onFix}
              >
                Fix
              </Button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
