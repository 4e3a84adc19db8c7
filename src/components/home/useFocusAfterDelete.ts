// A deleted pending recording's row goes away with the focus in it. The focus then moves to the
// row that took its place, after the last row to the list's heading, and with the list gone to
// the screen, so that the keyboard stays where the person was working.
import { useCallback, useEffect, useRef } from "react";
import { firstControl, focusElement, focusLost, useFocusScreen } from "../../hooks/useScreenFocus";
import type { PendingRecording } from "../../lib/api";

export function useFocusAfterDelete(pending: PendingRecording[]) {
  const list = useRef<HTMLUListElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const focusScreen = useFocusScreen();
  const ids = useRef<string[]>([]);
  ids.current = pending.map((item) => item.id);
  const deleted = useRef<{ id: string; index: number } | null>(null);

  // Runs when a delete has succeeded and whenever the list changes: the row may go either first.
  const settle = useCallback(() => {
    const done = deleted.current;
    if (!done || ids.current.includes(done.id)) return;
    deleted.current = null;
    // Focus that the person has put elsewhere meanwhile stays there.
    if (!focusLost()) return;
    const next = list.current?.children[done.index];
    if (next instanceof HTMLElement) focusElement(firstControl(next) ?? next);
    else if (heading.current) focusElement(heading.current);
    else focusScreen();
  }, [focusScreen]);

  useEffect(settle, [pending, settle]);

  /** Wraps a row's delete so that the focus is placed once its row has gone. */
  const deleting = (id: string, remove: () => Promise<unknown>) => async () => {
    const index = ids.current.indexOf(id);
    await remove();
    deleted.current = { id, index };
    settle();
  };

  return { list, heading, deleting };
}
