import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { AppError } from "../../lib/bridge";
import { AUTO_STOP_TEXT, CLICKS_TEXT } from "../../lib/recording";
import { UploadFailedView, type UploadFailedViewProps } from "./UploadFailedView";
import { UploadProgressView, type UploadProgressViewProps } from "./UploadProgressView";

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const MB = 1_048_576;

describe("UploadProgressView", () => {
  const base: UploadProgressViewProps = {
    workspaceName: "Acme",
    sent: 0,
    total: 0,
    clicksUnavailable: false,
    autoStopped: false,
    error: null,
    onCancel: vi.fn(),
  };

  it.each([
    [0, 0, "Getting ready…", 0, "2%"],
    [5 * MB, 0, "Getting ready…", 0, "2%"],
    [0, 100 * MB, "0 kB of 100.0 MB", 0, "2%"],
    [1 * MB, 100 * MB, "1.0 MB of 100.0 MB", 1, "2%"],
    [50 * MB, 100 * MB, "50.0 MB of 100.0 MB", 50, "50%"],
    [150 * MB, 100 * MB, "150.0 MB of 100.0 MB", 100, "100%"],
  ])("sent %i of %i", (sent, total, line, percent, fill) => {
    render(<UploadProgressView {...base} sent={sent} total={total} />);
    const status = screen.getByRole("status");
    expect(status.getAttribute("aria-live")).toBe("polite");
    expect(status.textContent).toBe(`${line}${percent}%`);
    const bar = screen.getByRole("progressbar", { name: "Upload progress" });
    expect([bar.getAttribute("aria-valuemin"), bar.getAttribute("aria-valuemax"), bar.getAttribute("aria-valuenow")]).toEqual([
      "0",
      "100",
      String(percent),
    ]);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(fill);
  });

  it("names the workspace, shows the notices around Cancel and the cancel failure", () => {
    render(<UploadProgressView {...base} workspaceName={null} autoStopped clicksUnavailable error="Could not cancel the upload." />);
    expect(screen.getByText(/^To /).textContent).toBe("To your workspace in Vardel");
    const cancel = button("Cancel upload");
    expect(cancel.textContent).toBe("Cancel");
    const order = [...document.querySelectorAll("p, button")].map((el) => el.textContent);
    expect(order.slice(-4)).toEqual([AUTO_STOP_TEXT, "Could not cancel the upload.", "Cancel", CLICKS_TEXT]);
    expect(screen.getByRole("alert").textContent).toBe("Could not cancel the upload.");
    fireEvent.click(cancel);
    expect(base.onCancel).toHaveBeenCalledTimes(1);
  });
});

describe("UploadFailedView", () => {
  function failed(error: AppError, props: Partial<UploadFailedViewProps> = {}) {
    const all: UploadFailedViewProps = {
      error,
      onRetry: vi.fn(),
      onUploadHere: vi.fn(),
      onDiscard: vi.fn(async () => {}),
      onReveal: vi.fn(async () => {}),
      onBack: vi.fn(),
      onSignIn: vi.fn(),
      ...props,
    };
    render(<UploadFailedView {...all} />);
    return all;
  }
  const buttons = () => screen.getAllByRole("button").map((b) => b.textContent);

  it.each([
    ["signed_out", ["Sign in", "Show file", "Back"], "onSignIn"],
    ["network", ["Retry", "Show file", "Back"], "onRetry"],
    ["unknown", ["Retry", "Show file", "Back"], "onRetry"],
  ] as const)("offers for %s", (code, offered, first) => {
    const props = failed({ code, message: "The upload stopped." });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Upload didn't finish");
    expect(screen.getByText("The upload stopped.")).not.toBeNull();
    expect(
      screen.getByText("The recording is kept on this computer. You can also upload it later from the start screen."),
    ).not.toBeNull();
    expect(buttons()).toEqual(offered);
    fireEvent.click(button(offered[0]));
    fireEvent.click(button("Back"));
    expect(props[first]).toHaveBeenCalledTimes(1);
    expect(props.onBack).toHaveBeenCalledTimes(1);
  });

  const otherWorkspace: AppError = { code: "other_workspace", message: "This recording belongs to another workspace." };

  it("hands a recording of another workspace to its own view", () => {
    const props = failed(otherWorkspace);
    expect(screen.getByText(/^Upload it to the workspace you are signed in to now/)).not.toBeNull();
    expect(buttons()).toEqual(["Upload to this workspace", "Discard", "Back"]);
    fireEvent.click(button("Upload to this workspace"));
    expect(props.onUploadHere).toHaveBeenCalledTimes(1);
  });

  it("confirms a discard in place and keeps the confirmation open after a failure", async () => {
    let reject: (e: unknown) => void = () => {};
    const onDiscard = vi.fn(() => new Promise<void>((_, r) => (reject = r)));
    failed(otherWorkspace, { onDiscard });
    fireEvent.click(button("Discard"));
    expect(screen.getByText("Delete it from this computer? This can't be undone.")).not.toBeNull();
    expect(buttons()).toEqual(["Delete", "Keep"]);
    fireEvent.click(button("Keep"));
    expect(buttons()).toEqual(["Upload to this workspace", "Discard", "Back"]);
    fireEvent.click(button("Discard"));
    fireEvent.click(button("Delete"));
    expect([button("Delete").disabled, button("Keep").disabled]).toEqual([true, true]);
    await act(async () => reject({ code: "busy", message: "That recording is being uploaded." }));
    expect(screen.getByRole("alert").textContent).toBe("That recording is being uploaded.");
    expect([button("Delete").disabled, button("Keep").disabled]).toEqual([false, false]);
    expect(screen.getByText("Delete it from this computer? This can't be undone.")).not.toBeNull();
  });

  it("stays disabled after a discard that succeeded", async () => {
    failed(otherWorkspace);
    fireEvent.click(button("Discard"));
    await act(async () => fireEvent.click(button("Delete")));
    expect(button("Delete").disabled).toBe(true);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
