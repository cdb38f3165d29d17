import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusProvider, useStatus } from "../StatusContext";
import type { StatusContextValue } from "../StatusContext";
import StatusToast from "../StatusToast";

let api: StatusContextValue;
function Capture() {
  api = useStatus();
  return null;
}

function renderBanner() {
  render(
    <StatusProvider>
      <StatusToast />
      <Capture />
    </StatusProvider>,
  );
}

const toast = () => screen.queryByTestId("status-toast");
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

describe("status banner", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("useStatus outside a provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useStatus())).toThrow("useStatus must be used within a StatusProvider");
  });

  it.each([
    ["success", "bg-green-500"],
    ["error", "bg-red-500"],
    ["warning", "bg-yellow-500"],
    ["info", "bg-blue-500"],
  ])("type %s shows the message on %s", (type, background) => {
    renderBanner();
    act(() => api.setStatus("Hello", type));
    const el = toast()!;
    expect(el).toHaveTextContent(/^Hello$/);
    expect(el.className).toBe(
      `fixed top-0 left-1/2 transform -translate-x-1/2 mt-4 px-4 py-2 rounded-md z-2000 text-white ${background}`,
    );
  });

  it.each([null, ""])("type %j shows no banner", (type) => {
    renderBanner();
    act(() => api.setStatus("Hidden", type));
    expect(toast()).toBeNull();
  });

  it("starts empty", () => {
    renderBanner();
    expect(api.status).toEqual({ message: "", type: null });
    expect(toast()).toBeNull();
  });

  it("a newer message replaces the first at once and gets its own 3000 ms", () => {
    renderBanner();
    act(() => api.setStatus("First", "success"));
    advance(1000);
    act(() => api.setStatus("Second", "error"));
    expect(toast()).toHaveTextContent(/^Second$/);
    advance(2000); // the first one's time is over
    expect(toast()).toHaveTextContent(/^Second$/);
    advance(999);
    expect(toast()).toHaveTextContent(/^Second$/);
    advance(1);
    expect(toast()).toBeNull();
    expect(api.status).toEqual({ message: "", type: null });
  });

  it("setting the same message again starts the count anew", () => {
    renderBanner();
    act(() => api.setStatus("Saved", "success"));
    advance(2000);
    act(() => api.setStatus("Saved", "success"));
    advance(2999);
    expect(toast()).toHaveTextContent("Saved");
    advance(1);
    expect(toast()).toBeNull();
  });

  it("clearStatus empties it at once", () => {
    renderBanner();
    act(() => api.setStatus("Going", "warning"));
    act(() => api.clearStatus());
    expect(toast()).toBeNull();
    expect(api.status).toEqual({ message: "", type: null });
  });
});
