// The Escape key backs out of the screen shown (the countdown, a recording that stopped by
// itself): while `onEscape` is given, a press anywhere in the window calls it. A press that a
// pop-up already took to close itself (the settings menu, a select) is left to it.
import { useEffect, useRef } from "react";

export function useEscapeKey(onEscape: (() => void) | null) {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  const active = onEscape !== null;
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.repeat) return;
      latest.current?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}
