// The colour theme: "light" unless the person chose "dark". The start-up script sets the root
// element's class before the first paint; from mount on the provider owns that class and keeps
// it, its state and the stored choice in agreement.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { readStorage, STORAGE_KEYS, writeStorage } from "../lib/storage";

export type Theme = "light" | "dark";
export type ThemeValue = { theme: Theme; toggleTheme: () => void };

export const ThemeContext = createContext<ThemeValue | null>(null);

export function readTheme(): Theme {
  return readStorage(STORAGE_KEYS.theme) === "dark" ? "dark" : "light";
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(readTheme);

  useEffect(() => {
    const root = document.documentElement.classList;
    root.remove("light", "dark");
    root.add(theme);
    writeStorage(STORAGE_KEYS.theme, theme);
  }, [theme]);

  const toggleTheme = useCallback(() => setTheme((t) => (t === "dark" ? "light" : "dark")), []);

  const value = useMemo(() => ({ theme, toggleTheme }), [theme, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within ThemeProvider");
  return value;
}
