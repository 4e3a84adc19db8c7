import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { AppShell } from "../AppShell";
import type { Display, PendingRecording, Permissions } from "../../lib/api";
import { formatDate } from "../../lib/format";
import { HomeScreen, type HomeDevices, type HomeScreenProps } from "./HomeScreen";
import { PendingRecordingRow } from "./PendingRecordingRow";
import { SHORTCUT as shortcut } from "../../test/fixtures";

const display: Display = { id: "1", name: "Built-in", x: 0, y: 0, width: 2560, height: 1600, scale_factor: 2, is_primary: true };
const granted: Permissions = { screen: "granted", microphone: "granted", input_monitoring: "granted" };
const CREATED = "2026-03-04T09:05:00Z";
const pending = (id: string, extra: Partial<PendingRecording> = {}): PendingRecording => ({
  id,
  session_id: id,
  file_path: `/data/recordings/vardel-${id}.mp4`,
  file_name: `vardel-${id}.mp4`,
  content_type: "video/mp4",
  size_bytes: 15_728_640,
  duration_ms: 95_000,
  created_at: CREATED,
  click_data: true,
  uploading: false,
  code: null,
  ...extra,
});

function devices(extra: Partial<HomeDevices> = {}): HomeDevices {
  return {
    displays: [display],
    mics: [{ id: "a", name: "USB Mic" }],
    missingDisplay: null,
    missingMic: null,
    permissions: granted,
    displayId: "1",
    micId: "a",
    loaded: true,
    chooseDisplay: vi.fn(),
    chooseMic: vi.fn(),
    refresh: vi.fn(async () => {}),
    ...extra,
  };
}

function home(props: Partial<HomeScreenProps> = {}) {
  const all: HomeScreenProps = {
    account: { workspace_name: "Acme", device_name: "Laptop" },
    devices: devices(),
    pending: [],
    shortcut,
    notice: null,
    gettingReady: false,
    onStart: vi.fn(),
    onUploadPending: vi.fn(),
    onRevealPending: vi.fn(async () => {}),
    onDiscardPending: vi.fn(async () => {}),
    onFixPermissions: null,
    ...props,
  };
  render(<HomeScreen {...all} />);
  return all;
}

const startButton = () => screen.getByRole("button", { name: /Start recording|Getting ready…/ }) as HTMLButtonElement;

describe("HomeScreen", () => {
  it("names the workspace, or your workspace without one", () => {
    home({ account: { workspace_name: null, device_name: "" } });
    expect(screen.getByText(/^Recording to/).textContent).toBe("Recording to your workspace");
  });

  it.each([
    ["everything ready", {}, false, "Start recording", true],
    ["screen recording unknown", { permissions: { ...granted, screen: "unknown" } }, false, "Start recording", true],
    ["permissions unreadable", { permissions: null }, false, "Start recording", true],
    ["screen recording denied", { permissions: { ...granted, screen: "denied" } }, false, "Start recording", false],
    ["no display", { displays: [], displayId: null }, false, "Start recording", false],
    ["devices not loaded", { loaded: false, displays: [], displayId: null }, false, "Start recording", false],
    ["recovery running", {}, true, "Getting ready…", false],
  ] as const)("start button with %s", (_name, extra, gettingReady, text, enabled) => {
    const props = home({ devices: devices(extra as Partial<HomeDevices>), gettingReady });
    expect(startButton().textContent).toBe(text);
    expect(startButton().disabled).toBe(!enabled);
    expect(startButton().querySelector("svg")?.getAttribute("class")?.includes("animate-spin")).toBe(gettingReady);
    fireEvent.click(startButton());
    expect(props.onStart).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it.each([
    ["before the first listing", { loaded: false, displays: [], displayId: null }, "Looking for displays…", true],
    ["after a listing without displays", { displays: [], displayId: null }, "No display found", true],
    ["with a display", {}, "Built-in · 2560 × 1600", false],
    [
      "with the chosen display not connected",
      { displayId: "HDMI-1", missingDisplay: { id: "HDMI-1", name: "Dell U2720Q" } },
      "Dell U2720Q · not connected",
      false,
    ],
    [
      "with a chosen display never listed, and none other",
      { displays: [], displayId: "HDMI-1", missingDisplay: { id: "HDMI-1", name: null } },
      "HDMI-1 · not connected",
      false,
    ],
  ] as const)("display select %s", (_name, extra, text, disabled) => {
    home({ devices: devices(extra as Partial<HomeDevices>) });
    const trigger = screen.getByRole("combobox", { name: "Screen" }) as HTMLButtonElement;
    expect(trigger.textContent).toBe(text);
    expect(trigger.disabled).toBe(disabled);
  });

  it.each([
    ["a chosen microphone", { micId: "a" }, "USB Mic"],
    ["no microphone chosen", { micId: null }, "No microphone"],
    ["no microphones at all", { mics: [], micId: null }, "No microphone"],
    [
      "the chosen microphone not connected",
      { micId: "usb-headset", missingMic: { id: "usb-headset", name: "USB Headset" } },
      "USB Headset · not connected",
    ],
  ] as const)("microphone select with %s", (_name, extra, text) => {
    home({ devices: devices(extra as Partial<HomeDevices>) });
    const trigger = screen.getByRole("combobox", { name: "Microphone" }) as HTMLButtonElement;
    expect(trigger.textContent).toBe(text);
    expect(trigger.disabled).toBe(false);
  });

  it.each(["Screen", "Microphone"])("reads the lists again as the %s picker opens", (name) => {
    const refresh = vi.fn(async () => {});
    home({ devices: devices({ refresh }) });
    fireEvent.keyDown(screen.getByRole("combobox", { name }), { key: "ArrowDown" });
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("warns about a refused microphone only while one is chosen, and offers Fix when given", () => {
    const onFixPermissions = vi.fn();
    const refused = { ...granted, microphone: "denied" as const };
    home({ devices: devices({ permissions: refused }), onFixPermissions });
    expect(screen.getByText("Microphone is off, so this recording will have no voice.")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Fix Microphone" }));
    expect(onFixPermissions).toHaveBeenCalledTimes(1);
    cleanup();
    home({ devices: devices({ permissions: refused, micId: null }) });
    expect(screen.queryByRole("listitem")).toBeNull();
  });

  it.each([
    ["registered", shortcut, "Press Ctrl+Shift+2 to start or stop, Ctrl+Shift+1 to pause"],
    ["registered without a pause label", { ...shortcut, pause_label: "" }, "Press Ctrl+Shift+2 to start or stop"],
    [
      "taken by another app",
      { ...shortcut, registered: false },
      "Another app is using Ctrl+Shift+2, so the shortcut won't start or stop recording. Use the Vardel icon in the system tray instead.",
    ],
    [
      "taken by another app on a desktop without a tray",
      { ...shortcut, registered: false, tray_shown: false },
      "Another app is using Ctrl+Shift+2, so the shortcut won't start or stop recording.",
    ],
    ["unreadable", null, null],
  ] as const)("shortcut line when %s", (_name, status, text) => {
    home({ shortcut: status });
    const line = [...document.querySelectorAll("p")].find((p) => /Press|Another app/.test(p.textContent ?? ""));
    expect(line?.textContent ?? null).toBe(text);
    if (status?.registered) {
      const keys = [...line!.querySelectorAll("kbd")].map((k) => k.textContent);
      expect(keys).toEqual(status.pause_label ? ["Ctrl+Shift+2", "Ctrl+Shift+1"] : ["Ctrl+Shift+2"]);
    }
  });

  it("shows the notice as an alert", () => {
    home({ notice: "The display is not available. Pick another one." });
    expect(screen.getByRole("alert").textContent).toBe("The display is not available. Pick another one.");
  });

  it.each([
    [[], null],
    [[pending("a")], "1 recording not uploaded"],
    [[pending("a"), pending("b"), pending("c")], "3 recordings not uploaded"],
  ])("pending section for %#", (list, title) => {
    home({ pending: list });
    const section = screen.queryByRole("region", { name: title ?? "x" });
    if (title === null) {
      expect(screen.queryByRole("heading", { level: 2 })).toBeNull();
      return;
    }
    expect(section).not.toBeNull();
    expect(within(section!).getAllByRole("listitem")).toHaveLength(list.length);
  });

  it("binds each row's actions to its id", () => {
    const props = home({ pending: [pending("a"), pending("local:vardel-b.mp4", { created_at: "2026-03-05T10:00:00Z" })] });
    const second = formatDate("2026-03-05T10:00:00Z");
    fireEvent.click(screen.getByRole("button", { name: `Upload recording from ${second}` }));
    fireEvent.click(screen.getByRole("button", { name: `Show file for recording from ${second}` }));
    expect(props.onUploadPending).toHaveBeenCalledWith("local:vardel-b.mp4");
    expect(props.onRevealPending).toHaveBeenCalledWith("local:vardel-b.mp4");
  });
});

describe("HomeScreen focus after a delete", () => {
  const DAYS = ["2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z", "2026-03-03T09:00:00Z"];
  const entries = (count: number) => DAYS.slice(0, count).map((day, i) => pending(`r${i}`, { created_at: day }));

  /** The home screen in the window's frame, with a list that loses an entry once it is deleted. */
  function Home({ initial, reloadFirst }: { initial: PendingRecording[]; reloadFirst: boolean }) {
    const [list, setList] = useState(initial);
    const onDiscardPending = async (id: string) => {
      const reload = () => setList((current) => current.filter((item) => item.id !== id));
      // As the App does, the list is read again before the delete reports back; or later.
      if (reloadFirst) reload();
      else setTimeout(reload, 0);
    };
    return (
      <AppShell>
        <HomeScreen
          account={{ workspace_name: "Acme", device_name: "" }}
          devices={devices()}
          pending={list}
          shortcut={shortcut}
          notice={null}
          gettingReady={false}
          onStart={vi.fn()}
          onUploadPending={vi.fn()}
          onRevealPending={vi.fn(async () => {})}
          onDiscardPending={onDiscardPending}
          onFixPermissions={null}
        />
      </AppShell>
    );
  }

  it.each([
    ["the first of three", 3, 0, () => screen.getByRole("button", { name: `Upload recording from ${formatDate(DAYS[1])}` })],
    ["the middle of three", 3, 1, () => screen.getByRole("button", { name: `Upload recording from ${formatDate(DAYS[2])}` })],
    ["the last of three", 3, 2, () => screen.getByRole("heading", { name: "2 recordings not uploaded" })],
    ["the only one", 1, 0, () => screen.getByRole("combobox", { name: "Screen" })],
  ])("moves focus after deleting %s to the row after it, the list's heading or the screen", async (_, count, index, target) => {
    for (const reloadFirst of [true, false]) {
      render(<Home initial={entries(count)} reloadFirst={reloadFirst} />);
      const date = formatDate(DAYS[index]);
      fireEvent.click(screen.getByRole("button", { name: `Discard recording from ${date}` }));
      const remove = screen.getByRole("button", { name: `Delete recording from ${date}` });
      remove.focus();
      fireEvent.click(remove);
      await waitFor(() => expect(screen.queryByText(date)).toBeNull(), { timeout: 10_000 });
      await waitFor(() => expect(document.activeElement).toBe(target()), { timeout: 10_000 });
      cleanup();
    }
  });
});

describe("PendingRecordingRow", () => {
  const date = formatDate(CREATED);
  function row(extra: Partial<PendingRecording> = {}, handlers: Partial<{ onUpload: () => void; onReveal: () => Promise<unknown>; onDiscard: () => Promise<unknown> }> = {}) {
    const all = { onUpload: vi.fn(), onReveal: vi.fn(async () => {}), onDiscard: vi.fn(async () => {}), ...handlers };
    render(
      <ul>
        <PendingRecordingRow item={pending("s1", extra)} {...all} />
      </ul>,
    );
    return all;
  }

  it.each([
    ["a whole recording", {}, ["1:35", "15.0 MB"], [], true],
    ["one without a length", { duration_ms: null }, ["15.0 MB"], [], true],
    ["one without click data", { click_data: false }, ["1:35", "15.0 MB"], ["No click data"], true],
    ["one whose parts were not joined", { code: "concat_failed" }, ["1:35", "15.0 MB"], ["First part only"], true],
    ["one with both", { click_data: false, code: "concat_failed" }, ["1:35", "15.0 MB"], ["No click data", "First part only"], true],
    ["one whose parts wait for room to be joined", { code: "disk_full" }, ["1:35", "15.0 MB"], ["Parts not joined yet"], true],
    ["one being uploaded", { uploading: true }, ["1:35", "15.0 MB"], [], false],
    ["one of a few seconds, under a tenth of a megabyte", { duration_ms: 2_000, size_bytes: 53_248 }, ["0:02", "52 kB"], [], true],
  ] as const)("shows %s", (_name, extra, facts, badges, actions) => {
    row(extra);
    const item = screen.getByRole("listitem");
    expect(item.querySelector("p")?.textContent).toBe(date);
    const details = item.querySelectorAll("p")[1];
    expect([...details.children].filter((el) => !el.className.includes("rounded-full")).map((el) => el.textContent)).toEqual(facts);
    const badgeTexts = [...details.querySelectorAll(".rounded-full")].map((el) => [el.textContent, el.getAttribute("title")]);
    expect(badgeTexts.map(([text]) => text)).toEqual(badges);
    const titles: Record<string, string> = {
      "No click data": "Clicks weren't tracked, so Vardel can't suggest zooms for it.",
      "First part only": "The parts of this paused recording couldn't be joined. This is the first part; every part is kept on this computer.",
      "Parts not joined yet":
        "The disk is full, so the parts of this paused recording aren't joined yet. Every part is kept on this computer, and they're joined when there is room, before the upload.",
    };
    for (const [text, title] of badgeTexts) expect(title).toBe(titles[text ?? ""]);
    const buttons = within(item).queryAllByRole("button").map((b) => [b.getAttribute("aria-label"), b.getAttribute("title")]);
    if (actions) {
      expect(buttons).toEqual([
        [`Upload recording from ${date}`, null],
        [`Show file for recording from ${date}`, "Show file"],
        [`Discard recording from ${date}`, "Discard"],
      ]);
    } else {
      expect(buttons).toEqual([]);
      expect(within(item).getByRole("status").textContent).toBe("Uploading…");
    }
  });

  it("asks before deleting, keeps on Keep and deletes on Delete", async () => {
    const h = row();
    fireEvent.click(screen.getByRole("button", { name: `Discard recording from ${date}` }));
    expect(screen.getByText("Delete it from this computer? This can't be undone.")).not.toBeNull();
    expect(h.onDiscard).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(screen.queryByText("Delete it from this computer? This can't be undone.")).toBeNull();
    expect(document.activeElement?.getAttribute("aria-label")).toBe(`Discard recording from ${date}`);
    fireEvent.click(screen.getByRole("button", { name: `Discard recording from ${date}` }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: `Delete recording from ${date}` })));
    expect(h.onDiscard).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Delete it from this computer? This can't be undone.")).toBeNull();
  });

  it("keeps the confirmation open with the message after a failed delete, and disables the row meanwhile", async () => {
    let reject: (e: unknown) => void = () => {};
    const onDiscard = vi.fn(() => new Promise<void>((_, r) => (reject = r)));
    row({}, { onDiscard });
    fireEvent.click(screen.getByRole("button", { name: `Discard recording from ${date}` }));
    fireEvent.click(screen.getByRole("button", { name: `Delete recording from ${date}` }));
    const disabled = () =>
      screen.getAllByRole("button").filter((b) => (b as HTMLButtonElement).disabled).map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(disabled()).toEqual([
      `Upload recording from ${date}`,
      `Show file for recording from ${date}`,
      `Discard recording from ${date}`,
      `Delete recording from ${date}`,
    ]);
    await act(async () => reject({ code: "busy", message: "That recording is being uploaded." }));
    expect(screen.getByRole("alert").textContent).toBe("That recording is being uploaded.");
    expect(screen.getByText("Delete it from this computer? This can't be undone.")).not.toBeNull();
    expect(disabled()).toEqual([]);
  });

  it("shows that a reveal is on its way and starts no second one until it answers", async () => {
    let answer!: () => void;
    const onReveal = vi.fn(() => new Promise<void>((resolve) => (answer = resolve)));
    row({}, { onReveal });
    const reveal = screen.getByRole("button", { name: `Show file for recording from ${date}` }) as HTMLButtonElement;
    act(() => {
      fireEvent.click(reveal);
      fireEvent.click(reveal);
    });
    expect(onReveal).toHaveBeenCalledTimes(1);
    expect([reveal.title, reveal.getAttribute("aria-busy"), reveal.disabled]).toEqual(["Opening…", "true", true]);
    expect(reveal.querySelector("svg")?.classList.contains("animate-spin")).toBe(true);
    await act(async () => answer());
    expect([reveal.title, reveal.getAttribute("aria-busy"), reveal.disabled]).toEqual(["Show file", null, false]);
    expect(reveal.querySelector("svg")?.classList.contains("animate-spin")).toBe(false);
  });

  it("shows a failed reveal and clears it when tried again", async () => {
    let fail = true;
    const onReveal = vi.fn(async () => {
      if (fail) throw { code: "not_found", message: "The recording file is no longer on this computer." };
    });
    row({}, { onReveal });
    const reveal = screen.getByRole("button", { name: `Show file for recording from ${date}` });
    await act(async () => fireEvent.click(reveal));
    expect(screen.getByRole("alert").textContent).toBe("The recording file is no longer on this computer.");
    fail = false;
    await act(async () => fireEvent.click(reveal));
    expect(screen.queryByRole("alert")).toBeNull();
    // A refusal that is not an AppError reads as the generic text.
    onReveal.mockImplementationOnce(async () => {
      throw "Command reveal_recording not found";
    });
    await act(async () => fireEvent.click(reveal));
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong. Try again.");
  });
});
