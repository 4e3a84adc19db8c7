// A screen's own action whose failure it shows itself: while it runs `working` is set, and a
// failure leaves the normalised message in `error` until the action is tried again.
import { useCallback, useState } from "react";
import { normalizeError } from "../lib/bridge";

export type ActionOptions = {
  /** Leave `working` set after a success, for actions after which the screen goes away. */
  keepWorking?: boolean;
};

export function useAction() {
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  /** Runs the action; resolves to true when it succeeded. Never rejects. */
  const run = useCallback(async (action: () => unknown, { keepWorking = false }: ActionOptions = {}) => {
    setError(null);
    setWorking(true);
    try {
      await action();
      if (!keepWorking) setWorking(false);
      return true;
    } catch (failure) {
      setError(normalizeError(failure).message);
      setWorking(false);
      return false;
    }
  }, []);

  return { error, working, run };
}
