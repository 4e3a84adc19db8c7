import { KeyRound } from "lucide-react";
import type { ReactNode } from "react";

export const KEYRING_PROMPT_TEXT =
  'Vardel Recorder keeps your sign-in in the system keyring. Type the keyring\'s password in its unlock dialog ("Unlock Login Keyring" on GNOME).';

/** What a wait on the keyring's password dialog says: whose move it is, and where. */
export function KeyringPromptNotice({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="my-auto flex flex-col items-center gap-3 text-center">
      <div role="status" aria-live="polite" className="flex flex-col items-center gap-3">
        <KeyRound aria-hidden="true" className="size-8 text-link" />
        <h1 className="text-lg font-semibold tracking-tight">{title}</h1>
        <p className="text-sm leading-6 text-balance text-muted-foreground">{KEYRING_PROMPT_TEXT}</p>
      </div>
      {children}
    </div>
  );
}
