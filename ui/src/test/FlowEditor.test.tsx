import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import SaveFailureNotice, { useSaveFailure } from "../SaveFailureNotice";
import type { SidePanelHandle } from "../SidePanel";
import { StatusProvider } from "../StatusContext";
import { canvasCore, listen } from "./canvasCore";
import type { CanvasCore } from "./canvasCore";
import { installCanvasDomStandIns } from "./reactFlowDom";
import { argsOf, deferred } from "./ipcMock";
import { banner, handleIds, nodeElement, renderEditor, renderFlow, saveButton } from "./renderFlow";
import type { EdgeValue, Flow, Run } from "../types";
import styles from "../edges/DataEdge.module.css";
import { recallSession, takeFlowDraft } from "../session";

// As App shows it: App holds the reason, which its close question reads too.
function AppsNotice() {
  return <SaveFailureNotice reason={useSaveFailure()} />;
}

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

  // While saves fail the change stays in memory only; it is written with the
  // next save that works, and the lasting notice, not a banner, says so.
  it("claims no success while saves fail, and does again once they work", async () => {
    render(
      <StatusProvider>
        <AppsNotice />
      </StatusProvider>,
    );
    await openFlow();
    act(() => core.emitEvent("store-save-failed", { error: "No space left on device" }));
    const notice = screen.getByTestId("save-failure-notice");
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(loadFlows).toHaveBeenCalled());
    expect(core.data.flows.f1.name).toBe("Renamed");
    expect(saveButton()).toBeDisabled();
    expect(banner()).toBeNull();
    expect(screen.getByTestId("save-failure-notice")).toBe(notice);

    act(() => core.emitEvent("store-saved", {}));
    expect(screen.queryByTestId("save-failure-notice")).toBeNull();
    fireEvent.change(nameField(), { target: { value: "Renamed again" } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(banner()).toHaveTextContent("Changes saved successfully"));
  });

  // The save's answer must not make the flow opened meanwhile look saved as the
  // other one: it would be compared with the wrong stored state.
  it("that answers after another flow was opened leaves the other flow's state alone", async () => {
    core.data.flows.f2 = { ...structuredClone(flow), name: "Second" };
    const saved = deferred<null>();
    core.handlers.update_flow = () => saved.promise;
    const view = await openFlow();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    fireEvent.click(saveButton());
    view.reopen("f2");
    await screen.findByDisplayValue("Second");
    await act(async () => saved.resolve(null));
    await waitFor(() => expect(banner()).toHaveTextContent("Changes saved successfully"));
    expect(saveButton()).toBeDisabled();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    expect(saveButton()).toBeEnabled();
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

  // (A code editor in a node keeps the editor's own menu: it takes the right
  // click before the canvas sees it.)
  it.each([
    ["a node's title", () => screen.getByText("Evaluate")],
    ["an edge", () => edgeElement("trigger-eval")!],
    [
      "a text field in a node",
      () => {
        fireEvent.click(within(nodeElement("eval")).getByText("Add Input"));
        return within(nodeElement("eval")).getByPlaceholderText("Input name");
      },
    ],
  ])("opens at a right click on %s, in place of the web view's menu", async (_, target) => {
    await openFlow();
    expect(fireEvent.contextMenu(target(), { clientX: 60, clientY: 40 })).toBe(false);
    expect(screen.getByTestId("add-node-menu")).toBeInTheDocument();
  });

  it("does not open over the bar above the canvas, whose name field keeps its own menu", async () => {
    await openFlow();
    expect(fireEvent.contextMenu(nameField(), { clientX: 60, clientY: 10 })).toBe(true);
    expect(screen.queryByTestId("add-node-menu")).toBeNull();
  });

  it("stays inside the window near its right and bottom edges, and adds the node where it was opened", async () => {
    // jsdom lays nothing out: the canvas fills the window right of a 300-pixel
    // side panel, and the menu is 200 by 250 pixels.
    const box = (left: number, top: number, width: number, height: number) =>
      ({ left, top, width, height, x: left, y: top, right: left + width, bottom: top + height }) as DOMRect;
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.dataset.testid === "add-node-menu") return box(0, 0, 200, 250);
      if (this.firstElementChild?.classList.contains("react-flow")) return box(300, 0, 724, 768);
      return box(0, 0, 0, 0);
    });
    // An empty flow keeps the view as it is: canvas units are window pixels.
    core.data.flows.empty = { name: "Empty", nodes: [], edges: [] };
    await renderFlow("empty", core.data.flows.empty, sidePanelRef);
    const pane = document.querySelector(".react-flow__pane")!;
    fireEvent.contextMenu(pane, { clientX: 310, clientY: 20 });
    expect(screen.getByTestId("add-node-menu")).toHaveStyle({ left: "10px", top: "20px" });

    fireEvent.contextMenu(pane, { clientX: 1000, clientY: 700 });
    expect(screen.getByTestId("add-node-menu")).toHaveStyle({ left: "524px", top: "518px" });
    fireEvent.click(within(screen.getByTestId("add-node-menu")).getByText("Display Node"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(core.data.flows.empty.nodes).toHaveLength(1));
    expect(core.data.flows.empty.nodes[0].position).toEqual({ x: 1000, y: 700 });
  });

  it.each([
    ["a click on the empty pane", () => fireEvent.click(document.querySelector(".react-flow__pane")!)],
    ["Escape, wherever the focus is", () => fireEvent.keyDown(nameField(), { key: "Escape" })],
  ])("closes at %s, adding nothing", async (_, close) => {
    await openFlow();
    const pane = document.querySelector(".react-flow__pane")!;
    fireEvent.contextMenu(pane, { clientX: 10, clientY: 10 });
    expect(screen.getByTestId("add-node-menu")).toBeInTheDocument();
    fireEvent.keyDown(nameField(), { key: "a" });
    expect(screen.getByTestId("add-node-menu")).toBeInTheDocument();
    close();
    expect(screen.queryByTestId("add-node-menu")).toBeNull();
    expect(saveButton()).toBeDisabled();
  });
});

describe("the node components", () => {
  // The handles are the ends that stored edges name: a changed id would cut
  // every stored edge off its node.
  it.each([
    ["manualTriggerNode", [["output", "source", "right"]]],
    ["outputNode", [["input", "target", "left"]]],
    ["entryNode", [["output", "source", "right"]]],
    ["displayNode", [["input", "target", "left"]]],
    ["forNode", [["input", "target", "left"], ["output", "source", "right"]]],
    ["collectNode", [["input", "target", "left"], ["output", "source", "right"]]],
  ])("%s has its handles on its borders", async (type, handles) => {
    const shown: Flow = { name: "Handles", nodes: [{ id: "n", type, position: { x: 0, y: 0 }, data: {} }], edges: [] };
    core.data.flows.h = shown;
    await renderFlow("h", shown, sidePanelRef);
    expect(handleIds(nodeElement("n"))).toEqual(handles.map(([id]) => id));
    const drawn = [...nodeElement("n").querySelectorAll(".react-flow__handle")];
    expect(drawn.map((h) => [h.classList.contains("source") ? "source" : "target", h.getAttribute("data-handlepos")])).toEqual(
      handles.map(([, kind, side]) => [kind, side]),
    );
  });

  it("draws a selected node with a blue ring and a selected edge in blue", async () => {
    await openFlow();
    const frame = (id: string) => within(nodeElement(id)).getByTestId("node-frame");
    const stroke = (id: string) => edgeElement(id)!.querySelector<SVGPathElement>(".react-flow__edge-path")!.style.stroke;
    expect(frame("eval")).not.toHaveClass("ring-2");
    const plain = stroke("trigger-eval");
    expect(plain).toBe("#666");

    fireEvent.click(screen.getByText("Evaluate"));
    await waitFor(() => expect(frame("eval")).toHaveClass("ring-2", "ring-blue-500"));
    expect(frame("trigger")).not.toHaveClass("ring-2");

    fireEvent.click(edgeElement("trigger-eval")!);
    await waitFor(() => expect(stroke("trigger-eval")).not.toBe(plain));
    expect(stroke("trigger-eval")).toBe("#3b82f6");
    expect(stroke("eval-display")).toBe(plain);
    expect(frame("eval")).not.toHaveClass("ring-2");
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

  it("draw a dashed moving path over each edge that carried values, and nothing more over the others", async () => {
    core.data.runs.r1 = run("r1", "f1", [edgeValue(0, "trigger", "eval", {})]);
    await openFlow();
    await waitFor(() => expect(screen.getAllByText("data")).toHaveLength(1));
    const dashedPaths = (id: string) => [...edgeElement(id)!.querySelectorAll(`path.${styles.flowingEdge}`)];
    const base = edgeElement("trigger-eval")!.querySelector(".react-flow__edge-path")!;
    const [dashed, ...more] = dashedPaths("trigger-eval") as SVGPathElement[];
    expect(more).toHaveLength(0);
    expect(dashed.getAttribute("d")).toBe(base.getAttribute("d"));
    expect(dashed.getAttribute("fill")).toBe("none");
    expect(dashed.style.stroke).toBe("#bbb");
    expect(dashed.style.strokeWidth).toBe("4");
    expect(dashed.style.strokeDasharray).toBe("12, 12");
    expect(dashedPaths("eval-display")).toHaveLength(0);
  });

  const failureNotice = () => screen.queryByTestId("run-failure");

  it("that failed show why on the canvas, for the open flow only, with the values they stored", async () => {
    await openFlow();
    await waitFor(() => expect(core.subscriptions.get("run-failed")!.size).toBe(1));
    act(() => core.emitEvent("run-failed", { run_id: "r8", flow_id: "f2", error: "Server x not found" }));
    expect(failureNotice()).toBeNull();

    // It announced no value: the stored run is fetched for its values.
    core.data.runs.r9 = { ...run("r9", "f1", [edgeValue(0, "trigger", "eval", {})]), error: "Server  not found" };
    act(() => core.emitEvent("run-failed", { run_id: "r9", flow_id: "f1", error: "Server  not found" }));
    expect(failureNotice()!.textContent).toBe("Run failed: Server  not found");
    await waitFor(() => expect(screen.getAllByText("data")).toHaveLength(1));
    expect(loadFlows).toHaveBeenCalled();
    // Not a banner that goes after a while; nothing else of the canvas changes.
    expect(banner()).toBeNull();
    expect(saveButton()).toBeDisabled();
  });

  it("keep a failure until the flow's next run starts, by a trigger or by the next run's first value", async () => {
    core.data.runs.r1 = { ...run("r1", "f1", [edgeValue(0, "trigger", "eval", {})]), error: "Unknown node type: x" };
    await openFlow();
    // The latest run failed before this page opened the flow.
    await waitFor(() => expect(failureNotice()).toHaveTextContent(/^Run failed: Unknown node type: x$/));
    expect(failureNotice()).toHaveAttribute("data-run-id", "r1");
    expect(screen.getAllByText("data")).toHaveLength(1);

    // A value of the failed run itself, or of another flow, changes nothing.
    act(() => core.emit(run("r1", "f1", [edgeValue(0, "trigger", "eval", {})])));
    act(() => core.emit(run("other", "f2", [edgeValue(0, "trigger", "eval", {})])));
    expect(failureNotice()).not.toBeNull();

    fireEvent.click(triggerButton());
    await waitFor(() => expect(failureNotice()).toBeNull());
    expect(argsOf("create_run_from_node")).toEqual([{ nodeId: "trigger" }]);

    act(() => core.emitEvent("run-failed", { run_id: "run-new", flow_id: "f1", error: "Target node not found" }));
    expect(failureNotice()).toHaveTextContent("Target node not found");
    expect(failureNotice()).toHaveAttribute("data-run-id", "run-new");
    act(() => core.emit(run("run-later", "f1", [edgeValue(0, "trigger", "eval", {})])));
    expect(failureNotice()).toBeNull();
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
    const subscribed = () => [...core.subscriptions.values()].map((set) => set.size);
    await waitFor(() => expect(subscribed()).toEqual([1, 1]));
    view.unmount();
    expect(subscribed()).toEqual([0, 0]);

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
    expect(subscribed()).toEqual([0, 0]);
  });
});

describe("being replaced", () => {
  it("asks before unsaved changes are discarded, naming the flow, and only then", async () => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const view = await openFlow();
    expect(view.guard.current!()).toBe(true);
    expect(confirm).not.toHaveBeenCalled();

    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    expect(view.guard.current!()).toBe(false);
    expect(confirm).toHaveBeenCalledWith("Discard unsaved changes to Renamed?");
    // Cancel keeps everything as it was.
    expect(nameField()).toHaveValue("Renamed");
    expect(saveButton()).toBeEnabled();
    confirm.mockReturnValue(true);
    expect(view.guard.current!()).toBe(true);

    view.unmount();
    expect(view.guard.current).toBeNull();
  });
});

describe("a page reloaded after its web process ended", () => {
  afterEach(() => sessionStorage.clear());

  it("keeps the unsaved canvas while it differs from the stored flow, without the run's values", async () => {
    core.data.runs.r1 = run("r1", "f1", [edgeValue(0, "eval", "display", 2)]);
    const view = await openFlow();
    await waitFor(() => expect(screen.getByTestId("display-value")).toBeInTheDocument());
    expect(sessionStorage.getItem("fenmarlo.flowDraft")).toBeNull();

    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    const draft = JSON.parse(sessionStorage.getItem("fenmarlo.flowDraft")!);
    expect(draft.flowId).toBe("f1");
    expect(draft.name).toBe("Renamed");
    expect(draft.nodes.map((n: { id: string }) => n.id)).toEqual(["trigger", "eval", "display"]);
    expect(JSON.stringify(draft)).not.toContain("latestValue");
    expect(JSON.stringify(draft)).not.toContain("edgeValues");

    fireEvent.change(nameField(), { target: { value: "My flow" } });
    expect(sessionStorage.getItem("fenmarlo.flowDraft")).toBeNull();
    fireEvent.change(nameField(), { target: { value: "Renamed" } });
    view.unmount();
    expect(sessionStorage.getItem("fenmarlo.flowDraft")).toBeNull();
  });

  it("brings the recalled canvas of its flow back as unsaved changes, once", async () => {
    const draftNodes = [...flow.nodes.slice(0, 2), { id: "extra", type: "outputNode", position: { x: 0, y: 300 }, data: {} }];
    sessionStorage.setItem(
      "fenmarlo.flowDraft",
      JSON.stringify({ flowId: "f1", name: "Edited", nodes: draftNodes, edges: [] }),
    );
    recallSession();
    const view = renderEditor("f1", sidePanelRef);
    await screen.findByDisplayValue("Edited");
    await waitFor(() => expect(nodeElement("extra")).not.toBeNull());
    expect(nodeElement("display")).toBeNull();
    expect(saveButton()).toBeEnabled();
    expect(triggerButton()).toBeDisabled();
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveButton()).toBeDisabled());
    expect(core.data.flows.f1.name).toBe("Edited");
    expect(core.data.flows.f1.nodes.map((n) => n.id)).toEqual(["trigger", "eval", "extra"]);
    view.unmount();
  });

  it("takes the recalled canvas once: the flow opened again is the stored one", async () => {
    sessionStorage.setItem("fenmarlo.flowDraft", JSON.stringify({ flowId: "f1", name: "Edited", nodes: [], edges: [] }));
    recallSession();
    core.data.flows.f2 = { ...structuredClone(flow), name: "Second" };
    const view = renderEditor("f1", sidePanelRef);
    await screen.findByDisplayValue("Edited");
    view.reopen("f2");
    await screen.findByDisplayValue("Second");
    view.reopen("f1");
    await screen.findByDisplayValue("My flow");
    await waitFor(() => expect(nodeElement("display")).not.toBeNull());
    expect(saveButton()).toBeDisabled();
  });

  it("leaves a recalled canvas of another flow alone", async () => {
    sessionStorage.setItem("fenmarlo.flowDraft", JSON.stringify({ flowId: "f9", name: "Other", nodes: [], edges: [] }));
    recallSession();
    await openFlow();
    expect(saveButton()).toBeDisabled();
    expect(takeFlowDraft("f9")?.name).toBe("Other");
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
