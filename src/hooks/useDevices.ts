// The displays and microphones, the person's choice among them, and the three permission states.
// A stored choice that is not listed right now is kept: the first listed device stands in for it
// until it is listed again. The lists are read again whenever the App asks (the window coming
// forward, a recording that failed), so a device unplugged or plugged in meanwhile shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, type Display, type Microphone, type PermissionKind, type Permissions } from "../lib/api";
import { readStorage, STORAGE_KEYS, writeStorage } from "../lib/storage";

/** The stored microphone value for "no microphone". */
const NO_MIC_STORED = "none";

export type Devices = {
  displays: Display[];
  mics: Microphone[];
  permissions: Permissions | null;
  displayId: string | null;
  micId: string | null;
  loaded: boolean;
  permissionsLoaded: boolean;
  chooseDisplay: (id: string) => void;
  chooseMic: (id: string | null) => void;
  grant: (kind: PermissionKind) => Promise<void>;
  refresh: () => Promise<void>;
  refreshPermissions: () => Promise<void>;
};

function chosenDisplay(displays: Display[], stored: string | null): string | null {
  if (stored !== null && displays.some((d) => d.id === stored)) return stored;
  return displays[0]?.id ?? null;
}

function chosenMic(mics: Microphone[], stored: string | null): string | null {
  if (stored === NO_MIC_STORED) return null;
  if (stored !== null && mics.some((m) => m.id === stored)) return stored;
  return mics[0]?.id ?? null;
}

export function useDevices(enabled: boolean): Devices {
  const [displays, setDisplays] = useState<Display[]>([]);
  const [mics, setMics] = useState<Microphone[]>([]);
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [permissionsLoaded, setPermissionsLoaded] = useState(false);
  const [storedDisplay, setStoredDisplay] = useState(() => readStorage(STORAGE_KEYS.display));
  const [storedMic, setStoredMic] = useState(() => readStorage(STORAGE_KEYS.mic));

  const refreshPermissions = useCallback(async () => {
    try {
      setPermissions(await api.checkPermissions());
    } catch {
      setPermissions(null);
    }
    setPermissionsLoaded(true);
  }, []);

  // Reads of the lists overlap (focus and visibility come together, a failed start lists again
  // while a focus read runs): each read is numbered, and one that settles after a later one has
  // been shown is dropped, so an older list never has the last word.
  const listReads = useRef({ started: 0, shown: 0 });

  const refresh = useCallback(async () => {
    const reads = listReads.current;
    const read = ++reads.started;
    const [displayList, micList] = await Promise.allSettled([
      api.listDisplays(),
      api.listMicrophones(),
      refreshPermissions(),
    ]);
    if (read < reads.shown) return;
    reads.shown = read;
    setDisplays(displayList.status === "fulfilled" && Array.isArray(displayList.value) ? displayList.value : []);
    setMics(micList.status === "fulfilled" && Array.isArray(micList.value) ? micList.value : []);
    setLoaded(true);
  }, [refreshPermissions]);

  const grant = useCallback(
    async (kind: PermissionKind) => {
      try {
        setPermissions(await api.requestPermission(kind));
      } catch {
        await refreshPermissions();
      }
    },
    [refreshPermissions],
  );

  const chooseDisplay = useCallback((id: string) => {
    setStoredDisplay(id);
    writeStorage(STORAGE_KEYS.display, id);
  }, []);

  const chooseMic = useCallback((id: string | null) => {
    const value = id ?? NO_MIC_STORED;
    setStoredMic(value);
    writeStorage(STORAGE_KEYS.mic, value);
  }, []);

  useEffect(() => {
    if (enabled) void refresh();
  }, [enabled, refresh]);

  return {
    displays,
    mics,
    permissions,
    displayId: chosenDisplay(displays, storedDisplay),
    micId: chosenMic(mics, storedMic),
    loaded,
    permissionsLoaded,
    chooseDisplay,
    chooseMic,
    grant,
    refresh,
    refreshPermissions,
  };
}
