// The browser device-link sign-in. This screen drives the native sign-in itself and listens to
// its outcome; every start and cancel takes a new request number, and an answer is applied only
// while its number is still the latest, so a late answer never undoes a Cancel or a newer start.
import { Clock, Link2Off, LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useKeyringPrompt } from "../../hooks/useKeyringPrompt";
import { useScreenFocus } from "../../hooks/useScreenFocus";
import { api, type SignInLink } from "../../lib/api";
import { normalizeError, onEvent, unsubscribe } from "../../lib/bridge";
import { AddressAlert } from "../Address";
import { CenteredPanel } from "../CenteredPanel";
import { ErrorAlert } from "../ErrorAlert";
import { KeyringPromptNotice } from "../KeyringPromptNotice";
import { Button } from "../ui/button";

export type SignInState =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "waiting"; link: SignInLink }
  | { kind: "saving" }
  | { kind: "expired" }
  | { kind: "used" }
  | { kind: "failed"; message: string };

export const SIGN_IN_FAILURE_TEXTS: Record<string, string> = {
  rejected: "Vardel refused the sign-in. Try again.",
  invalid_response: "Vardel sent a reply this app could not read. Try again.",
  keychain_unavailable: "The system keychain is not available, so the sign-in cannot be saved.",
};

const FALLBACK_FAILURE_TEXT = "Sign-in did not finish. Try again.";

/** The state a sign-in given up by the native side with `code` leads to. */
export function failedSignInState(code: string): SignInState {
  if (code === "expired") return { kind: "expired" };
  if (code === "already_used") return { kind: "used" };
  const text = Object.hasOwn(SIGN_IN_FAILURE_TEXTS, code) ? SIGN_IN_FAILURE_TEXTS[code] : FALLBACK_FAILURE_TEXT;
  return { kind: "failed", message: text };
}

/** The states in which the native side's sign-in is under way, whose outcome is awaited. */
const UNDER_WAY: ReadonlySet<SignInState["kind"]> = new Set(["starting", "waiting", "saving"]);

export type SignInScreenProps = { onSignedIn: (workspaceName: string | null) => void };

export function SignInScreen({ onSignedIn }: SignInScreenProps) {
  const [state, setState] = useState<SignInState>({ kind: "idle" });
  const [reopenError, setReopenError] = useState<string | null>(null);
  const counter = useRef(0);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;
  const keyringPrompt = useKeyringPrompt();
  useScreenFocus(state.kind);

  useEffect(() => {
    const done = onEvent<{ workspace_name: string | null } | null>("auth://signed-in", (payload) =>
      signedIn.current(payload?.workspace_name ?? null),
    );
    const failed = onEvent<{ code: string } | null>("auth://failed", (payload) =>
      setState((current) => (UNDER_WAY.has(current.kind) ? failedSignInState(String(payload?.code)) : current)),
    );
    // Approved in the browser: what remains is the keyring's.
    const saving = onEvent<null>("auth://saving", () =>
      setState((current) => (current.kind === "waiting" ? { kind: "saving" } : current)),
    );
    return () => {
      unsubscribe(done);
      unsubscribe(failed);
      unsubscribe(saving);
    };
  }, []);

  const start = () => {
    const request = ++counter.current;
    setReopenError(null);
    setState({ kind: "starting" });
    api.signInStart().then(
      (link) => {
        if (counter.current === request) setState({ kind: "waiting", link });
      },
      (failure: unknown) => {
        if (counter.current !== request) return;
        const error = normalizeError(failure);
        setState(error.code === "superseded" ? { kind: "idle" } : { kind: "failed", message: error.message });
      },
    );
  };

  const cancel = () => {
    counter.current++;
    setState({ kind: "idle" });
    api.signInCancel().catch(() => {});
  };

  const reopen = () => {
    setReopenError(null);
    api.reopenSignIn().catch((failure: unknown) => setReopenError(normalizeError(failure).message));
  };

  if (state.kind === "waiting") {
    const { link } = state;
    return (
      <div className="my-auto flex flex-col items-center gap-3 text-center">
        <p className="text-sm text-muted-foreground">Check the browser shows this code</p>
        <p
          role="img"
          aria-label={`Code ${[...link.user_code].join(" ")}`}
          className="text-4xl font-semibold tracking-[0.1em] break-all tabular"
        >
          {link.user_code}
        </p>
        {/* The spinner flows with the text, so it stays beside the first word when it wraps. */}
        <p role="status" className="text-sm text-balance text-muted-foreground">
          <LoaderCircle aria-hidden="true" className="mr-2 inline-block size-4 animate-spin align-[-3px]" />
          Waiting for you to approve in the browser…
        </p>
        {!link.browser_opened && (
          <AddressAlert url={link.connect_url}>Your browser didn't open. Go to this address to sign in:</AddressAlert>
        )}
        <Button variant="link" onClick={reopen}>
          Open the sign-in page again
        </Button>
        {reopenError !== null && (
          <AddressAlert url={link.connect_url}>{reopenError}</AddressAlert>
        )}
        <Button variant="ghost" onClick={cancel}>
          Cancel
        </Button>
      </div>
    );
  }

  if (state.kind === "saving") {
    const cancelButton = (
      <Button variant="ghost" onClick={cancel}>
        Cancel
      </Button>
    );
    if (keyringPrompt) return <KeyringPromptNotice title="Unlock your keyring to finish signing in">{cancelButton}</KeyringPromptNotice>;
    return (
      <div className="my-auto flex flex-col items-center gap-3 text-center">
        <p role="status" className="text-sm text-balance text-muted-foreground">
          <LoaderCircle aria-hidden="true" className="mr-2 inline-block size-4 animate-spin align-[-3px]" />
          Saving your sign-in in the keyring…
        </p>
        {cancelButton}
      </div>
    );
  }

  if (state.kind === "expired" || state.kind === "used") {
    const expired = state.kind === "expired";
    const Icon = expired ? Clock : Link2Off;
    return (
      <CenteredPanel
        icon={<Icon aria-hidden="true" className="size-8 text-muted-foreground" />}
        title={expired ? "Sign-in link expired" : "This sign-in link was already used"}
        actions={
          <Button size="lg" className="w-full" onClick={start}>
            Try again
          </Button>
        }
      >
        <p>
          {expired
            ? "Sign-in links last about 10 minutes. Get a new one and approve it in the browser."
            : "If you didn't connect it yourself, sign that device out in Vardel: Workspace settings, Desktop apps."}
        </p>
      </CenteredPanel>
    );
  }

  const starting = state.kind === "starting";
  return (
    <div className="my-auto flex flex-col items-center text-center">
      <h1 className="text-xl font-semibold tracking-tight">Vardel Recorder</h1>
      <p className="mt-1 text-sm leading-6 text-muted-foreground">Record your screen and send it straight to Vardel.</p>
      <div className="mt-6 flex w-full flex-col gap-2">
        {state.kind === "failed" && <ErrorAlert>{state.message}</ErrorAlert>}
        <Button size="lg" className="w-full" disabled={starting} onClick={start}>
          {starting ? (
            <>
              <LoaderCircle aria-hidden="true" className="animate-spin" />
              Opening your browser…
            </>
          ) : (
            "Sign in"
          )}
        </Button>
        {starting && (
          <Button variant="ghost" className="w-full" onClick={cancel}>
            Cancel
          </Button>
        )}
      </div>
      <p className="mt-4 text-xs text-muted-subtle">You approve the sign-in in your browser. No password is typed here.</p>
    </div>
  );
}
