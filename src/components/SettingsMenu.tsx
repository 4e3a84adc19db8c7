import { LogOut, Menu, Moon, RefreshCw, ShieldCheck, Sun } from "lucide-react";
import { useTheme } from "../hooks/useTheme";
import type { Settings } from "../lib/storage";
import { Button } from "./ui/button";
import {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "./ui/dropdown-menu";

export type SettingsMenuProps = {
  deviceName?: string;
  settings: Settings;
  onChangeSettings: (settings: Settings) => void;
  onOpenPermissions?: () => void;
  onCheckForUpdates?: () => void;
  version?: string;
  onSignOut: () => void;
};

// A checkbox keeps the menu open so that both settings can be changed in one visit.
const keepOpen = (event: Event) => event.preventDefault();

export function SettingsMenu({
  deviceName,
  settings,
  onChangeSettings,
  onOpenPermissions,
  onCheckForUpdates,
  version,
  onSignOut,
}: SettingsMenuProps) {
  const { theme, toggleTheme } = useTheme();
  const toggle = (field: keyof Settings) => (checked: boolean | "indeterminate") =>
    onChangeSettings({ ...settings, [field]: checked === true });

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="ghost" size="icon-sm" className="text-muted-foreground" aria-label="Menu" title="Menu">
          <Menu aria-hidden="true" />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" sideOffset={4} className="w-64">
        {deviceName !== undefined && (
          <>
            <DropdownMenuLabel className="truncate text-xs font-normal text-muted-foreground">
              Signed in on {deviceName}
            </DropdownMenuLabel>
            <DropdownMenuSeparator />
          </>
        )}
        <DropdownMenuLabel className="text-xs font-semibold text-muted-foreground">Settings</DropdownMenuLabel>
        <DropdownMenuCheckboxItem
          checked={settings.zoomOnTyping}
          onCheckedChange={toggle("zoomOnTyping")}
          onSelect={keepOpen}
          // Named by its first line alone: the note under it is its description, read once.
          aria-labelledby="typing-zoom-label"
          aria-describedby="typing-zoom-note"
        >
          <span className="flex flex-col">
            <span id="typing-zoom-label">Zoom in while I type</span>
            <span id="typing-zoom-note" className="text-xs leading-4 text-muted-foreground">
              Vardel never records which keys you press.
            </span>
          </span>
        </DropdownMenuCheckboxItem>
        <DropdownMenuCheckboxItem
          checked={settings.openAfterUpload}
          onCheckedChange={toggle("openAfterUpload")}
          onSelect={keepOpen}
        >
          Open in Vardel after upload
        </DropdownMenuCheckboxItem>
        <DropdownMenuSeparator />
        {onOpenPermissions && (
          <DropdownMenuItem onSelect={onOpenPermissions}>
            <ShieldCheck aria-hidden="true" />
            Permissions
          </DropdownMenuItem>
        )}
        <DropdownMenuItem onSelect={toggleTheme}>
          {theme === "dark" ? <Sun aria-hidden="true" /> : <Moon aria-hidden="true" />}
          {theme === "dark" ? "Light theme" : "Dark theme"}
        </DropdownMenuItem>
        {onCheckForUpdates && (
          <DropdownMenuItem onSelect={onCheckForUpdates}>
            <RefreshCw aria-hidden="true" />
            Check for updates…
          </DropdownMenuItem>
        )}
        <DropdownMenuItem onSelect={onSignOut}>
          <LogOut aria-hidden="true" />
          Sign out
        </DropdownMenuItem>
        {version !== undefined && (
          <>
            <DropdownMenuSeparator />
            <DropdownMenuLabel className="text-xs font-normal text-muted-foreground">
              Version {version} · Beta
            </DropdownMenuLabel>
          </>
        )}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
