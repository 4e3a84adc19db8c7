import { render, screen } from "@testing-library/react";
import { createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { cn } from "../../lib/utils";
import { Badge } from "./badge";
import { Button } from "./button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./select";

describe("cn", () => {
  it("drops false conditions and lets a later utility win", () => {
    expect(cn("h-9 px-4", false && "hidden", ["text-sm"], "h-12")).toBe("px-4 text-sm h-12");
    expect(cn("bg-primary", "bg-card")).toBe("bg-card");
    expect(cn("text-sm text-muted-foreground", "text-xs")).toBe("text-muted-foreground text-xs");
  });
});

describe("Button", () => {
  it("renders its child element instead of a button with asChild", () => {
    render(
      <Button asChild variant="link" data-extra="yes">
        <a href="#x">Open</a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "Open" });
    expect(link.tagName).toBe("A");
    expect(link.getAttribute("data-extra")).toBe("yes");
    expect(link.className).toContain("text-link");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("lets a caller's classes override its size", () => {
    render(<Button size="lg" className="h-12 w-full">Start</Button>);
    const classes = screen.getByRole("button").className.split(" ");
    expect(classes).toContain("h-12");
    expect(classes).toContain("w-full");
    expect(classes).not.toContain("h-11");
    expect(classes).toContain("px-6");
  });

  it("ignores clicks while disabled, drawn at half opacity", () => {
    const onClick = vi.fn();
    render(<Button disabled onClick={onClick}>Restart</Button>);
    const button = screen.getByRole("button");
    button.click();
    expect(onClick).not.toHaveBeenCalled();
    expect(button.className).toContain("disabled:opacity-50");
  });

  it("forwards its ref and carries its display name", () => {
    const ref = createRef<HTMLButtonElement>();
    render(<Button ref={ref}>Go</Button>);
    expect(ref.current).toBe(screen.getByRole("button"));
    expect(Button.displayName).toBe("Button");
  });
});

describe("Badge", () => {
  it("uses the neutral variant by default and the outline variant on request", () => {
    render(
      <>
        <Badge>plain</Badge>
        <Badge variant="outline">boxed</Badge>
      </>,
    );
    expect(screen.getByText("plain").className).toContain("bg-secondary");
    expect(screen.getByText("boxed").className).toContain("border-border");
  });
});

function DisplaySelect({ value, disabled = false }: { value: string; disabled?: boolean }) {
  return (
    <Select value={value} disabled={disabled}>
      <SelectTrigger aria-label="Display">
        <SelectValue placeholder="Pick a display" />
      </SelectTrigger>
      <SelectContent>
        <SelectItem value="1">Display 1</SelectItem>
      </SelectContent>
    </Select>
  );
}

describe("Select", () => {
  it("shows the chosen item's text, or the placeholder", () => {
    const { rerender } = render(<DisplaySelect value="" />);
    expect(screen.getByRole("combobox", { name: "Display" }).textContent).toContain("Pick a display");
    rerender(<DisplaySelect value="1" disabled />);
    const trigger = screen.getByRole("combobox", { name: "Display" });
    expect(trigger.textContent).toContain("Display 1");
    expect((trigger as HTMLButtonElement).disabled).toBe(true);
  });
});
