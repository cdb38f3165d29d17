import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import RunDetails from "../RunDetails";
import type { SidePanelHandle } from "../SidePanel";
import { StatusProvider, useStatus } from "../StatusContext";
import StatusToast from "../StatusToast";
import type { EdgeValue, Run } from "../types";
import { answer, argsOf, deferred, invoke } from "./ipcMock";
import type { Handlers } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));

function edgeValue(sequence: number, parts: Partial<EdgeValue> = {}): EdgeValue {
  return {
    edge_id: `e${sequence}`,
    value: sequence,
    timestamp: "2024-05-01T12:00:00+00:00",
    sequence,
    source_node: "n1",
    source_handle: "output",
    target_node: "n2",
    target_handle: "input",
    ...parts,
  };
}

const run = (id: string, edge_values: EdgeValue[] = []): Run => ({
  id,
  flow_id: "f1",
  created_at: "2024-05-01T12:00:00+00:00",
  edge_values,
});

function runCore(runs: Record<string, Run>): Handlers {
  return {
    get_run: ({ runId }) => {
      if (!runs[runId]) throw "Run not found";
      return structuredClone(runs[runId]);
    },
    delete_run: ({ runId }) => (delete runs[runId], null),
  };
}

let setBanner: (message: string, type: string | null) => void;
function BannerSetter() {
  setBanner = useStatus().setStatus;
  return null;
}

function renderDetails(runId: string) {
  const handle: SidePanelHandle = { loadFlows: vi.fn(async () => {}) };
  const sidePanelRef = { current: handle };
  const onRunDeleted = vi.fn();
  const ui = (id: string) => (
    <StatusProvider>
      <StatusToast />
      <BannerSetter />
      <RunDetails runId={id} sidePanelRef={sidePanelRef} onRunDeleted={onRunDeleted} />
    </StatusProvider>
  );
  const view = render(ui(runId));
  return { loadFlows: handle.loadFlows, onRunDeleted, rerender: (id: string) => view.rerender(ui(id)) };
}

const cards = () => screen.queryAllByTestId("edge-value-card");
const toastText = () => screen.queryByTestId("status-toast")?.textContent ?? null;

// jsdom lays nothing out. The run's scroll box shows `view` pixels, a long
// value's box `valueView`; each entry of the lists is `entry` pixels high, each
// line of a long value `line`.
const layout = { view: 4000, entry: 0, valueView: 400, line: 20 };
function layOut() {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    if (this.dataset.testid === "run-details-scroll") return layout.view;
    return this.dataset.testid === "long-value" ? layout.valueView : 0;
  });
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    if (this.dataset.index === undefined) return 0;
    return this.parentElement?.closest("[data-testid=long-value]") ? layout.line : layout.entry;
  });
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  invoke.mockReset();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  Object.assign(layout, { view: 4000, entry: 0, valueView: 400, line: 20 });
  layOut();
});
afterEach(() => vi.restoreAllMocks());

describe("display", () => {
  it("shows Loading... until the run arrives, then a run without values shows no card", async () => {
    const answerRun = deferred<Run>();
    answer({ get_run: () => answerRun.promise });
    renderDetails("r1");
    expect(screen.getByText("Loading...")).toBeInTheDocument();
    expect(screen.queryByText("Run Details")).toBeNull();
    await act(async () => answerRun.resolve(run("r1")));
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Run Details");
    expect(screen.getByRole("heading", { level: 2 })).toHaveTextContent("Edge Values");
    expect(screen.getByText(/^Created at: /)).toBeInTheDocument();
    expect(cards()).toEqual([]);
    expect(screen.queryByTestId("run-error")).toBeNull();
    expect(screen.queryByText(/Run failed/)).toBeNull();
  });

  it("shows why a failed run failed, above the values it recorded up to the failure", async () => {
    const failed = { ...run("r1", [edgeValue(1), edgeValue(0)]), error: "Server gone not found\nat line 2" };
    answer(runCore({ r1: failed }));
    renderDetails("r1");
    const reason = await screen.findByTestId("run-error");
    expect(reason.textContent).toBe("Run failed: Server gone not found\nat line 2");
    expect(cards().map((c) => c.querySelector("h3")!.textContent)).toEqual(["Edge: e0", "Edge: e1"]);
    expect(reason.compareDocumentPosition(cards()[0]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.getByText(/^Created at: /).compareDocumentPosition(reason) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it("orders cards by sequence as numbers, equal numbers in recorded order", async () => {
    const values = [
      edgeValue(10),
      edgeValue(2),
      edgeValue(3, { edge_id: "split-1" }),
      edgeValue(0),
      edgeValue(3, { edge_id: "split-0" }),
      edgeValue(1),
    ];
    const original = structuredClone(values);
    answer(runCore({ r1: run("r1", values) }));
    renderDetails("r1");
    await waitFor(() => expect(cards()).toHaveLength(6));
    expect(cards().map((c) => c.querySelector("h3")!.textContent)).toEqual([
      "Edge: e0",
      "Edge: e1",
      "Edge: e2",
      "Edge: split-1",
      "Edge: split-0",
      "Edge: e10",
    ]);
    expect(values).toEqual(original);
  });

  it("shows the edge, its ends, the sequence, the local time and the value as indented JSON", async () => {
    const value = { b: [1, "two"], a: null };
    answer(runCore({ r1: run("r1", [edgeValue(4, { edge_id: "edge-7", source_node: "eval-1", source_handle: "output_true", target_node: "show", target_handle: "input-0", value })]) }));
    renderDetails("r1");
    await waitFor(() => expect(cards()).toHaveLength(1));
    const card = cards()[0];
    expect(card).toHaveTextContent("From: eval-1 (output_true)");
    expect(card).toHaveTextContent("To: show (input-0)");
    expect(card).toHaveTextContent("Sequence: 4");
    expect(card.querySelector("pre")!.textContent).toBe('{\n  "b": [\n    1,\n    "two"\n  ],\n  "a": null\n}');
  });

  it.each([
    [null, "null"],
    ["text", '"text"'],
    [0, "0"],
  ])("a value of %j shows as %s", async (value, text) => {
    answer(runCore({ r1: run("r1", [edgeValue(0, { value })]) }));
    renderDetails("r1");
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(cards()[0].querySelector("pre")!.textContent).toBe(text);
  });

  it("shows UTC times in the local time zone", async () => {
    vi.stubEnv("TZ", "Asia/Kolkata"); // +05:30, no daylight saving
    try {
      const r = { ...run("r1", [edgeValue(0, { timestamp: "2024-05-01T00:15:00.123456+00:00" })]), created_at: "2024-05-01T12:00:00+00:00" };
      answer(runCore({ r1: r }));
      renderDetails("r1");
      await waitFor(() => expect(cards()).toHaveLength(1));
      expect(screen.getByText(/^Created at: /).textContent).toMatch(/(5|17):30:00/);
      expect(screen.getByText(/^Time: /).textContent).toMatch(/\b0?5:45:00/);
    } finally {
      vi.unstubAllEnvs();
    }
  });
});

describe("a run of many values", () => {
  const many = (count: number) => Array.from({ length: count }, (_, i) => edgeValue(count - 1 - i));
  const shownSequences = () => cards().map((c) => Number(/Sequence: (\d+)/.exec(c.textContent ?? "")![1]));
  const scrollTo = (top: number) => {
    const box = screen.getByTestId("run-details-scroll");
    box.scrollTop = top;
    fireEvent.scroll(box);
  };

  it("builds only the cards near the view, in order, and others as they are scrolled to", async () => {
    Object.assign(layout, { view: 1000, entry: 184 });
    answer(runCore({ r1: run("r1", many(100_000)) }));
    renderDetails("r1");
    await waitFor(() => expect(cards().length).toBeGreaterThan(0));
    const first = shownSequences();
    expect(first[0]).toBe(0);
    expect(first).toEqual(first.map((_, i) => i));
    // A thousand pixels of 200-pixel entries, and a few beyond them.
    expect(first.length).toBeLessThan(15);
    expect(screen.getByText(/^Created at: /)).toBeInTheDocument();

    // Far down: other cards, as few, in order; the first ones and the header
    // are no longer built.
    await act(async () => scrollTo(10_000_000));
    await waitFor(() => expect(shownSequences()[0]).toBeGreaterThan(40_000));
    const middle = shownSequences();
    expect(middle.length).toBeLessThan(20);
    expect(middle).toEqual(middle.map((_, i) => middle[0] + i));
    expect(screen.queryByText(/^Created at: /)).toBeNull();
  });

  it("shows a long value in a box of its own that builds only the lines in its view", async () => {
    const long = Array.from({ length: 50_000 }, (_, i) => i * 2);
    answer(runCore({ r1: run("r1", [edgeValue(0, { value: long }), edgeValue(1, { value: "x".repeat(5_000) })]) }));
    renderDetails("r1");
    await waitFor(() => expect(cards()).toHaveLength(2));
    const box = within(cards()[0]).getByTestId("long-value");
    expect(box.tagName).toBe("PRE");
    expect(box).toHaveClass("whitespace-pre-wrap", "break-all", "overflow-y-auto", "max-h-96");
    const lines = () => [...box.querySelectorAll("[data-index]")].map((l) => l.textContent);
    // 400 pixels of 20-pixel lines, and a few beyond them; each keeps its line feed.
    expect(lines().length).toBeLessThan(40);
    expect(lines().slice(0, 3)).toEqual(["[\n", "  0,\n", "  2,\n"]);

    box.scrollTop = 20 * 50_001 - 400;
    await act(async () => void fireEvent.scroll(box));
    await waitFor(() => expect(lines().slice(-2)).toEqual(["  99998\n", "]"]));
    // A value of a few thousand characters is the plain box it always was.
    const short = cards()[1].querySelector("pre")!;
    expect(short.textContent).toBe(JSON.stringify("x".repeat(5_000)));
    expect(within(cards()[1]).queryByTestId("long-value")).toBeNull();
  });

  it("builds a line of a long value in parts, which together are the line", async () => {
    const line = "ab".repeat(4_500) + "c".repeat(20_000);
    answer(runCore({ r1: run("r1", [edgeValue(0, { value: [line, 1] })]) }));
    renderDetails("r1");
    await waitFor(() => expect(cards()).toHaveLength(1));
    const box = within(cards()[0]).getByTestId("long-value");
    layout.valueView = 10_000;
    await act(async () => void fireEvent.scroll(box));
    const parts = [...box.querySelectorAll("[data-index]")].map((l) => l.textContent!);
    expect(parts.join("")).toBe(JSON.stringify([line, 1], null, 2));
    expect(Math.max(...parts.map((p) => p.length))).toBeLessThanOrEqual(2_001);
  });
});

describe("fetching", () => {
  it("fetches on show and on a new id only, not on a banner change", async () => {
    answer(runCore({ r1: run("r1"), r2: run("r2") }));
    const { rerender } = renderDetails("r1");
    await waitFor(() => screen.getByText("Run Details"));
    act(() => setBanner("Something else", "success"));
    rerender("r1");
    await act(async () => {});
    expect(argsOf("get_run")).toEqual([{ runId: "r1" }]);
    rerender("r2");
    await waitFor(() => expect(argsOf("get_run")).toEqual([{ runId: "r1" }, { runId: "r2" }]));
  });

  it("a failed fetch is logged and shown and leaves Loading...", async () => {
    answer(runCore({}));
    renderDetails("gone");
    await waitFor(() => expect(toastText()).toBe("Error fetching run: Run not found"));
    expect(errors).toHaveBeenCalledWith("Error fetching run:", "Run not found");
    expect(screen.getByText("Loading...")).toBeInTheDocument();
  });

  it("never shows a run under another run's selection", async () => {
    const slow = deferred<Run>();
    const core = runCore({ r1: run("r1", [edgeValue(0, { edge_id: "from-r1" })]), r3: run("r3", [edgeValue(0, { edge_id: "from-r3" })]) });
    answer({ ...core, get_run: (a) => (a.runId === "r2" ? slow.promise : core.get_run!(a)) });
    const { rerender } = renderDetails("r1");
    await waitFor(() => expect(screen.getByText("Edge: from-r1")).toBeInTheDocument());

    // While the new run is on its way the old one is not shown as if it were it.
    rerender("r2");
    expect(screen.getByText("Loading...")).toBeInTheDocument();
    expect(screen.queryByText("Edge: from-r1")).toBeNull();

    // Its late answer does not replace the run selected since.
    rerender("r3");
    await waitFor(() => expect(screen.getByText("Edge: from-r3")).toBeInTheDocument());
    await act(async () => slow.resolve(run("r2", [edgeValue(0, { edge_id: "from-r2" })])));
    expect(screen.getByText("Edge: from-r3")).toBeInTheDocument();
    expect(screen.queryByText("Edge: from-r2")).toBeNull();
  });

  it("a late failure for a run no longer selected shows no banner", async () => {
    const slow = deferred<Run>();
    const core = runCore({ r2: run("r2") });
    answer({ ...core, get_run: (a) => (a.runId === "r1" ? slow.promise : core.get_run!(a)) });
    const { rerender } = renderDetails("r1");
    rerender("r2");
    await waitFor(() => screen.getByText("Run Details"));
    await act(async () => slow.reject("Run not found"));
    expect(errors).toHaveBeenCalledWith("Error fetching run:", "Run not found");
    expect(toastText()).toBeNull();
  });
});

describe("delete", () => {
  it("deletes the run, reloads the side panel, then reports the delete", async () => {
    const runs = { r1: run("r1", [edgeValue(0)]) };
    answer(runCore(runs));
    const { loadFlows, onRunDeleted } = renderDetails("r1");
    await waitFor(() => screen.getByText("Run Details"));
    const reload = deferred<void>();
    vi.mocked(loadFlows).mockReturnValue(reload.promise);
    fireEvent.click(screen.getByRole("button", { name: "Delete Run" }));
    await waitFor(() => expect(loadFlows).toHaveBeenCalledTimes(1));
    expect(argsOf("delete_run")).toEqual([{ runId: "r1" }]);
    expect(runs).toEqual({});
    // The run stays until the lists are reloaded.
    expect(screen.getByText("Run Details")).toBeInTheDocument();
    expect(onRunDeleted).not.toHaveBeenCalled();
    await act(async () => reload.resolve());
    expect(onRunDeleted).toHaveBeenCalledWith("r1");
    expect(screen.queryByText("Run Details")).toBeNull();
    expect(toastText()).toBeNull();
  });

  it("a failure is logged and shown and the run stays", async () => {
    answer({
      ...runCore({ r1: run("r1") }),
      delete_run: () => {
        throw "Store not found";
      },
    });
    const { loadFlows, onRunDeleted } = renderDetails("r1");
    await waitFor(() => screen.getByText("Run Details"));
    fireEvent.click(screen.getByRole("button", { name: "Delete Run" }));
    await waitFor(() => expect(toastText()).toBe("Error deleting run: Store not found"));
    expect(errors).toHaveBeenCalledWith("Error deleting run:", "Store not found");
    expect(screen.getByText("Run Details")).toBeInTheDocument();
    expect(loadFlows).not.toHaveBeenCalled();
    expect(onRunDeleted).not.toHaveBeenCalled();
  });
});
