// An inline confirmation that takes the place of the control that opened it. Closing it with
// Keep hands the keyboard focus back to that control, so keyboard users do not lose their place.
import { useCallback, useEffect, useRef, useState } from "react";

export function useConfirmation() {
  const [confirming, setConfirming] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const refocus = useRef(false);

  useEffect(() => {
    if (!confirming && refocus.current) {
      refocus.current = false;
      opener.current?.focus();
    }
  }, [confirming]);

  const open = useCallback(() => setConfirming(true), []);
  const close = useCallback(() => {
    refocus.current = true;
    setConfirming(false);
  }, []);

  return { confirming, open, close, opener };
}
