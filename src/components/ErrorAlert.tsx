import type { ReactNode } from "react";

/** A failure message, read out at once by assistive technology. */
export function ErrorAlert({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="rounded-lg bg-destructive-soft px-3 py-2 text-left text-sm text-destructive">
      {children}
    </p>
  );
}
