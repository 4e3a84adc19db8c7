// Whether the system keyring's password prompt is up for the person now: the native side says
// so when a keyring operation starts waiting on it, and again when that wait ends.
import { useEffect, useState } from "react";
import { onEvent, unsubscribe } from "../lib/bridge";

export const KEYRING_PROMPT_EVENT = "auth://keyring-prompt";

export function useKeyringPrompt(): boolean {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const subscription = onEvent<{ open: boolean } | null>(KEYRING_PROMPT_EVENT, (payload) =>
      setOpen(payload?.open === true),
    );
    return () => unsubscribe(subscription);
  }, []);
  return open;
}
