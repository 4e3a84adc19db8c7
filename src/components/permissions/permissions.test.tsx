import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PermissionKind, Permissions, PermissionState } from "../../lib/api";
import { PERMISSION_POLL_MS, PERMISSION_ROWS } from "../../lib/permissions";
import { STORAGE_KEYS } from "../../lib/storage";
import { deferred } from "../../test/fakeBridge";
import { permissionControl, PermissionRow } from "./PermissionRow";
import { PermissionsBanner } from "./PermissionsBanner";
import { PermissionsScreen, type PermissionsScreenProps } from "./PermissionsScreen";

const perms = (screen: PermissionState, microphone: PermissionState, input_monitoring: PermissionState): Permissions => ({
  screen,
  microphone,
  input_monitoring,
});
const allGranted = perms("granted", "granted", "granted");
const row = (kind: PermissionKind) => PERMISSION_ROWS.find((r) => r.kind === kind)!;

describe("PermissionsBanner", () => {
  it("shows nothing without permissions or without issues", () => {
    expect(render(<PermissionsBanner permissions={null} micSelected />).container.innerHTML).toBe("");
    expect(render(<PermissionsBanner permissions={allGranted} micSelected />).container.innerHTML).toBe("");
  });

  it("lists the issues in order, with a Fix button each only when asked to", () => {
    const onFix = vi.fn();
    const { rerender } = render(<PermissionsBanner permissions={perms("denied", "denied", "unknown")} micSelected />);
    const lines = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(lines).toEqual([
      "Screen Recording is off, so Vardel Recorder can't record.",
      "Microphone is off, so this recording will have no voice.",
      "Clicks aren't tracked, so no auto-zoom.",
    ]);
    expect(screen.queryByRole("button")).toBeNull();
    rerender(<PermissionsBanner permissions={perms("denied", "denied", "unknown")} micSelected onFix={onFix} />);
    const fixes = screen.getAllByRole("button").map((b) => [b.textContent, b.getAttribute("aria-label")]);
    expect(fixes).toEqual([
      ["Fix", "Fix Screen Recording"],
      ["Fix", "Fix Microphone"],
      ["Fix", "Fix Input Monitoring"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Fix Microphone" }));
    expect(onFix).toHaveBeenCalledTimes(1);
    for (const svg of document.querySelectorAll("svg")) expect(svg.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("permissionControl", () => {
  it.each([
    ["screen", "granted", true, "granted"],
    ["screen", "denied", false, "allow"],
    ["screen", "denied", true, "settings"],
    ["screen", "unknown", false, "allow"],
    ["microphone", "unknown", false, "allow"],
    ["microphone", "unknown", true, "settings"],
    ["microphone", "denied", false, "settings"],
    ["microphone", "granted", true, "granted"],
    ["input_monitoring", "denied", false, "settings"],
    ["input_monitoring", "unknown", false, "allow"],
  ] as const)("%s %s asked %s: %s", (kind, state, asked, expected) => {
    expect(permissionControl(kind, state, asked)).toBe(expected);
  });
});

describe("PermissionRow", () => {
  const draw = (kind: PermissionKind, state: PermissionState, asked: boolean, relaunching = false) => {
    const handlers = { onAllow: vi.fn(), onOpenSettings: vi.fn(), onRelaunch: vi.fn() };
    render(
      <ul>
        <PermissionRow row={row(kind)} state={state} asked={asked} relaunching={relaunching} {...handlers} />
      </ul>,
    );
    return handlers;
  };

  it("is a list item labelled by its name", () => {
    draw("input_monitoring", "granted", false);
    const item = screen.getByRole("listitem", { name: "Input Monitoring" });
    expect(document.getElementById("permission-input_monitoring")?.textContent).toBe("Input Monitoring");
    expect(item.textContent).toBe(
      "Input MonitoringRecommended. Lets Vardel zoom in where you click and type. Never which keys.Allowed",
    );
  });

  const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";
  const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

  // Off macOS no settings pane turns screen recording on: the row says what to do instead.
  it.each([
    [
      MAC,
      [
        "In System Settings, turn on Vardel Recorder. Not listed? Press + and choose it in Applications.",
        "When macOS asks, choose Quit & Reopen, or press Reopen.",
      ],
      true,
    ],
    [
      LINUX,
      [
        "Screen recording needs an X11 session. Log out, choose GNOME on Xorg (or another X11 session) on the login screen, and log in again.",
        "Already in an X11 session? Press Reopen.",
      ],
      false,
    ],
  ])("shows the two steps and Reopen for the asked screen row (%s), Open Settings only on macOS", (agent, expected, settings) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    const h = draw("screen", "denied", true);
    const open = screen.queryByRole("button", { name: "Open Settings for Screen Recording" });
    expect(open?.textContent ?? null).toBe(settings ? "Open Settings" : null);
    const steps = screen.getAllByRole("listitem").slice(1).map((li) => li.textContent);
    expect(steps).toEqual(expected);
    if (open) fireEvent.click(open);
    fireEvent.click(screen.getByRole("button", { name: "Reopen Vardel Recorder" }));
    expect(h.onOpenSettings).toHaveBeenCalledTimes(settings ? 1 : 0);
    expect(h.onRelaunch).toHaveBeenCalledTimes(1);
  });

  it("disables Reopen and turns its icon while relaunching", () => {
    draw("screen", "denied", true, true);
    const reopen = screen.getByRole("button", { name: "Reopen Vardel Recorder" }) as HTMLButtonElement;
    expect(reopen.disabled).toBe(true);
    expect(reopen.querySelector("svg")?.getAttribute("class")).toContain("animate-spin");
  });

  it.each([
    [MAC, "microphone", "Turn on Vardel Recorder in System Settings.", true],
    [MAC, "input_monitoring", "Turn on Vardel Recorder in System Settings.", true],
    [LINUX, "microphone", "Check the microphone in your desktop's sound settings.", true],
    [LINUX, "input_monitoring", "Click tracking needs an X11 session with the RECORD extension.", false],
  ] as const)("shows the one-line help for a refused row (%s, %s), and Settings where a pane exists", (agent, kind, help, settings) => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);
    const h = draw(kind, "denied", false);
    const name = `Open Settings for ${row(kind).name}`;
    expect(screen.queryByRole("button", { name })?.textContent ?? null).toBe(settings ? "Settings" : null);
    expect(screen.getByText(help)).not.toBeNull();
    expect(screen.queryByRole("button", { name: "Reopen Vardel Recorder" })).toBeNull();
    if (settings) act(() => screen.getByRole("button", { name }).click());
    expect(h.onOpenSettings).toHaveBeenCalledTimes(settings ? 1 : 0);
  });
});

describe("PermissionsScreen", () => {
  afterEach(() => vi.useRealTimers());

  function show(props: Partial<PermissionsScreenProps> = {}) {
    const all: PermissionsScreenProps = {
      permissions: perms("denied", "unknown", "unknown"),
      firstRun: true,
      notice: null,
      onGrant: vi.fn(async () => {}),
      onOpenSettings: vi.fn(),
      onRefresh: vi.fn(),
      onRelaunch: vi.fn(async () => {}),
      onContinue: vi.fn(),
      ...props,
    };
    const view = render(<PermissionsScreen {...all} />);
    return { props: all, rerender: (next: Partial<PermissionsScreenProps>) => view.rerender(<PermissionsScreen {...all} {...next} />) };
  }

  const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
  const rows = () => screen.getAllByRole("listitem").filter((li) => li.id === "" && li.hasAttribute("aria-labelledby"));

  it.each([
    [true, perms("denied", "unknown", "unknown"), "Set up Vardel Recorder", "Allow each of these once.", "Continue", true],
    [false, perms("granted", "denied", "unknown"), "Permissions", "Allow each of these once.", "Done", false],
    [false, allGranted, "You're all set", "Vardel Recorder has everything it needs.", "Done", false],
    [true, allGranted, "You're all set", "Vardel Recorder has everything it needs.", "Continue", false],
    [true, null, "Set up Vardel Recorder", "Allow each of these once.", "Continue", true],
  ])("first run %s with %o", (firstRun, permissions, title, line, button, blocked) => {
    const { props } = show({ firstRun, permissions });
    expect(heading()).toBe(title);
    expect(screen.getByText(line)).not.toBeNull();
    const go = screen.getByRole("button", { name: button }) as HTMLButtonElement;
    expect(go.disabled).toBe(blocked);
    expect(screen.queryByText("Screen Recording is needed to record.") !== null).toBe(blocked);
    fireEvent.click(go);
    expect(props.onContinue).toHaveBeenCalledTimes(blocked ? 0 : 1);
  });

  it("shows the rows in order, unknown while permissions are unreadable", () => {
    show({ permissions: null });
    expect(rows().map((li) => li.getAttribute("aria-labelledby"))).toEqual([
      "permission-screen",
      "permission-input_monitoring",
      "permission-microphone",
    ]);
    expect(screen.getAllByRole("button", { name: /^Allow / })).toHaveLength(3);
  });

  it("turns the screen row to its settings at once on Allow, and remembers that across showings", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    const answer = deferred<void>();
    const onGrant = vi.fn(() => answer.promise);
    const first = show({ onGrant });
    fireEvent.click(screen.getByRole("button", { name: "Allow Screen Recording" }));
    expect(onGrant).toHaveBeenCalledWith("screen");
    expect(screen.getByRole("button", { name: "Open Settings for Screen Recording" })).not.toBeNull();
    expect(localStorage.getItem(STORAGE_KEYS.screenPrompted)).toBe("yes");
    await act(async () => answer.resolve());
    first.rerender({});
    // A new showing (or a restart) finds the stored flag; the other rows start afresh.
    fireEvent.click(screen.getByRole("button", { name: "Allow Input Monitoring" }));
    expect(screen.getByRole("button", { name: "Open Settings for Input Monitoring" }).textContent).toBe("Settings");
    cleanup();
    show();
    expect(screen.getByRole("button", { name: "Open Settings for Screen Recording" })).not.toBeNull();
    expect(screen.getByRole("button", { name: "Allow Input Monitoring" })).not.toBeNull();
  });

  it("marks a row asked when its settings are opened, so it keeps them when the check fails", () => {
    const onOpenSettings = vi.fn(() => new Promise(() => {}));
    const view = show({ permissions: perms("granted", "denied", "unknown"), onOpenSettings });
    fireEvent.click(screen.getByRole("button", { name: "Open Settings for Microphone" }));
    expect(onOpenSettings).toHaveBeenCalledWith("microphone");
    view.rerender({ permissions: null });
    expect(screen.getByRole("button", { name: "Open Settings for Microphone" })).not.toBeNull();
    expect(screen.getByRole("button", { name: "Allow Screen Recording" })).not.toBeNull();
    expect(screen.getByRole("button", { name: "Allow Input Monitoring" })).not.toBeNull();
  });

  it("shows the notice and a failed relaunch, and enables Reopen again", async () => {
    let fail: (e: unknown) => void = () => {};
    const onRelaunch = vi.fn(() => new Promise<void>((_, reject) => (fail = reject)));
    localStorage.setItem(STORAGE_KEYS.screenPrompted, "yes");
    show({ notice: "Could not open System Settings. Open Privacy & Security yourself.", onRelaunch });
    expect(screen.getByRole("alert").textContent).toBe("Could not open System Settings. Open Privacy & Security yourself.");
    const reopen = () => screen.getByRole("button", { name: "Reopen Vardel Recorder" }) as HTMLButtonElement;
    fireEvent.click(reopen());
    expect(reopen().disabled).toBe(true);
    await act(async () => fail({ code: "busy", message: "Finish the recording or upload first, then reopen Vardel Recorder." }));
    expect(reopen().disabled).toBe(false);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
      "Could not open System Settings. Open Privacy & Security yourself.",
      "Finish the recording or upload first, then reopen Vardel Recorder.",
    ]);
  });

  it("keeps Reopen disabled after a relaunch that succeeded", async () => {
    localStorage.setItem(STORAGE_KEYS.screenPrompted, "yes");
    show({ onRelaunch: vi.fn(async () => null) });
    fireEvent.click(screen.getByRole("button", { name: "Reopen Vardel Recorder" }));
    await act(async () => {});
    expect((screen.getByRole("button", { name: "Reopen Vardel Recorder" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("checks again every period while the document is visible, and stops when it goes", () => {
    vi.useFakeTimers();
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    const onRefresh = vi.fn();
    const view = render(
      <PermissionsScreen
        permissions={null}
        firstRun
        notice={null}
        onGrant={vi.fn()}
        onOpenSettings={vi.fn()}
        onRefresh={onRefresh}
        onRelaunch={vi.fn()}
        onContinue={vi.fn()}
      />,
    );
    act(() => vi.advanceTimersByTime(PERMISSION_POLL_MS - 1));
    expect(onRefresh).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    visibility = "hidden";
    act(() => vi.advanceTimersByTime(PERMISSION_POLL_MS * 3));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    visibility = "visible";
    act(() => vi.advanceTimersByTime(PERMISSION_POLL_MS));
    expect(onRefresh).toHaveBeenCalledTimes(2);
    view.unmount();
    act(() => vi.advanceTimersByTime(PERMISSION_POLL_MS * 3));
    expect(onRefresh).toHaveBeenCalledTimes(2);
  });
});
