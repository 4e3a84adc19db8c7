// Styled parts over Radix's select; its keyboard, focus and dismissal behaviour is kept.
import * as Primitive from "@radix-ui/react-select";
import { Check, ChevronDown, ChevronUp } from "lucide-react";
import type { ComponentProps } from "react";
import { cn } from "../../lib/utils";
import { InertPage } from "./inert-page";

export const Select = Primitive.Root;
export const SelectValue = Primitive.Value;

export function SelectTrigger({ className, children, ...props }: ComponentProps<typeof Primitive.Trigger>) {
  return (
    <Primitive.Trigger
      className={cn(
        "flex h-9 w-full items-center justify-between gap-2 whitespace-nowrap rounded-lg border border-input bg-card px-3 py-2 text-sm shadow-sm outline-none focus:ring-1 focus:ring-ring disabled:cursor-not-allowed disabled:opacity-50 [&>span]:truncate",
        className,
      )}
      {...props}
    >
      {children}
      <Primitive.Icon asChild>
        <ChevronDown aria-hidden="true" className="size-4 shrink-0 opacity-50" />
      </Primitive.Icon>
    </Primitive.Trigger>
  );
}
SelectTrigger.displayName = Primitive.Trigger.displayName;

const scrollButton = "flex cursor-default items-center justify-center py-1 [&_svg]:size-4";

/**
 * As a pop-up the list takes the trigger's width (at least 128 px) and never more than the room
 * to the window's edges, so it stays inside the window, lined up with the trigger's left edge;
 * a long name wraps onto further lines instead of being cut.
 */
export function SelectContent({ className, children, position = "popper", ...props }: ComponentProps<typeof Primitive.Content>) {
  const popper = position === "popper";
  return (
    <Primitive.Portal>
      <Primitive.Content
        position={position}
        sideOffset={popper ? 4 : undefined}
        align={popper ? "start" : undefined}
        className={cn(
          "relative z-50 max-h-96 min-w-32 overflow-hidden rounded-lg border border-current bg-popover text-popover-foreground shadow-md",
          popper &&
            "w-(--radix-select-trigger-width) max-w-(--radix-select-content-available-width) max-h-[min(24rem,var(--radix-select-content-available-height))]",
          className,
        )}
        {...props}
      >
        <Primitive.ScrollUpButton className={scrollButton}>
          <ChevronUp aria-hidden="true" />
        </Primitive.ScrollUpButton>
        <Primitive.Viewport className={cn("p-1", popper && "w-full")}>
          {children}
        </Primitive.Viewport>
        <Primitive.ScrollDownButton className={scrollButton}>
          <ChevronDown aria-hidden="true" />
        </Primitive.ScrollDownButton>
        <InertPage />
      </Primitive.Content>
    </Primitive.Portal>
  );
}
SelectContent.displayName = Primitive.Content.displayName;

export function SelectItem({ className, children, ...props }: ComponentProps<typeof Primitive.Item>) {
  return (
    <Primitive.Item
      className={cn(
        "relative flex w-full cursor-default select-none items-center rounded-md py-1.5 pr-8 pl-2 text-sm wrap-anywhere outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
        className,
      )}
      {...props}
    >
      <span className="absolute right-2 flex size-3.5 items-center justify-center">
        <Primitive.ItemIndicator>
          <Check aria-hidden="true" className="size-4" />
        </Primitive.ItemIndicator>
      </span>
      <Primitive.ItemText>{children}</Primitive.ItemText>
    </Primitive.Item>
  );
}
SelectItem.displayName = Primitive.Item.displayName;
