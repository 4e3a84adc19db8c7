// Styled parts over Radix's dropdown menu; its keyboard, focus and dismissal behaviour is kept.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check } from "lucide-react";
import type { ComponentProps } from "react";
import { cn } from "../../lib/utils";
import { InertPage } from "./inert-page";

export const DropdownMenu = Menu.Root;
export const DropdownMenuTrigger = Menu.Trigger;

export function DropdownMenuContent({ className, sideOffset = 4, children, ...props }: ComponentProps<typeof Menu.Content>) {
  return (
    <Menu.Portal>
      <Menu.Content
        sideOffset={sideOffset}
        className={cn(
          "z-50 min-w-32 overflow-hidden rounded-lg border border-current bg-popover p-1 text-popover-foreground shadow-md",
          className,
        )}
        {...props}
      >
        {children}
        <InertPage />
      </Menu.Content>
    </Menu.Portal>
  );
}
DropdownMenuContent.displayName = Menu.Content.displayName;

const itemBase =
  "relative flex cursor-default select-none items-center gap-2 rounded-md py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0";

export function DropdownMenuItem({ className, inset, ...props }: ComponentProps<typeof Menu.Item> & { inset?: boolean }) {
  return <Menu.Item className={cn(itemBase, "px-2", inset && "pl-8", className)} {...props} />;
}
DropdownMenuItem.displayName = Menu.Item.displayName;

export function DropdownMenuCheckboxItem({ className, children, ...props }: ComponentProps<typeof Menu.CheckboxItem>) {
  return (
    <Menu.CheckboxItem className={cn(itemBase, "pr-2 pl-8", className)} {...props}>
      <span className="absolute left-2 flex size-3.5 items-center justify-center">
        <Menu.ItemIndicator>
          <Check aria-hidden="true" className="size-4" />
        </Menu.ItemIndicator>
      </span>
      {children}
    </Menu.CheckboxItem>
  );
}
DropdownMenuCheckboxItem.displayName = Menu.CheckboxItem.displayName;

export function DropdownMenuLabel({ className, inset, ...props }: ComponentProps<typeof Menu.Label> & { inset?: boolean }) {
  return <Menu.Label className={cn("px-2 py-1.5 text-sm font-semibold", inset && "pl-8", className)} {...props} />;
}
DropdownMenuLabel.displayName = Menu.Label.displayName;

export function DropdownMenuSeparator({ className, ...props }: ComponentProps<typeof Menu.Separator>) {
  return <Menu.Separator className={cn("-mx-1 my-1 h-px bg-muted", className)} {...props} />;
}
DropdownMenuSeparator.displayName = Menu.Separator.displayName;
