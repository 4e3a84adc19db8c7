import { useEffect, useRef, type ReactNode } from "react";

export type ErrorAlertProps = {
  children: ReactNode;
  /**
   * The alert answers something the person just did: when it appears it is scrolled into the
   * visible part of the window, so that a reason below the window's edge is not missed.
   */
  reveal?: boolean;
};

/** A failure message, read out at once by assistive technology; any text wraps inside its box. */
export function ErrorAlert({ children, reveal = false }: ErrorAlertProps) {
  const box = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (reveal) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [reveal]);
  return (
    <p ref={box} role="alert" className="rounded-lg bg-destructive-soft px-3 py-2 text-left text-sm wrap-anywhere text-destructive">
      {children}
    </p>
  );
}
