// The keyboard focus follows the screen. When a new screen shows, focus moves to its heading or,
// without one, to its first control, so that a screen reader reads where the person is and the
// next Tab starts on this screen rather than at the top of the window. The frame's main area
// provides itself through `ScreenFocusContext`; screens that change inside (sign-in's steps)
// move focus the same way.
import { createContext, useCallback, useContext, useEffect, useRef, type RefObject } from "react";

export const ScreenFocusContext = createContext<RefObject<HTMLElement | null> | null>(null);

const CONTROLS = "button, a[href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

/** A control the person can reach by Tab (not the hidden native stand-ins that some widgets keep). */
const usable = (el: Element): el is HTMLElement =>
  el instanceof HTMLElement && el.tabIndex >= 0 && !el.matches(":disabled") && !el.closest("[aria-hidden='true']");

/** The first control in `el` that the person can reach by Tab. */
export function firstControl(el: HTMLElement): HTMLElement | undefined {
  return [...el.querySelectorAll(CONTROLS)].find(usable);
}

/** Where focus rests on the screen in `area`: its heading, else its first control, else the screen itself. */
function screenFocusTarget(area: HTMLElement): HTMLElement | null {
  const heading = area.querySelector("h1");
  if (heading instanceof HTMLElement) return heading;
  const control = firstControl(area);
  if (control) return control;
  const screen = area.lastElementChild;
  return screen instanceof HTMLElement ? screen : null;
}

/**
 * Moves focus into `el`; a heading or a screen that is not a control of its own takes it by
 * script only (tab index -1), and draws no ring, as it is not something to operate.
 */
export function focusElement(el: HTMLElement) {
  if (el.tabIndex < 0 && !el.hasAttribute("tabindex")) {
    el.setAttribute("tabindex", "-1");
    el.dataset.focusTarget = "";
  }
  el.focus();
}

/** Moves focus to the screen shown in the main area. */
export function focusScreen(area: HTMLElement | null | undefined) {
  const target = area ? screenFocusTarget(area) : null;
  if (target) focusElement(target);
}

/** Whether the focus has fallen out of the page, as when the element holding it was removed. */
export const focusLost = () => document.activeElement === null || document.activeElement === document.body;

/** A function that moves focus to the screen in the frame's main area (nothing outside a frame). */
export function useFocusScreen() {
  const area = useContext(ScreenFocusContext);
  return useCallback(() => focusScreen(area?.current), [area]);
}

/**
 * Moves focus to the current screen whenever `key` changes, not when the caller first shows
 * (the frame has moved it then already).
 */
export function useScreenFocus(key: string) {
  const focus = useFocusScreen();
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    focus();
  }, [focus, key]);
}
