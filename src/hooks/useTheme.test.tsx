import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { readTheme, ThemeProvider, useTheme } from "./useTheme";
import themeInit from "../../public/theme-init.js?raw";

const runThemeInit = () => new Function(themeInit)();

describe("the start-up theme script and readTheme", () => {
  it.each([
    ["dark", "dark"],
    ["Dark", "light"],
    ["light", "light"],
    ["", "light"],
    ["midnight", "light"],
    [null, "light"],
  ])("stored %o gives %s", (stored, theme) => {
    if (stored !== null) localStorage.setItem("vardel-theme", stored);
    runThemeInit();
    expect([...document.documentElement.classList]).toEqual([theme]);
    expect(readTheme()).toBe(theme);
  });

  it("stays light when storage throws, and writes nothing", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("blocked", "SecurityError");
    });
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    expect(() => runThemeInit()).not.toThrow();
    expect(document.documentElement.className).toBe("light");
    expect(readTheme()).toBe("light");
    expect(setItem).not.toHaveBeenCalled();
  });

  it("never removes a class already on the root element", () => {
    document.documentElement.classList.add("keep");
    localStorage.setItem("vardel-theme", "dark");
    runThemeInit();
    expect(document.documentElement.classList.contains("keep")).toBe(true);
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

function Probe() {
  const { theme, toggleTheme } = useTheme();
  return (
    <button type="button" onClick={toggleTheme}>
      {theme}
    </button>
  );
}

describe("ThemeProvider", () => {
  it("stores light after the first mount with nothing stored", () => {
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(localStorage.getItem("vardel-theme")).toBe("light");
    expect(document.documentElement.className).toBe("light");
  });

  it("moves exactly one class and the stored choice on each toggle", () => {
    document.documentElement.classList.add("light");
    render(<ThemeProvider><Probe /></ThemeProvider>);
    const button = screen.getByRole("button");
    act(() => button.click());
    expect(button.textContent).toBe("dark");
    expect([...document.documentElement.classList]).toEqual(["dark"]);
    expect(localStorage.getItem("vardel-theme")).toBe("dark");
    act(() => button.click());
    expect([...document.documentElement.classList]).toEqual(["light"]);
    expect(localStorage.getItem("vardel-theme")).toBe("light");
  });

  it("still switches the colours when storage cannot be written", () => {
    localStorage.setItem("vardel-theme", "dark");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    render(<ThemeProvider><Probe /></ThemeProvider>);
    expect(document.documentElement.className).toBe("dark");
    act(() => screen.getByRole("button").click());
    expect(document.documentElement.className).toBe("light");
  });

  it("keeps one toggle function for its lifetime", () => {
    const { result } = renderHook(() => useTheme(), { wrapper: ThemeProvider });
    const first = result.current.toggleTheme;
    act(() => first());
    expect(result.current.theme).toBe("dark");
    expect(result.current.toggleTheme).toBe(first);
  });

  it("refuses useTheme outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useTheme())).toThrow("useTheme must be used within ThemeProvider");
  });
});
