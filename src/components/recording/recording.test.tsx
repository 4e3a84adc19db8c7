import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { StoppedRecording } from "../../lib/api";
import { AUTO_STOP_TEXT, CLICKS_TEXT, PAUSE_SHORTCUT_TEXT, SIZE_WARNING_TEXT } from "../../lib/recording";
import { BusyView } from "./BusyView";
import { CancelRecordingControl } from "./CancelRecordingControl";
import { CountdownView } from "./CountdownView";
import { PausedView, type PausedViewProps } from "./PausedView";
import { RecordingFailedView } from "./RecordingFailedView";
import { RecordingNotices } from "./RecordingNotices";
import { RecordingView, type RecordingViewProps } from "./RecordingView";
import { RevealFileButton } from "./RevealFileButton";
import { ShortcutHint } from "./ShortcutHint";
import { UploadedView, type UploadedViewProps } from "./UploadedView";
import { SHORTCUT as shortcut } from "../../test/fixtures";

const stopped: StoppedRecording = {
  session_id: "s1",
  file_path: "/data/recordings/vardel-20260304-090500.mp4",
  duration_ms: 125_400,
  size_bytes: 1000,
  content_type: "video/mp4",
};
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("CountdownView", () => {
  it("announces the number described by its label and replaces its element on each step", () => {
    const onCancel = vi.fn();
    const { rerender } = render(<CountdownView remaining={3} onCancel={onCancel} />);
    const number = screen.getByText("3");
    const paragraph = number.parentElement!;
    expect([paragraph.getAttribute("aria-live"), paragraph.getAttribute("aria-atomic")]).toEqual(["assertive", "true"]);
    expect(document.getElementById(paragraph.getAttribute("aria-describedby")!)?.textContent).toBe("Recording starts in");
    expect(number.className).toContain("countdown-pop");
    rerender(<CountdownView remaining={2} onCancel={onCancel} />);
    expect(screen.getByText("2")).not.toBe(number);
    expect(screen.getByText("This window hides while you record.")).not.toBeNull();
    expect(screen.getByText("Esc").tagName).toBe("KBD");
    fireEvent.click(button("Cancel"));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("BusyView", () => {
  it("is a polite status with its label", () => {
    render(<BusyView label="Finishing the recording…" />);
    const status = screen.getByRole("status");
    expect([status.textContent, status.getAttribute("aria-live")]).toEqual(["Finishing the recording…", "polite"]);
  });
});

describe("ShortcutHint", () => {
  it.each([
    [shortcut, false, false, "Stop with Ctrl+Shift+2 or the Vardel icon in the system tray. Pause with Ctrl+Shift+1."],
    [shortcut, true, false, "Stop with Ctrl+Shift+2 or the Vardel icon in the system tray. Resume with Ctrl+Shift+1."],
    [shortcut, false, true, "Stop with Ctrl+Shift+2 or the Vardel icon in the system tray."],
    [{ ...shortcut, registered: false }, false, false, "Stop with the Vardel icon in the system tray. Pause with Ctrl+Shift+1."],
    [null, false, false, "Stop with the Vardel icon in the system tray."],
    [null, true, true, "Stop with the Vardel icon in the system tray."],
    // No panel shows the tray: only what is there is named.
    [{ ...shortcut, tray_shown: false }, false, false, "Stop with Ctrl+Shift+2. Pause with Ctrl+Shift+1."],
    [{ ...shortcut, tray_shown: false }, true, true, "Stop with Ctrl+Shift+2."],
    [{ ...shortcut, tray_shown: false, registered: false }, true, false, "Resume with Ctrl+Shift+1."],
    [{ ...shortcut, tray_shown: false, registered: false }, false, true, null],
  ])("%o paused %s pause unavailable %s", (status, paused, unavailable, text) => {
    const { container } = render(<ShortcutHint shortcut={status} paused={paused} pauseShortcutUnavailable={unavailable} />);
    expect(container.querySelector("p")?.textContent ?? null).toBe(text);
    expect(container.textContent).not.toMatch(/^ | $/);
  });
});

describe("CancelRecordingControl", () => {
  it("asks before discarding and keeps on the keep button", () => {
    const onCancel = vi.fn();
    render(<CancelRecordingControl onCancel={onCancel} keepLabel="Keep recording" />);
    const cancel = button("Cancel recording");
    expect(cancel.textContent).toBe("Cancel");
    fireEvent.click(cancel);
    expect(screen.getByText("Discard this recording? It is deleted and not uploaded.")).not.toBeNull();
    expect(document.activeElement).toBe(button("Keep recording"));
    fireEvent.click(button("Keep recording"));
    expect(onCancel).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(button("Cancel recording"));
    fireEvent.click(button("Cancel recording"));
    fireEvent.click(button("Discard"));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("RecordingNotices", () => {
  it.each([
    [false, false, false, []],
    [true, true, true, [PAUSE_SHORTCUT_TEXT, SIZE_WARNING_TEXT, CLICKS_TEXT]],
    [false, true, false, [CLICKS_TEXT]],
  ])("size %s clicks %s pause %s", (sizeWarning, clicksUnavailable, pauseShortcutUnavailable, texts) => {
    render(
      <RecordingNotices sizeWarning={sizeWarning} clicksUnavailable={clicksUnavailable} pauseShortcutUnavailable={pauseShortcutUnavailable} />,
    );
    expect([...document.querySelectorAll("p")].map((p) => p.textContent)).toEqual(texts);
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(sizeWarning ? SIZE_WARNING_TEXT : null);
  });
});

describe("RecordingView and PausedView", () => {
  const recordingProps: RecordingViewProps = {
    elapsedMs: 3_725_000,
    shortcut,
    clicksUnavailable: false,
    sizeWarning: false,
    pausing: false,
    pauseShortcutUnavailable: false,
    error: null,
    onStop: vi.fn(),
    onPause: vi.fn(),
    onCancel: vi.fn(),
  };

  it("shows the elapsed time as a timer, and Stop and Pause", () => {
    render(<RecordingView {...recordingProps} />);
    expect(screen.getByRole("timer", { name: "Elapsed time" }).textContent).toBe("1:02:05");
    fireEvent.click(button("Stop recording"));
    fireEvent.click(button("Pause recording"));
    expect(recordingProps.onStop).toHaveBeenCalledTimes(1);
    expect(recordingProps.onPause).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps Stop usable while a pause is in flight and shows the failure", () => {
    render(<RecordingView {...recordingProps} elapsedMs={59_999} pausing error="Could not pause the recording." />);
    expect(screen.getByRole("timer").textContent).toBe("00:59");
    expect(button("Pause recording").disabled).toBe(true);
    expect(button("Pause recording").textContent).toBe("Pausing…");
    expect(button("Stop recording").disabled).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("Could not pause the recording.");
  });

  const pausedProps: PausedViewProps = {
    elapsedMs: 61_000,
    shortcut,
    clicksUnavailable: true,
    sizeWarning: false,
    resuming: false,
    pauseShortcutUnavailable: false,
    error: null,
    onResume: vi.fn(),
    onStop: vi.fn(),
    onCancel: vi.fn(),
  };

  it.each([
    [false, "Resume", false],
    [true, "Resuming…", true],
  ])("paused with a resume in flight %s", (resuming, text, disabled) => {
    render(<PausedView {...pausedProps} resuming={resuming} />);
    expect(screen.getByRole("timer", { name: "Recorded so far" }).textContent).toBe("01:01");
    expect(button("Resume recording").textContent).toBe(text);
    expect(button("Resume recording").disabled).toBe(disabled);
    expect(button("Stop recording").disabled).toBe(disabled);
    expect(screen.getByText("Nothing is being recorded. This window hides when you resume.")).not.toBeNull();
    expect(screen.getByText(/^Stop with/).textContent).toContain("Resume with Ctrl+Shift+1.");
    expect(screen.getByText(CLICKS_TEXT)).not.toBeNull();
    fireEvent.click(button("Cancel recording"));
    expect(button("Keep it")).not.toBeNull();
  });
});

describe("RecordingFailedView", () => {
  it("offers only Back when nothing was saved", () => {
    const onBack = vi.fn();
    render(<RecordingFailedView message="The capture stopped." recording={null} onUpload={vi.fn()} onDiscard={vi.fn()} onBack={onBack} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Recording stopped unexpectedly");
    expect(screen.getByText("Nothing was saved.")).not.toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Back"]);
    fireEvent.click(button("Back"));
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it("offers Upload, Upload later and a confirmed Discard of what was saved", () => {
    const onUpload = vi.fn();
    const onDiscard = vi.fn();
    const onBack = vi.fn();
    render(<RecordingFailedView message="The capture stopped." recording={stopped} onUpload={onUpload} onDiscard={onDiscard} onBack={onBack} />);
    expect(
      screen.getByText("What was recorded up to then (2:05) is kept on this computer. You can upload it now or later."),
    ).not.toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Upload", "Upload later", "Discard"]);
    fireEvent.click(button("Upload"));
    expect(onUpload).toHaveBeenCalledTimes(1);
    fireEvent.click(button("Upload later"));
    expect(onBack).toHaveBeenCalledTimes(1);
    fireEvent.click(button("Discard"));
    expect(screen.getByText("Delete the partial recording from this computer?")).not.toBeNull();
    fireEvent.click(button("Keep"));
    expect(onDiscard).not.toHaveBeenCalled();
    fireEvent.click(button("Discard"));
    fireEvent.click(button("Delete"));
    expect(onDiscard).toHaveBeenCalledTimes(1);
  });
});

describe("RecordingFailedView and Escape", () => {
  const escape = (target: Element = document.body) => fireEvent.keyDown(target, { key: "Escape" });

  it.each([
    ["with what was saved", stopped],
    ["with nothing saved", null],
  ])("goes back home on Escape %s", (_, recording) => {
    const onBack = vi.fn();
    const onDiscard = vi.fn();
    render(<RecordingFailedView message="The capture stopped." recording={recording} onUpload={vi.fn()} onDiscard={onDiscard} onBack={onBack} />);
    escape();
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(onDiscard).not.toHaveBeenCalled();
  });

  it("closes the delete confirmation on Escape first, then goes home, and leaves a key already taken alone", () => {
    const onBack = vi.fn();
    const onDiscard = vi.fn();
    render(<RecordingFailedView message="The capture stopped." recording={stopped} onUpload={vi.fn()} onDiscard={onDiscard} onBack={onBack} />);
    fireEvent.click(button("Discard"));
    escape(button("Keep"));
    expect(screen.queryByText("Delete the partial recording from this computer?")).toBeNull();
    expect(document.activeElement).toBe(button("Discard"));
    expect(onBack).not.toHaveBeenCalled();
    // A pop-up (the settings menu) that closes on the key takes it for itself.
    const taken = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    expect(onBack).not.toHaveBeenCalled();
    escape();
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(onDiscard).not.toHaveBeenCalled();
  });
});

describe("UploadedView and RevealFileButton", () => {
  const props: UploadedViewProps = {
    workspaceName: null,
    clicksUnavailable: true,
    autoStopped: true,
    projectUrl: "http://localhost:25410/projects/p-1",
    onOpen: vi.fn(async () => {}),
    onReveal: vi.fn(async () => {}),
    onNew: vi.fn(),
  };

  it("names the workspace and shows both notices", () => {
    render(<UploadedView {...props} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Uploaded to Vardel");
    expect(screen.getByText(/^It's in/).textContent).toBe("It's in your workspace. A copy stays on this computer.");
    expect(screen.getByText(AUTO_STOP_TEXT)).not.toBeNull();
    expect(screen.getByText("Clicks weren't tracked, so Vardel can't suggest zooms for this recording.")).not.toBeNull();
    fireEvent.click(button("New recording"));
    expect(props.onNew).toHaveBeenCalledTimes(1);
  });

  it("shows a failed open with the project's address above its button and clears both on the next try", async () => {
    const onOpen = vi
      .fn()
      .mockRejectedValueOnce({ code: "browser", message: "Your browser did not open. Open the address shown yourself." })
      .mockResolvedValueOnce(null);
    render(<UploadedView {...props} onOpen={onOpen} clicksUnavailable={false} autoStopped={false} workspaceName="Acme" />);
    expect(screen.queryByText(props.projectUrl)).toBeNull();
    await act(async () => fireEvent.click(button("Open in Vardel")));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("Your browser did not open. Open the address shown yourself.");
    const address = screen.getByText(props.projectUrl);
    expect(alert.compareDocumentPosition(address) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(address.compareDocumentPosition(button("Open in Vardel")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await act(async () => fireEvent.click(button("Open in Vardel")));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(props.projectUrl)).toBeNull();
  });

  it("shows a failed reveal under Show file and never disables it", async () => {
    const onReveal = vi.fn().mockRejectedValue({ code: "reveal_failed", message: "Could not show the file." });
    render(<RevealFileButton onReveal={onReveal} />);
    await act(async () => fireEvent.click(button("Show file")));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("Could not show the file.");
    expect(button("Show file").compareDocumentPosition(alert) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(button("Show file").disabled).toBe(false);
  });

  it("says it is opening while the file manager takes its time, and starts no second reveal", async () => {
    let answer!: () => void;
    const onReveal = vi.fn(() => new Promise<void>((resolve) => (answer = resolve)));
    render(<RevealFileButton onReveal={onReveal} />);
    const reveal = button("Show file");
    // Three clicks in a row, the later ones before the page has drawn the first.
    act(() => {
      fireEvent.click(reveal);
      fireEvent.click(reveal);
    });
    act(() => void fireEvent.click(reveal));
    expect(onReveal).toHaveBeenCalledTimes(1);
    expect(reveal.textContent).toBe("Opening…");
    expect([reveal.getAttribute("aria-busy"), reveal.getAttribute("aria-disabled"), reveal.disabled]).toEqual(["true", "true", false]);
    await act(async () => answer());
    expect(reveal.textContent).toBe("Show file");
    expect([reveal.getAttribute("aria-busy"), reveal.getAttribute("aria-disabled")]).toEqual([null, null]);
    await act(async () => void fireEvent.click(reveal));
    expect(onReveal).toHaveBeenCalledTimes(2);
  });
});
