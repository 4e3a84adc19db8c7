// A screen's own action whose failure it shows itself: while it runs `working` is set, and a
// failure leaves the normalised message in `error` until the action is tried again. It runs one
// at a time: a second click that lands before the screen shows the first one working starts
// nothing.
import { useCallback, useRef, useState } from "react";
import { normalizeError } from "../lib/bridge";

export type ActionOptions = {
  /** Leave `working` set after a success, for actions after which the screen goes away. */
  keepWorking?: boolean;
};

export function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const running = useRef(false);

  /** Runs the action; resolves to true when it succeeded, false when it failed or another runs. Never rejects. */
  const run = useCallback(async (action: () => unknown, { keepWorking = false }: ActionOptions = {}) => {
    if (running.current) return false;
    running.current = true;
    setError(null);
    setWorking(true);
    try {
      await action();
      if (!keepWorking) {
        running.current = false;
        setWorking(false);
      }
      return true;
    } catch (failure) {
      setError(normalizeError(failure).message);
      running.current = false;
      setWorking(false);
      return false;
    }
  }, []);

  return { error, working, run };
}
