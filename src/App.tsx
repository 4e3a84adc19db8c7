// The page's root: the theme, the frame with its header menu and update banner, and the view.
// The screens themselves are not part of the page yet; the view area shows the loading state
// until the account is known.
import { LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { AppShell } from "./components/AppShell";
import { ErrorAlert } from "./components/ErrorAlert";
import { SettingsMenu } from "./components/SettingsMenu";
import { ThemeToggle } from "./components/ThemeToggle";
import { UpdateBanner } from "./components/UpdateBanner";
import { ThemeProvider } from "./hooks/useTheme";
import { useUpdates } from "./hooks/useUpdates";
import { api, type Account } from "./lib/api";
import { normalizeError } from "./lib/bridge";
import { loadSettings, STORAGE_KEYS, writeToggle, type Settings } from "./lib/storage";

function Loading() {
  return (
    <div role="status" className="my-auto flex justify-center text-muted-foreground">
      <LoaderCircle aria-hidden="true" className="size-6 animate-spin" />
      <span className="sr-only">Loading</span>
    </div>
  );
}

function Frame() {
  const updates = useUpdates();
  // undefined while the account is being read, null when nobody is signed in.
  const [account, setAccount] = useState<Account | null | undefined>(undefined);
  const [settings, setSettings] = useState<Settings>(loadSettings);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    api
      .currentAccount()
      .then((answer) => mounted && setAccount(answer))
      .catch(() => mounted && setAccount(null));
    return () => {
      mounted = false;
    };
  }, []);

  const changeSettings = useCallback((next: Settings) => {
    writeToggle(STORAGE_KEYS.zoomOnTyping, next.zoomOnTyping);
    writeToggle(STORAGE_KEYS.openAfterUpload, next.openAfterUpload);
    setSettings(next);
  }, []);

  const handleSignOut = useCallback(() => {
    setNotice(null);
    api
      .signOut()
      .then(() => setAccount(null))
      .catch((error: unknown) => setNotice(normalizeError(error).message));
  }, []);

  const { update } = updates;
  const menu =
    account === undefined ? null : account === null ? (
      <ThemeToggle />
    ) : (
      <SettingsMenu
        deviceName={account.device_name === "" ? undefined : account.device_name}
        settings={settings}
        onChangeSettings={changeSettings}
        onCheckForUpdates={update && update.state !== "disabled" ? updates.check : undefined}
        version={update?.current_version}
        onSignOut={handleSignOut}
      />
    );

  return (
    <AppShell
      menu={menu}
      banner={
        <UpdateBanner
          update={update}
          manual={updates.manual}
          busy={account === undefined}
          installError={updates.installError}
          onInstall={updates.install}
          onDismiss={updates.dismiss}
        />
      }
    >
      {account === undefined ? <Loading /> : notice && <ErrorAlert>{notice}</ErrorAlert>}
    </AppShell>
  );
}

export function App() {
  return (
    <ThemeProvider>
      <Frame />
    </ThemeProvider>
  );
}
