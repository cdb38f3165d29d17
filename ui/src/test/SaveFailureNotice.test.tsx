import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { app_event_listen } from "../ipc";
import SaveFailureNotice, { savesFailing, useSaveFailure } from "../SaveFailureNotice";
import { StatusProvider, useStatus } from "../StatusContext";
import StatusToast from "../StatusToast";
import { deferred } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));

const listen = vi.mocked(app_event_listen);
type Handler = (payload: unknown) => void;

let showBanner: (message: string) => void = () => {};
function BannerSetter() {
  const { setStatus } = useStatus();
  showBanner = (message) => setStatus(message, "success");
  return null;
}

// As App shows it.
function Notice() {
  return <SaveFailureNotice reason={useSaveFailure()} />;
}

function renderNotice() {
  return render(
    <StatusProvider>
      <StatusToast />
      <BannerSetter />
      <Notice />
    </StatusProvider>,
  );
}

const notice = () => screen.queryByTestId("save-failure-notice");

describe("save failure notice", () => {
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
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("stays while saves fail, follows the latest reason, and goes with the next save that succeeds", async () => {
    vi.useFakeTimers();
    renderNotice();
    await act(async () => {});
    expect([...handlers.keys()].sort()).toEqual(["store-save-failed", "store-saved"]);
    expect(notice()).toBeNull();

    act(() => handlers.get("store-save-failed")!({ error: "Failed replacing /data/store.json: Is a directory" }));
    expect(notice()).toHaveTextContent(/^Changes could not be saved: Failed replacing \/data\/store.json: Is a directory$/);
    expect(notice()).toHaveClass("bg-red-500");

    // Long past a banner's lifetime, and past banners of other views.
    act(() => showBanner("Changes saved successfully"));
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.queryByTestId("status-toast")).toBeNull();
    expect(notice()).toHaveTextContent("Is a directory");

    act(() => handlers.get("store-save-failed")!({ error: "No space left on device" }));
    expect(notice()).toHaveTextContent(/^Changes could not be saved: No space left on device$/);

    act(() => handlers.get("store-saved")!({}));
    expect(notice()).toBeNull();

    // A new streak shows again.
    act(() => handlers.get("store-save-failed")!({ error: "Permission denied" }));
    expect(notice()).toHaveTextContent(/^Changes could not be saved: Permission denied$/);
  });

  it("takes away a success banner when saves start to fail, and a view opened later knows they fail", async () => {
    renderNotice();
    await act(async () => {});
    act(() => showBanner("Changes saved successfully"));
    expect(screen.getByTestId("status-toast")).toHaveTextContent("Changes saved successfully");
    act(() => handlers.get("store-save-failed")!({ error: "Read-only file system" }));
    expect(screen.queryByTestId("status-toast")).toBeNull();
    expect(savesFailing()).toBe(true);

    // One subscription for every reader, which learns of a streak begun before it.
    function LaterView() {
      return <p data-testid="later">{useSaveFailure() ?? "saves work"}</p>;
    }
    render(<LaterView />);
    expect(screen.getByTestId("later")).toHaveTextContent("Read-only file system");
    expect(listen).toHaveBeenCalledTimes(2);
    act(() => handlers.get("store-saved")!({}));
    expect(screen.getByTestId("later")).toHaveTextContent("saves work");
    expect(savesFailing()).toBe(false);
  });

  it("stops listening when it goes, also before the subscriptions were confirmed", async () => {
    const view = renderNotice();
    await act(async () => {});
    view.unmount();
    expect(stopped.sort()).toEqual(["store-save-failed", "store-saved"]);

    stopped = [];
    const confirmed = deferred<() => void>();
    listen.mockReturnValueOnce(confirmed.promise as ReturnType<typeof app_event_listen>);
    const early = renderNotice();
    early.unmount();
    await act(async () => confirmed.resolve(() => stopped.push("late")));
    expect(stopped.sort()).toEqual(["late", "store-saved"]);
  });

  it("logs a subscription that failed", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    listen.mockRejectedValueOnce("The application is ending");
    renderNotice();
    await act(async () => {});
    expect(errors).toHaveBeenCalledWith("Failed to listen for save failures:", "The application is ending");
  });
});
