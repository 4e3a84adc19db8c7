import { useEffect, useRef, type ReactNode } from "react";
import { cn } from "../lib/utils";

export type ErrorAlertProps = { children: ReactNode };

/**
 * The text of a failure can be selected and copied. A selection in an alert is drawn in the
 * alert's colours turned round (see the page's selection rule).
 */
export const ALERT_TEXT_SELECTION =
  "select-text [--selection:var(--color-destructive)] [--selection-text:var(--color-destructive-foreground)]";

// The end of a failed "Show file": the folder to go to by hand.
const FOLDER_AT_END = /^(.* It is in the folder )(.+)(\.)$/s;

/**
 * A failure's message as it stands. A folder it ends on is an element of its own that a click
 * selects whole, so that it can be copied without the sentence around it.
 */
export function AlertText({ message }: { message: string }) {
  const parts = FOLDER_AT_END.exec(message);
  if (!parts) return message;
  return (
    <>
      {parts[1]}
      <span className="select-all">
        {parts[2]}
      </span>
      {parts[3]}
    </>
  );
}

/** Marks the column of controls that an alert inside it is brought into view with. */
export const ALERT_GROUP = { "data-alert-group": "" };

/**
 * Brings `alert` into the visible part of the window together with the controls around it: the
 * column marked as its group, else its parent. The window is small, and a reason that appears
 * below its edge, or pushes the way on (Back, New recording) below it, would be missed. When the
 * group is taller than the window, the alert itself comes first.
 */
export function revealAlert(alert: HTMLElement) {
  const group = alert.parentElement?.closest<HTMLElement>("[data-alert-group]") ?? alert.parentElement;
  group?.scrollIntoView?.({ block: "nearest" });
  alert.scrollIntoView?.({ block: "nearest" });
}

/**
 * A failure message, read out at once by assistive technology; any text wraps inside its box.
 * It answers something the person just did, so it is scrolled into view when it appears (and
 * when its text changes), and its text can be selected and copied: it may name a folder or an
 * address to go to by hand.
 */
export function ErrorAlert({ children }: ErrorAlertProps) {
  const box = useRef<HTMLParagraphElement>(null);
  const text = typeof children === "string" ? children : null;
  useEffect(() => {
    if (box.current) revealAlert(box.current);
  }, [text]);
  return (
    <p
      ref={box}
      role="alert"
      className={cn(
        "rounded-lg bg-destructive-soft px-3 py-2 text-left text-sm wrap-anywhere text-destructive",
        ALERT_TEXT_SELECTION,
      )}
    >
      {text !== null ? <AlertText message={text} /> : children}
    </p>
  );
}
