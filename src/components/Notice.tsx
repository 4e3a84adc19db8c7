import type { ReactNode } from "react";
import { cn } from "../lib/utils";

export type NoticeProps = { children: ReactNode; tone?: "neutral" | "warning" };

export function Notice({ children, tone = "neutral" }: NoticeProps) {
  return (
    <p
      className={cn(
        "rounded-lg px-3 py-2 text-left text-xs leading-5 wrap-anywhere",
        tone === "warning" ? "bg-warning-soft" : "bg-raised text-muted-foreground",
      )}
    >
      {children}
    </p>
  );
}
