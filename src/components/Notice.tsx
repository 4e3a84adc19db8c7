import type { ReactNode } from "react";
import { cn } from "../lib/utils";

export type NoticeProps = { children: ReactNode; tone?: "neutral" | "warning" };

/** A note on the screen; its text can be selected and copied, like every message of the page. */
export function Notice({ children, tone = "neutral" }: NoticeProps) {
  return (
    <p
      className={cn(
        "rounded-lg px-3 py-2 text-left text-xs leading-5 wrap-anywhere select-text",
        tone === "warning" ? "bg-warning-soft" : "bg-raised text-muted-foreground",
      )}
    >
      {children}
    </p>
  );
}
