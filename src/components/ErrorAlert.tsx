import { useEffect, useRef, type ReactNode } from "react";
import { cn } from "../lib/utils";

export type ErrorAlertProps = {
  children: ReactNode;
  /**
   * The alert answers something the person just did: when it appears it is scrolled into the
   * visible part of the window, so that a reason below the window's edge is not missed.
   */
  reveal?: boolean;
};

/**
 * The text of a failure can be selected and copied. The page's selection colours are close to
 * the alerts' own, so a selection in an alert is drawn in the alert's colours turned round.
 */
export const ALERT_TEXT_SELECTION = "select-text selection:bg-destructive selection:text-destructive-foreground";

/**
 * A failure message, read out at once by assistive technology; any text wraps inside its box.
 * Its text can be selected and copied: it may name a folder or an address to go to by hand.
 */
export function ErrorAlert({ children, reveal = false }: ErrorAlertProps) {
  const box = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (reveal) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [reveal]);
  return (
    <p
      ref={box}
      role="alert"
      className={cn(
        "rounded-lg bg-destructive-soft px-3 py-2 text-left text-sm wrap-anywhere text-destructive",
        ALERT_TEXT_SELECTION,
      )}
    >
      {children}
    </p>
  );
}
