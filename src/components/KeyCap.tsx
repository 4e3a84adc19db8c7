import type { ReactNode } from "react";
import { cn } from "../lib/utils";

/** A key or key combination named in a text. */
export function KeyCap({ children, className }: { children: ReactNode; className?: string }) {
  return <kbd className={cn("font-sans font-semibold", className)}>{children}</kbd>;
}
