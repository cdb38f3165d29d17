import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SidePanelHandle } from "../SidePanel";
import { canvasCore, listen } from "./canvasCore";
import type { CanvasCore } from "./canvasCore";
import { installCanvasDomStandIns } from "./reactFlowDom";
import { argsOf, deferred } from "./ipcMock";
import { banner, renderEditor, renderFlow, saveButton } from "./renderFlow";
import type { EdgeValue, Flow, Run } from "../types";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
vi.mock("../editor/CodeEditor", () => import("./codeEditorStub"));

installCanvasDomStandIns();

const flow: Flow = {
  name: "My flow",
  nodes: [
    { id: "trigger", type: "manualTriggerNode", position: { x: 0, y: 0 }, data: {} },
    { id: "eval", type: "evalNode", position: { x: 300, y: 0 }, data: { expression: "1+1", inputs: [] } },
    { id: "display", type: "displayNode", position: { x: 600, y: 0 }, data: { latestValue: "stale" } },
  ],
  edges: [
    { id: "trigger-eval", source: "trigger", source_handle: "output", target: "eval", target_handle: "input" },
    { id: "eval-display", source: "eval", source_handle: "output", target: "display", target_handle: "input" },
  ],
};

function edgeValue(sequence: number, source: string, target: string, value: unknown): EdgeValue {
  return {
    edge_id: `${source}-${target}`,
    value,
    timestamp: "2024-05-01T10:00:00+00:00",
    sequence,
    source_node: source,
    source_handle: "output",
    target_node: target,
    target_handle: "input",
  };
}

const run = (id: string, flow_id: string, edge_values: EdgeValue[]): Run => ({
  id,
  flow_id,
  created_at: "2024-05-01T10:00:00+00:00",
  edge_values,
});

let core: CanvasCore;
let loadFlows: ReturnType<typeof vi.fn>;
let sidePanelRef: { current: SidePanelHandle | null };

beforeEach(() => {
  core = canvasCore({ flows: { f1: structuredClone(flow) } });
  loadFlows = vi.fn(async () => {});
  sidePanelRef = { current: { loadFlows } };
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const openFlow = () => renderFlow("f1", flow, sidePanelRef);

const nameField = () => screen.getByLabelText("Flow name");
const triggerButton = () => screen.getByText("Trigger") as HTMLButtonElement;
const edgeElement = (id: string) => document.querySelector(`.react-flow__edge[data-id="${id}"]`);

describe("opening a flow", () => {
  it("draws the stored flow with no unsaved changes", async () => {
    await openFlow();
    expect(saveButton()).toBeDisabled();
    expect(triggerButton()).toBeEnabled();
    for (const title of ["Manual Trigger", "Evaluate", "Display"]) expect(screen.getByText(title)).toBeInTheDocument();
    expect(edgeElement("trigger-eval")).not.toBeNull();
    expect(edgeElement("eval-display")).not.toBeNull();
    // A display node's saved value is not read back.
    expect(screen.queryByTestId("display-value")).toBeNull();
  });

  it("reports a failed load and stays usable", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    renderEditor("missing", sidePanelRef);
    await waitFor(() => expect(banner()).toHaveTextContent("Failed to load flow: Flow not found"));
    expect(banner()).toHaveClass("bg-red-500");
    expect(error).toHaveBeenCalledWith("Failed to load flow:", "Flow not found");
    fireEvent.change(nameField(), { target: { value: "Rescued" } });
    expect(saveButton()).toBeEnabled();
  });

  it("logs a flow without runs and shows no values", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await openFlow();
    await waitFor(() => expect(error).toHaveBeenCalledWith("Failed to fetch latest run:", "No runs found for this flow"));
    expect(screen.queryByText("data")).toBeNull();
  });

  it("uses the answers of a load only while its flow is still open", async () => {
    core.data.flows.f2 = { ...structuredClone(flow), name: "Second" };
    const first = deferred<Flow>();
    const answerNow = core.handlers.get_flow!;
    core.handlers.get_flow = (args) => (args.flowId === "f1" ? first.promise : answerNow(args));
    const view = renderEditor("f1", sidePanelRef);
    view.reopen("f2");
    await screen.findByDisplayValue("Second");
    await act(async () => first.resolve(structuredClone(flow)));
    expect(nameField()).toHaveValue("Second");
  });
});

describe("unsaved changes", () => {
  it("follow a rename and its undoing, and disable the trigger meanwhile", async () => {
    await openFlow();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    expect(saveButton()).toBeEnabled();
    expect(triggerButton()).toBeDisabled();
    fireEvent.change(nameField(), { target: { value: "My flow" } });
    expect(saveButton()).toBeDisabled();
    expect(triggerButton()).toBeEnabled();
  });

  it("are not caused by selecting a node", async () => {
    await openFlow();
    fireEvent.click(screen.getByText("Evaluate"));
    await waitFor(() => expect(document.querySelector(".react-flow__node.selected")).not.toBeNull());
    expect(saveButton()).toBeDisabled();
  });
});

describe("saving", () => {
  it("waits for the stored flow before it can save", async () => {
    const pending = deferred<Flow>();
    core.handlers.get_flow = () => pending.promise;
    renderEditor("f1", sidePanelRef);
    fireEvent.change(nameField(), { target: { value: "Typed early" } });
    expect(saveButton()).toBeDisabled();
    await act(async () => pending.resolve(structuredClone(flow)));
    await screen.findByDisplayValue("My flow");
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    expect(saveButton()).toBeEnabled();
  });

  it("can save what the canvas holds after a failed load", async () => {
    core.handlers.get_flow = () => {
      throw "Flow not found";
    };
    renderEditor("f1", sidePanelRef);
    await waitFor(() => expect(banner()).toHaveTextContent("Failed to load flow: Flow not found"));
    fireEvent.change(nameField(), { target: { value: "Fresh" } });
    expect(saveButton()).toBeEnabled();
  });

  it("sends the name, the nodes and the edges with their stored handle keys", async () => {
    await openFlow();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(banner()).toHaveTextContent("Changes saved successfully"));
    expect(banner()).toHaveClass("bg-green-500");
    const { flowId, flow: sent } = argsOf("update_flow")[0] as { flowId: string; flow: { name: string; nodes: unknown[]; edges: unknown[] } };
    expect(flowId).toBe("f1");
    expect(sent.name).toBe("Renamed");
    expect(sent.nodes).toEqual(
      flow.nodes.map((n) =>
        expect.objectContaining({
          id: n.id,
          type: n.type,
          position: n.position,
          dragHandle: ".drag-handle__custom",
          data: n.type === "displayNode" ? {} : n.data,
        }),
      ),
    );
    expect(sent.edges).toEqual(
      flow.edges.map((e) => ({
        id: e.id,
        source: e.source,
        target: e.target,
        source_handle: e.source_handle,
        target_handle: e.target_handle,
        type: "dataEdge",
      })),
    );
    await waitFor(() => expect(loadFlows).toHaveBeenCalled());
    expect(saveButton()).toBeDisabled();
  });

  it("keeps the changes when the save fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    core.handlers.update_flow = () => Promise.reject("disk full");
    await openFlow();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(banner()).toHaveTextContent("Failed to save changes: disk full"));
    expect(error).toHaveBeenCalledWith("Failed to save changes:", "disk full");
    expect(saveButton()).toBeEnabled();
    expect(loadFlows).not.toHaveBeenCalled();
  });
});

describe("the add-node menu", () => {
  it("opens at a right click and adds the chosen node on the grid", async () => {
    await openFlow();
    const pane = document.querySelector(".react-flow__pane")!;
    fireEvent.contextMenu(pane, { clientX: 47, clientY: 33 });
    const menu = screen.getByTestId("add-node-menu");
    expect(within(menu).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Manual Trigger Node",
      "Mcp Server Tool Use Node",
      "Eval Node",
      "If Node",
      "Display Node",
      "For Node",
      "Collect Node",
    ]);
    vi.spyOn(Date, "now").mockReturnValue(1715000000000);
    fireEvent.click(within(menu).getByText("Eval Node"));
    expect(screen.queryByTestId("add-node-menu")).toBeNull();
    expect(saveButton()).toBeEnabled();

    fireEvent.click(saveButton());
    await waitFor(() => expect(core.data.flows.f1.nodes).toHaveLength(4));
    // The script component fills in its data as soon as it is drawn.
    expect(core.data.flows.f1.nodes[3]).toMatchObject({
      id: "evalNode-1715000000000",
      type: "evalNode",
      data: { expression: "", inputs: [] },
    });
    const { x, y } = core.data.flows.f1.nodes[3].position;
    expect([x % 20, y % 20]).toEqual([0, 0]);
  });

  // A fit asked for while there are no nodes waits for the first one to be
  // measured; it used to zoom onto the first node added to an empty flow.
  it.each([
    ["shown first", [] as string[]],
    ["shown after a flow with nodes", ["f1"]],
  ])("keeps the view of an empty flow %s when a node is added", async (_, before) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    core.data.flows.empty = { name: "Empty", nodes: [], edges: [] };
    const view = renderEditor(before[0] ?? "empty", sidePanelRef);
    if (before.length > 0) {
      await screen.findByDisplayValue(flow.name);
      await act(async () => vi.advanceTimersByTime(200));
      view.reopen("empty");
    }
    await screen.findByDisplayValue("Empty");
    await act(async () => vi.advanceTimersByTime(200));
    const viewport = () => document.querySelector<HTMLElement>(".react-flow__viewport")!.style.transform;
    const shown = viewport();
    fireEvent.contextMenu(document.querySelector(".react-flow__pane")!, { clientX: 40, clientY: 40 });
    fireEvent.click(within(screen.getByTestId("add-node-menu")).getByText("Display Node"));
    await waitFor(() => expect(document.querySelector(".react-flow__node")).not.toBeNull());
    await act(async () => vi.advanceTimersByTime(200));
    expect(viewport()).toBe(shown);
  });

  it("closes at a click on the empty pane", async () => {
    await openFlow();
    const pane = document.querySelector(".react-flow__pane")!;
    fireEvent.contextMenu(pane, { clientX: 10, clientY: 10 });
    expect(screen.getByTestId("add-node-menu")).toBeInTheDocument();
    fireEvent.click(pane);
    expect(screen.queryByTestId("add-node-menu")).toBeNull();
  });
});

describe("connecting", () => {
  // Its default would extend the text selection over the canvas; in the real
  // window the next press on a handle inside it then dragged the text instead.
  it("keeps a press on a handle from selecting text", async () => {
    await openFlow();
    const handle = document.querySelector('.react-flow__node[data-id="eval"] .react-flow__handle[data-handleid="output"]')!;
    expect(fireEvent.mouseDown(handle)).toBe(false);
    expect(fireEvent.mouseDown(screen.getByText("Add Input"))).toBe(true);
  });
});

describe("runs", () => {
  it("show the latest run's values on the edges and display nodes", async () => {
    core.data.runs.r1 = run("r1", "f1", [edgeValue(0, "trigger", "eval", {}), edgeValue(1, "eval", "display", 2)]);
    await openFlow();
    await waitFor(() => expect(screen.getAllByText("data")).toHaveLength(2));
    expect(screen.getByTestId("display-value").querySelector("textarea")).toHaveValue("2");
    expect(screen.getAllByText("data").map((b) => b.getAttribute("title"))).toEqual(["1 values", "1 values"]);
  });

  it("follow the events of the open flow, and every event reloads the side panel", async () => {
    await openFlow();
    await waitFor(() => expect(core.listeners.size).toBe(1));
    act(() => core.emit(run("other", "f2", [edgeValue(0, "trigger", "eval", {})])));
    expect(loadFlows).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("data")).toBeNull();

    act(() => core.emit(run("r2", "f1", [edgeValue(0, "trigger", "eval", {}), edgeValue(1, "eval", "display", 1)])));
    act(() =>
      core.emit(
        run("r2", "f1", [
          edgeValue(0, "trigger", "eval", {}),
          edgeValue(1, "eval", "display", 1),
          edgeValue(2, "eval", "display", 3),
        ]),
      ),
    );
    expect(loadFlows).toHaveBeenCalledTimes(3);
    await waitFor(() => expect(screen.getByTestId("display-value").querySelector("textarea")).toHaveValue("3"));
    const label = screen.getByTestId("edge-label-eval-display");
    const button = within(label).getByText("data");
    expect(button).toHaveAttribute("title", "2 values");
    fireEvent.click(button);
    const popup = within(label).getByTestId("edge-values-popup");
    expect(within(popup).getByText("Edge Values")).toBeInTheDocument();
    expect([...popup.querySelectorAll("textarea")].map((t) => t.value)).toEqual(["1", "3"]);
    fireEvent.click(within(popup).getByText("×"));
    expect(within(label).queryByTestId("edge-values-popup")).toBeNull();
    // Run events are outside the compared form.
    expect(saveButton()).toBeDisabled();
  });

  it("stop being listened to when the view goes, also before the subscription is confirmed", async () => {
    const view = await openFlow();
    await waitFor(() => expect(core.listeners.size).toBe(1));
    view.unmount();
    expect(core.listeners.size).toBe(0);

    let confirm: () => void = () => {};
    listen.mockImplementationOnce(
      (_event: string, handler: (run: Run) => void) =>
        new Promise((resolve) => {
          confirm = () => {
            core.listeners.add(handler);
            resolve(() => core.listeners.delete(handler));
          };
        }),
    );
    const early = renderEditor("f1", sidePanelRef);
    early.unmount();
    await act(async () => confirm());
    expect(core.listeners.size).toBe(0);
  });
});

describe("the trigger node", () => {
  it("starts a run of its node", async () => {
    await openFlow();
    fireEvent.click(triggerButton());
    await waitFor(() => expect(console.log).toHaveBeenCalledWith("Run created successfully:", "run-new"));
    expect(argsOf("create_run_from_node")).toEqual([{ nodeId: "trigger" }]);
  });
});
