// The updater's view for the page: the latest update status, whether the person asked for a
// check, and the error of the last installation attempt.
import { useCallback, useEffect, useState } from "react";
import { api, type UpdateStatus } from "../lib/api";
import { normalizeError, onEvent, unsubscribe } from "../lib/bridge";

export type Updates = {
  update: UpdateStatus | null;
  manual: boolean;
  installError: string | null;
  check: () => void;
  install: () => void;
  dismiss: () => void;
};

export function useUpdates(): Updates {
  const [update, setUpdate] = useState<UpdateStatus | null>(null);
  const [manual, setManual] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    const subscription = onEvent<UpdateStatus>("update://status", (status) => setUpdate(status));
    api
      .updateStatus()
      .then((status) => {
        // A status that came through the event first is newer than this answer.
        if (mounted) setUpdate((current) => current ?? status);
      })
      .catch(() => {});
    return () => {
      mounted = false;
      unsubscribe(subscription);
    };
  }, []);

  const check = useCallback(() => {
    setManual(true);
    setInstallError(null);
    api
      .checkForUpdate()
      .then((status) => setUpdate(status))
      .catch(() => {});
  }, []);

  const install = useCallback(() => {
    setInstallError(null);
    api.installUpdate().catch((error: unknown) => setInstallError(normalizeError(error).message));
  }, []);

  const dismiss = useCallback(() => {
    setManual(false);
    setInstallError(null);
  }, []);

  return { update, manual, installError, check, install, dismiss };
}
