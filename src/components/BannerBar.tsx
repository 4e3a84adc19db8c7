import type { AriaRole, ReactNode } from "react";

export type BannerBarProps = { children: ReactNode; role?: AriaRole };

/** The strip under the header that the update banner is drawn on. */
export function BannerBar({ children, role = "status" }: BannerBarProps) {
  return (
    <div role={role} className="flex shrink-0 items-center gap-3 border-b border-border bg-raised px-4 py-2 text-xs leading-5 wrap-anywhere">
      {children}
    </div>
  );
}
