import type { ReactNode } from "react";
import { ALERT_GROUP } from "./ErrorAlert";

export type CenteredPanelProps = {
  icon: ReactNode;
  title: string;
  children?: ReactNode;
  actions?: ReactNode;
};

/**
 * A centred icon, heading, text and column of buttons, in the middle of the main area. The text
 * often carries a message of the native side (a reason, a folder): it can be selected and copied.
 */
export function CenteredPanel({ icon, title, children, actions }: CenteredPanelProps) {
  return (
    <div className="my-auto flex flex-col items-center text-center">
      {icon}
      <h1 className="mt-3 text-lg font-semibold tracking-tight">{title}</h1>
      {children != null && (
        <div className="mt-1 flex flex-col gap-2 text-sm leading-6 wrap-anywhere text-muted-foreground select-text">{children}</div>
      )}
      {actions != null && (
        <div {...ALERT_GROUP} className="mt-6 flex w-full flex-col gap-2">
          {actions}
        </div>
      )}
    </div>
  );
}
