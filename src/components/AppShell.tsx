import { useEffect, useRef, type ReactNode } from "react";
import { focusScreen, ScreenFocusContext } from "../hooks/useScreenFocus";

export type AppShellProps = {
  menu?: ReactNode;
  banner?: ReactNode;
  /** Names the screen shown; each new one takes the keyboard focus. */
  screen?: string;
  children?: ReactNode;
};

/** The window's frame: header with the wordmark and the menu slot, the banner slot, the view. */
export function AppShell({ menu, banner, screen, children }: AppShellProps) {
  const main = useRef<HTMLElement>(null);
  useEffect(() => focusScreen(main.current), [screen]);
  return (
    <div className="flex h-screen flex-col">
      <header className="flex h-12 shrink-0 items-center justify-between border-b border-border px-4">
        <div className="flex items-center">
          <img src="/brand/vardel-logo.svg" alt="Vardel" className="h-5 w-auto dark:hidden" />
          <img src="/brand/vardel-logo-on-dark.svg" alt="Vardel" className="hidden h-5 w-auto dark:block" />
        </div>
        <div className="flex items-center">{menu}</div>
      </header>
      {banner}
      <main ref={main} className="flex min-h-0 flex-1 flex-col overflow-y-auto scroll-py-5 p-5">
        <ScreenFocusContext.Provider value={main}>{children}</ScreenFocusContext.Provider>
      </main>
    </div>
  );
}
