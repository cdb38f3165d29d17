import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { app_event_listen } from "../ipc";
import { useSaveFailureBanner } from "../saveFailureBanner";
import { StatusProvider } from "../StatusContext";
import StatusToast from "../StatusToast";
import { deferred } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));

const listen = vi.mocked(app_event_listen);
type Handler = (payload: { error: string }) => void;

function Listening() {
  useSaveFailureBanner();
  return null;
}

function renderBanner() {
  return render(
    <StatusProvider>
      <StatusToast />
      <Listening />
    </StatusProvider>,
  );
}

const toast = () => screen.queryByTestId("status-toast");

describe("save failure banner", () => {
  let handlers: Map<string, Handler>;
  let stopped: string[];

  beforeEach(() => {
    handlers = new Map();
    stopped = [];
    listen.mockReset();
    listen.mockImplementation((async (event: string, handler: Handler) => {
      handlers.set(event, handler);
      return () => stopped.push(event);
    }) as unknown as typeof app_event_listen);
  });
  afterEach(() => vi.restoreAllMocks());

  it("shows each reported failure as an error banner", async () => {
    renderBanner();
    await act(async () => {});
    expect(listen).toHaveBeenCalledTimes(1);
    expect(toast()).toBeNull();

    act(() => handlers.get("store-save-failed")!({ error: "Failed replacing /data/store.json: Is a directory" }));
    expect(toast()).toHaveTextContent(/^Changes could not be saved: Failed replacing \/data\/store.json: Is a directory$/);
    expect(toast()).toHaveClass("bg-red-500");
  });

  it("stops listening when it goes, also before the subscription was confirmed", async () => {
    const view = renderBanner();
    await act(async () => {});
    view.unmount();
    expect(stopped).toEqual(["store-save-failed"]);

    const confirmed = deferred<() => void>();
    listen.mockReturnValueOnce(confirmed.promise as ReturnType<typeof app_event_listen>);
    const early = renderBanner();
    early.unmount();
    await act(async () => confirmed.resolve(() => stopped.push("late")));
    expect(stopped).toEqual(["store-save-failed", "late"]);
  });

  it("logs a subscription that failed", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    listen.mockRejectedValueOnce("The application is ending");
    renderBanner();
    await act(async () => {});
    expect(errors).toHaveBeenCalledWith("Failed to listen for save failures:", "The application is ending");
  });
});
