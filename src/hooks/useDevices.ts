// The displays and microphones, the person's choice among them, and the three permission states.
// A stored choice that is not listed right now stays the choice: it is shown as not connected,
// and a start asks for it all the same, so that the native side, which lists again, records it
// when it is back and refuses when it is not, rather than another device being recorded
// unasked. The first listed device is the choice only while nothing is stored. The lists are
// read again whenever the App asks (the window coming forward, a recording that failed, a
// picker opening), so a device unplugged or plugged in meanwhile shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, type Display, type Microphone, type PermissionKind, type Permissions } from "../lib/api";
import { readStorage, STORAGE_KEYS, writeStorage } from "../lib/storage";

/** The stored microphone value for "no microphone". */
const NO_MIC_STORED = "none";

/** A chosen device that the last list does not hold; its name when this page has listed it. */
export type MissingDevice = { id: string; name: string | null };

export type Devices = {
  displays: Display[];
  mics: Microphone[];
  missingDisplay: MissingDevice | null;
  missingMic: MissingDevice | null;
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
  return stored ?? displays[0]?.id ?? null;
}

function chosenMic(mics: Microphone[], stored: string | null): string | null {
  if (stored === NO_MIC_STORED) return null;
  return stored ?? mics[0]?.id ?? null;
}

function missing(list: { id: string }[], id: string | null, names: Map<string, string>, loaded: boolean): MissingDevice | null {
  if (!loaded || id === null || list.some((d) => d.id === id)) return null;
  return { id, name: names.get(id) ?? null };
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
  // The names of every device listed while the page lives, to name a chosen one that has gone.
  const names = useRef(new Map<string, string>());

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
    const nextDisplays = displayList.status === "fulfilled" && Array.isArray(displayList.value) ? displayList.value : [];
    const nextMics = micList.status === "fulfilled" && Array.isArray(micList.value) ? micList.value : [];
    for (const device of [...nextDisplays, ...nextMics]) names.current.set(device.id, device.name);
    setDisplays(nextDisplays);
    setMics(nextMics);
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

  const displayId = chosenDisplay(displays, storedDisplay);
  const micId = chosenMic(mics, storedMic);
  return {
    displays,
    mics,
    missingDisplay: missing(displays, displayId, names.current, loaded),
    missingMic: missing(mics, micId, names.current, loaded),
    permissions,
    displayId,
    micId,
    loaded,
    permissionsLoaded,
    chooseDisplay,
    chooseMic,
    grant,
    refresh,
    refreshPermissions,
  };
}
