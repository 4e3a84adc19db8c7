import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SignInLink } from "../../lib/api";
import { deferred, fakeBridge, type Handler, type Reply } from "../../test/fakeBridge";
import { SignInScreen } from "./SignInScreen";

const link = (browser_opened = true): SignInLink => ({
  user_code: "WDJB-MJHT",
  connect_url: "http://localhost:25410/connect?code=WDJB-MJHT",
  browser_opened,
});
// The events the screen listens to.
const LISTENED = ["auth://failed", "auth://keyring-prompt", "auth://saving", "auth://signed-in"];
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

function mount(handlers: Record<string, Handler> = {}, onSignedIn = vi.fn()) {
  const bridge = fakeBridge({ sign_in_start: () => ({ json: link() }), sign_in_cancel: () => ({ json: null }), ...handlers });
  const view = render(<SignInScreen onSignedIn={onSignedIn} />);
  return { bridge, view, onSignedIn };
}

async function startWaiting(bridge: ReturnType<typeof fakeBridge>) {
  fireEvent.click(button("Sign in"));
  await screen.findByText("Check the browser shows this code");
  await waitFor(() => expect(bridge.commands().filter((c) => c === "plugin:event|listen")).toHaveLength(LISTENED.length));
}

describe("SignInScreen", () => {
  it("starts, shows the code spelled out for screen readers, and waits", async () => {
    const answer = deferred<Reply>();
    const { bridge } = mount({ sign_in_start: () => answer.promise });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Vardel Recorder");
    fireEvent.click(button("Sign in"));
    expect(button(/Opening your browser…/).disabled).toBe(true);
    expect(button("Cancel")).not.toBeNull();
    answer.resolve({ json: link() });
    await screen.findByText("Check the browser shows this code");
    expect(screen.getByRole("img", { name: "Code W D J B - M J H T" }).textContent).toBe("WDJB-MJHT");
    expect(screen.getByRole("status").textContent).toBe("Waiting for you to approve in the browser…");
    // The browser opened, so the address is not shown.
    expect(screen.queryByText(link().connect_url)).toBeNull();
    expect(bridge.calls.find((c) => c.command === "sign_in_start")?.args).toEqual({});
  });

  it("shows the address at once when the browser did not open", async () => {
    mount({ sign_in_start: () => ({ json: link(false) }) });
    fireEvent.click(button("Sign in"));
    expect((await screen.findByRole("alert")).textContent).toBe("Your browser didn't open. Go to this address to sign in:");
    expect(screen.getByText(link().connect_url)).not.toBeNull();
  });

  it("shows a failed reopen with the address under the link button, and keeps waiting", async () => {
    const { bridge } = mount({
      reopen_sign_in: () => ({ status: 400, json: { code: "browser", message: "Your browser did not open. Open the address shown yourself." } }),
    });
    await startWaiting(bridge);
    fireEvent.click(button("Open the sign-in page again"));
    expect((await screen.findByRole("alert")).textContent).toBe("Your browser did not open. Open the address shown yourself.");
    expect(screen.getByText(link().connect_url)).not.toBeNull();
    expect(screen.getByText("Check the browser shows this code")).not.toBeNull();
  });

  it.each([
    ["a link", { json: link() }],
    ["a failure", { status: 400, json: { code: "network", message: "Could not reach Vardel. Check your connection and try again." } }],
  ])("drops %s that answers after a Cancel", async (_name, reply) => {
    const answer = deferred<Reply>();
    const { bridge } = mount({ sign_in_start: () => answer.promise });
    fireEvent.click(button("Sign in"));
    fireEvent.click(button("Cancel"));
    expect(button("Sign in").disabled).toBe(false);
    await waitFor(() => expect(bridge.commands()).toContain("sign_in_cancel"));
    answer.resolve(reply as Reply);
    await flush();
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Check the browser shows this code")).toBeNull();
    expect(button("Sign in").disabled).toBe(false);
  });

  it("applies only the answer of the newest start", async () => {
    const answers = [deferred<Reply>(), deferred<Reply>()];
    let n = 0;
    mount({ sign_in_start: () => answers[n++].promise, sign_in_cancel: () => ({ status: 400, text: "refused" }) });
    fireEvent.click(button("Sign in"));
    fireEvent.click(button("Cancel"));
    fireEvent.click(button("Sign in"));
    answers[1].resolve({ json: { ...link(), user_code: "NEW" } });
    await screen.findByRole("img", { name: "Code N E W" });
    answers[0].resolve({ json: link() });
    await flush();
    expect(screen.getByRole("img", { name: "Code N E W" })).not.toBeNull();
  });

  it.each([
    ["superseded", null],
    ["network", "Could not reach Vardel. Check your connection and try again."],
  ])("a start failing with %s", async (code, shown) => {
    mount({ sign_in_start: () => ({ status: 400, json: { code, message: shown ?? "Another sign-in took over." } }) });
    fireEvent.click(button("Sign in"));
    await waitFor(() => expect(button("Sign in").disabled).toBe(false));
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(shown);
  });

  it.each([
    ["expired", "Sign-in link expired", "Sign-in links last about 10 minutes. Get a new one and approve it in the browser."],
    [
      "already_used",
      "This sign-in link was already used",
      "If you didn't connect it yourself, sign that device out in Vardel: Workspace settings, Desktop apps.",
    ],
    ["rejected", "Vardel Recorder", "Vardel refused the sign-in. Try again."],
    ["invalid_response", "Vardel Recorder", "Vardel sent a reply this app could not read. Try again."],
    ["keychain_unavailable", "Vardel Recorder", "The system keychain is not available, so the sign-in cannot be saved."],
    ["signed_out", "Vardel Recorder", "Sign-in did not finish. Try again."],
    ["toString", "Vardel Recorder", "Sign-in did not finish. Try again."],
  ])("auth://failed with %s while waiting", async (code, title, text) => {
    const { bridge } = mount();
    await startWaiting(bridge);
    act(() => bridge.emit("auth://failed", { code }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    expect(screen.getByText(text)).not.toBeNull();
  });

  it("ignores auth://failed outside starting and waiting, and starts again from the expired view", async () => {
    const answer = deferred<Reply>();
    let first = true;
    const { bridge } = mount({ sign_in_start: () => (first ? ((first = false), { json: link() }) : answer.promise) });
    await waitFor(() => expect(bridge.commands().filter((c) => c === "plugin:event|listen")).toHaveLength(LISTENED.length));
    act(() => bridge.emit("auth://failed", { code: "expired" }));
    expect(button("Sign in")).not.toBeNull();
    await startWaiting(bridge);
    act(() => bridge.emit("auth://failed", { code: "expired" }));
    act(() => bridge.emit("auth://failed", { code: "already_used" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Sign-in link expired");
    fireEvent.click(button("Try again"));
    expect(button(/Opening your browser…/).disabled).toBe(true);
    // While starting, a failure report counts.
    act(() => bridge.emit("auth://failed", { code: "already_used" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("This sign-in link was already used");
  });

  it("calls the latest onSignedIn in any state, and stops listening when it goes", async () => {
    const { bridge, view } = mount();
    await waitFor(() => expect(bridge.commands().filter((c) => c === "plugin:event|listen")).toHaveLength(LISTENED.length));
    const later = vi.fn();
    view.rerender(<SignInScreen onSignedIn={later} />);
    act(() => bridge.emit("auth://signed-in", { workspace_name: "Acme" }));
    act(() => bridge.emit("auth://signed-in", { workspace_name: null }));
    expect(later.mock.calls).toEqual([["Acme"], [null]]);
    view.unmount();
    await waitFor(() => expect(bridge.commands().filter((c) => c === "plugin:event|unlisten")).toHaveLength(LISTENED.length));
    const events = bridge.calls.filter((c) => c.command === "plugin:event|unlisten").map((c) => c.args.event);
    expect(events.sort()).toEqual(LISTENED);
  });

  it("says the keyring keeps the sign-in once approved, asks to unlock it while its dialog is up, and cancels there", async () => {
    const { bridge } = mount();
    await startWaiting(bridge);
    act(() => bridge.emit("auth://saving", null));
    expect(screen.getByRole("status").textContent).toBe("Saving your sign-in in the keyring…");
    expect(screen.queryByText("Waiting for you to approve in the browser…")).toBeNull();
    act(() => bridge.emit("auth://keyring-prompt", { open: true }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Unlock your keyring to finish signing in");
    expect(screen.getByRole("status").textContent).toContain('its unlock dialog ("Unlock Login Keyring" on GNOME)');
    fireEvent.click(button("Cancel"));
    expect(button("Sign in").disabled).toBe(false);
    await waitFor(() => expect(bridge.commands()).toContain("sign_in_cancel"));
    // A prompt that closes later, or a failure report of the cancelled sign-in, changes nothing.
    act(() => bridge.emit("auth://keyring-prompt", { open: false }));
    act(() => bridge.emit("auth://failed", { code: "keychain_unavailable" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("names the keyring when the save fails, and a save that lands later still signs in", async () => {
    const { bridge, onSignedIn } = mount();
    await startWaiting(bridge);
    act(() => bridge.emit("auth://saving", null));
    act(() => bridge.emit("auth://keyring-prompt", { open: true }));
    act(() => bridge.emit("auth://keyring-prompt", { open: false }));
    expect(screen.getByRole("status").textContent).toBe("Saving your sign-in in the keyring…");
    act(() => bridge.emit("auth://failed", { code: "keychain_unavailable" }));
    expect(screen.getByRole("alert").textContent).toBe("The system keychain is not available, so the sign-in cannot be saved.");
    expect(screen.queryByText(/Can't reach Vardel/)).toBeNull();
    act(() => bridge.emit("auth://signed-in", { workspace_name: "Acme" }));
    expect(onSignedIn).toHaveBeenCalledWith("Acme");
  });
});
