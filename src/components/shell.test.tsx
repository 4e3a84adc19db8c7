import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "../hooks/useTheme";
import type { UpdateStatus } from "../lib/api";
import { AppShell } from "./AppShell";
import { ErrorAlert } from "./ErrorAlert";
import { SettingsMenu, type SettingsMenuProps } from "./SettingsMenu";
import { ThemeToggle } from "./ThemeToggle";
import { UpdateBanner, type UpdateBannerProps } from "./UpdateBanner";

const themed = (node: ReactNode) => render(<ThemeProvider>{node}</ThemeProvider>);

function openMenu(props: Partial<SettingsMenuProps> = {}) {
  const all: SettingsMenuProps = {
    settings: { zoomOnTyping: true, openAfterUpload: false },
    onChangeSettings: vi.fn(),
    onSignOut: vi.fn(),
    ...props,
  };
  themed(<SettingsMenu {...all} />);
  const trigger = screen.getByRole("button", { name: "Menu" });
  fireEvent.keyDown(trigger, { key: "Enter" });
  return { props: all, menu: screen.getByRole("menu") };
}

const entries = (menu: HTMLElement) =>
  [...menu.querySelectorAll('[role="menuitem"],[role="menuitemcheckbox"],[role="separator"],div:not([role])')]
    .filter((el) => el.parentElement === menu)
    .map((el) => (el.getAttribute("role") === "separator" ? "---" : el.textContent));

describe("SettingsMenu", () => {
  it("lists every entry when every optional property is given", () => {
    const { menu } = openMenu({
      deviceName: "Studio Mac",
      onOpenPermissions: vi.fn(),
      onCheckForUpdates: vi.fn(),
      version: "0.2.2",
    });
    expect(entries(menu)).toEqual([
      "Signed in on Studio Mac",
      "---",
      "Settings",
      "Zoom in while I typeVardel never records which keys you press.",
      "Open in Vardel after upload",
      "---",
      "Permissions",
      "Dark theme",
      "Check for updates…",
      "Sign out",
      "---",
      "Version 0.2.2 · Beta",
    ]);
    expect(screen.getByRole("menuitemcheckbox", { name: /^Zoom in while I type/ }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("menuitemcheckbox", { name: "Open in Vardel after upload" }).getAttribute("aria-checked")).toBe("false");
  });

  it("names the typing zoom by its first line and describes it by the note, so the note is read once", () => {
    openMenu();
    const zoom = screen.getByRole("menuitemcheckbox", {
      name: "Zoom in while I type",
      description: "Vardel never records which keys you press.",
    });
    expect(zoom.getAttribute("aria-describedby")).toBe("typing-zoom-note");
  });

  it("starts with the Settings label and leaves out what is not given", () => {
    const { menu } = openMenu();
    expect(entries(menu)).toEqual([
      "Settings",
      "Zoom in while I typeVardel never records which keys you press.",
      "Open in Vardel after upload",
      "---",
      "Dark theme",
      "Sign out",
    ]);
  });

  it("keeps the menu open on a checkbox and changes only that field", () => {
    const { props } = openMenu();
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: /Zoom in while I type/ }));
    expect(props.onChangeSettings).toHaveBeenCalledWith({ zoomOnTyping: false, openAfterUpload: false });
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Open in Vardel after upload" }));
    expect(props.onChangeSettings).toHaveBeenLastCalledWith({ zoomOnTyping: true, openAfterUpload: true });
    expect(screen.queryByRole("menu")).not.toBeNull();
  });

  it.each([
    ["Permissions", "onOpenPermissions"],
    ["Check for updates…", "onCheckForUpdates"],
    ["Sign out", "onSignOut"],
  ] as const)("%s closes the menu and calls its action", (name, action) => {
    const spy = vi.fn();
    openMenu({ onOpenPermissions: vi.fn(), onCheckForUpdates: vi.fn(), [action]: spy });
    fireEvent.click(screen.getByRole("menuitem", { name }));
    expect(spy).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("switches the theme from its theme entry, which then reads Light theme", () => {
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Dark theme" }));
    expect(document.documentElement.className).toBe("dark");
    fireEvent.keyDown(screen.getByRole("button", { name: "Menu" }), { key: "Enter" });
    expect(screen.getByRole("menuitem", { name: "Light theme" })).not.toBeNull();
  });
});

describe("ErrorAlert", () => {
  // A folder at the end of the message is its own element, selected whole by a click.
  it.each([
    ["Could not show the file. It is in the folder /home/a b/recordings.", "/home/a b/recordings"],
    ["Could not show the file. It is in the folder /srv/x.y.", "/srv/x.y"],
    ["Could not show the file.", null],
    ["The disk is full. It is in the folder of the day, maybe", null],
  ])("%s", (message, folder) => {
    render(<ErrorAlert>{message}</ErrorAlert>);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe(message);
    const own = alert.querySelector(".select-all");
    expect(own?.textContent ?? null).toBe(folder);
  });
});

describe("ThemeToggle", () => {
  it("names the other theme and switches to it", () => {
    themed(<ThemeToggle />);
    const toDark = screen.getByRole("button", { name: "Switch to dark theme" });
    expect(toDark.getAttribute("title")).toBe("Switch to dark theme");
    act(() => toDark.click());
    expect(document.documentElement.className).toBe("dark");
    expect(screen.getByRole("button", { name: "Switch to light theme" }).getAttribute("title")).toBe("Switch to light theme");
  });
});

describe("AppShell", () => {
  it("holds both wordmarks, the menu, the banner and the view", () => {
    render(
      <AppShell menu={<button type="button">m</button>} banner={<div role="status">b</div>}>
        <p>view</p>
      </AppShell>,
    );
    const marks = screen.getAllByAltText("Vardel").map((img) => img.getAttribute("src"));
    expect(marks).toEqual(["/brand/vardel-logo.svg", "/brand/vardel-logo-on-dark.svg"]);
    expect(screen.getByRole("banner").textContent).toBe("m");
    expect(screen.getByRole("status").textContent).toBe("b");
    expect(screen.getByRole("main").textContent).toBe("view");
  });

  it.each([
    [
      "its heading, though a control comes first",
      <div>
        <button type="button">Before</button>
        <h1>Title</h1>
      </div>,
      "Title",
    ],
    [
      "its first control that Tab reaches, without a heading",
      <div>
        <button type="button" disabled>
          Off
        </button>
        <div aria-hidden="true">
          <button type="button">Hidden</button>
        </div>
        <select aria-label="Native" tabIndex={-1} />
        <button type="button">First</button>
      </div>,
      "First",
    ],
    ["the screen itself, with nothing to operate", <div role="status">Working…</div>, "Working…"],
  ])("moves the focus to a new screen: %s", (_, next, focused) => {
    const { rerender } = render(
      <AppShell menu={<button type="button">m</button>} screen="one">
        <button type="button">Old</button>
      </AppShell>,
    );
    expect(document.activeElement?.textContent).toBe("Old");
    // The same screen rendered again keeps the focus where the person put it.
    screen.getByRole("button", { name: "m" }).focus();
    rerender(
      <AppShell menu={<button type="button">m</button>} screen="one">
        <button type="button">Old</button>
      </AppShell>,
    );
    expect(document.activeElement?.textContent).toBe("m");
    rerender(
      <AppShell menu={<button type="button">m</button>} screen="two">
        {next}
      </AppShell>,
    );
    expect(document.activeElement?.textContent).toBe(focused);
  });
});

const v = (state: string, extra: object = {}) => ({ current_version: "0.2.2", state, ...extra }) as UpdateStatus;

describe("UpdateBanner", () => {
  const base: UpdateBannerProps = {
    update: null,
    manual: false,
    busy: false,
    installError: null,
    onInstall: () => {},
    onDismiss: () => {},
  };
  const draw = (props: Partial<UpdateBannerProps>) => render(<UpdateBanner {...base} {...props} />).container;

  it.each([
    ["no status yet", { update: null, manual: true }],
    ["an automatic check", { update: v("checking") }],
    ["an automatic failure", { update: v("failed", { message: "Update failed." }) }],
    ["a manual check of a disabled updater", { update: v("disabled"), manual: true }],
  ])("draws nothing for %s", (_name, props) => {
    expect(draw(props).innerHTML).toBe("");
  });

  it.each([
    [v("checking"), "Checking for updates…", "status"],
    [v("idle"), "Checking for updates…", "status"],
    [v("downloading", { version: "0.3.0", percent: 45 }), "Downloading 0.3.0 (45%)…", "status"],
    [v("downloading", { version: "0.3.0", percent: 0 }), "Downloading 0.3.0 (0%)…", "status"],
    [v("downloading", { version: "0.3.0", percent: null }), "Downloading 0.3.0…", "status"],
    [v("up_to_date"), "You're on the latest version (0.2.2).", "status"],
    [v("failed", { message: "The update could not be checked." }), "The update could not be checked.", "alert"],
  ])("after a manual check shows %o as %s", (update, text, role) => {
    const onDismiss = vi.fn();
    draw({ update, manual: true, onDismiss });
    const bar = screen.getByRole(role);
    expect(bar.textContent).toBe(text);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ busy: false, installError: null }, "Restart to update.", false],
    [{ busy: true, installError: null }, "Restart after the recording or upload finishes.", true],
    [{ busy: false, installError: "Finish the recording or upload first, then restart to update." }, "Finish the recording or upload first, then restart to update.", false],
  ])("shows a ready update without being asked: %o", (props, subtitle, disabled) => {
    const onInstall = vi.fn();
    draw({ update: v("ready", { version: "0.3.0", notes: null }), onInstall, ...props });
    const bar = screen.getByRole("status");
    expect(bar.textContent).toBe(`Vardel Recorder 0.3.0 is ready${subtitle}Restart`);
    const restart = screen.getByRole("button", { name: "Restart" }) as HTMLButtonElement;
    expect(restart.disabled).toBe(disabled);
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
    fireEvent.click(restart);
    expect(onInstall).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});
