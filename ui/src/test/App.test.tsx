import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../App";
import { askToDiscard, useLeaveGuard } from "../leaveGuard";
import type { SidePanelRef } from "../SidePanel";
import { StatusProvider } from "../StatusContext";
import { PAGE_RELOADED_MARK } from "../pageReload";
import { rememberOpenItem } from "../session";
import type { OpenItemKind } from "../session";
import type { Flow, Run } from "../types";
import { app_event_listen, onCloseRequest } from "../ipc";
import { answer, argsOf, deferred, fakeCore, invoke, store } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn(), onCloseRequest: vi.fn() }));

// Each view stand-in counts its mounts, to tell a kept view from a fresh one,
// and keeps the props it was last given.
const mounts = vi.hoisted(() => ({ flow: 0, server: 0, run: 0 }));
const lastProps = vi.hoisted(() => ({}) as Record<string, Record<string, any>>);
// The flow view's answer when App asks whether it may be replaced: `answer`,
// or while it holds unsaved changes to `unsaved`, the user's answer.
const flowGuard = vi.hoisted(() => ({ answer: true, asked: 0, unsaved: null as string | null }));
const askFlowGuard = () => {
  flowGuard.asked++;
  return flowGuard.unsaved === null ? flowGuard.answer : askToDiscard(flowGuard.unsaved);
};
vi.mock("../FlowEditor", () => ({ default: viewStandIn("flow", "flowId") }));
vi.mock("../ServerEditor", () => ({ default: viewStandIn("server", "serverId") }));
vi.mock("../RunDetails", () => ({ default: viewStandIn("run", "runId") }));

function viewStandIn(kind: "flow" | "server" | "run", idProp: string) {
  return function View(props: Record<string, unknown> & { sidePanelRef: SidePanelRef }) {
    useEffect(() => void mounts[kind]++, []);
    lastProps[kind] = props;
    useLeaveGuard(kind === "flow" ? askFlowGuard : allowLeaving);
    return (
      <div data-testid={`${kind}-view`}>
        {String(props[idProp])}
        <button onClick={() => props.sidePanelRef.current?.loadFlows()}>reload</button>
      </div>
    );
  };
}

const allowLeaving = () => true;

const flow = (name: string): Flow => ({ name, nodes: [], edges: [] });
const run = (id: string, flow_id: string, created_at: string): Run => ({ id, flow_id, created_at, edge_values: [] });

function renderApp() {
  return render(
    <StatusProvider>
      <App />
    </StatusProvider>,
  );
}

const mainArea = () => screen.getByTestId("main-area");

let errors: ReturnType<typeof vi.spyOn>;
const listen = vi.mocked(app_event_listen);
type SaveFailureHandler = (payload: { error: string }) => void;
let saveFailureHandlers: SaveFailureHandler[] = [];
let savedHandlers: (() => void)[] = [];
const failSaves = (error: string) => act(() => saveFailureHandlers.forEach((handler) => handler({ error })));
const saveWorks = () => act(() => savedHandlers.forEach((handler) => handler()));
const closeRequests = vi.mocked(onCloseRequest);
let closeGuard: (() => boolean) | undefined;

beforeEach(() => {
  invoke.mockReset();
  saveFailureHandlers = [];
  savedHandlers = [];
  listen.mockReset();
  listen.mockImplementation((async (event: string, handler: SaveFailureHandler) => {
    if (event === "store-save-failed") saveFailureHandlers.push(handler);
    if (event === "store-saved") savedHandlers.push(handler as () => void);
    return () => {};
  }) as unknown as typeof app_event_listen);
  closeGuard = undefined;
  closeRequests.mockReset();
  closeRequests.mockImplementation((guard) => {
    closeGuard = guard;
    return () => {
      if (closeGuard === guard) closeGuard = undefined;
    };
  });
  mounts.flow = mounts.server = mounts.run = 0;
  flowGuard.answer = true;
  flowGuard.asked = 0;
  flowGuard.unsaved = null;
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("start-up", () => {
  it("opens the first flow of the reply, which need not be the first row by name", async () => {
    answer(fakeCore({ flows: { "id-z": flow("Zulu"), "id-a": flow("Alpha") } }).handlers);
    renderApp();
    await waitFor(() => expect(screen.getByTestId("flow-view")).toHaveTextContent("id-z"));
    expect(screen.getByTestId("flow-row-id-z")).toHaveClass("bg-blue-100");
    expect(screen.getByTestId("flow-list").firstElementChild).toBe(screen.getByTestId("flow-row-id-a"));
    expect(argsOf("get_flow_store")).toHaveLength(2);
  });

  it("with an empty store shows the headings and an empty main area", async () => {
    answer(fakeCore({}).handlers);
    renderApp();
    await waitFor(() => expect(argsOf("get_flow_store")).toHaveLength(2));
    await act(async () => {});
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Flows", "Servers", "Runs"]);
    expect(mainArea()).toBeEmptyDOMElement();
  });

  it("a failure is logged and nothing is selected", async () => {
    answer({
      get_flow_store: () => {
        throw "Store not found";
      },
    });
    renderApp();
    await waitFor(() => expect(errors).toHaveBeenCalledWith("Failed to load flow store:", "Store not found"));
    expect(errors).toHaveBeenCalledWith("Failed to load flows:", "Store not found");
    expect(mainArea()).toBeEmptyDOMElement();
  });

  it("does not override a choice made before its answer arrived", async () => {
    const { handlers } = fakeCore({ flows: { f1: flow("One"), f2: flow("Two") } });
    const first = deferred<unknown>();
    let calls = 0;
    // The side panel's effect runs before its parent's, so App's call is the second.
    answer({ ...handlers, get_flow_store: (a) => (++calls === 2 ? first.promise : handlers.get_flow_store!(a)) });
    renderApp();
    await waitFor(() => screen.getByTestId("flow-row-f2"));
    fireEvent.click(screen.getByText("Two"));
    await act(async () => first.resolve(store({ flows: { f1: flow("One"), f2: flow("Two") } })));
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f2");
  });
});

it("a failed save of the store shows its lasting notice over any view", async () => {
  answer(
    fakeCore({ flows: { f1: flow("One") }, servers: { s1: { name: "S", command: "", args: [], env: {}, tools: null } } })
      .handlers,
  );
  renderApp();
  await waitFor(() => screen.getByTestId("flow-view"));
  expect(saveFailureHandlers).not.toHaveLength(0);
  failSaves("Out of memory");
  expect(screen.getByTestId("save-failure-notice")).toHaveTextContent(/^Changes could not be saved: Out of memory$/);
  expect(screen.getByTestId("save-failure-notice")).toHaveClass("bg-red-500");
  fireEvent.click(screen.getByTestId("server-row-s1"));
  expect(screen.getByTestId("save-failure-notice")).toBeInTheDocument();
});

describe("closing the window", () => {
  const unsavedStore = "Discard unsaved changes to the store?";
  const unsavedFlow = "Discard unsaved changes to One?";
  it.each([
    { name: "nothing unsaved asks nothing", unsaved: null, failure: false, answer: false, closes: true, asked: [] },
    { name: "unsaved changes, OK", unsaved: "One", failure: false, answer: true, closes: true, asked: [unsavedFlow] },
    { name: "unsaved changes, Cancel", unsaved: "One", failure: false, answer: false, closes: false, asked: [unsavedFlow] },
    { name: "saves failing, OK", unsaved: null, failure: true, answer: true, closes: true, asked: [unsavedStore] },
    { name: "saves failing, Cancel", unsaved: null, failure: true, answer: false, closes: false, asked: [unsavedStore] },
    // One question: OK throws away both.
    { name: "both, OK", unsaved: "One", failure: true, answer: true, closes: true, asked: [unsavedFlow] },
    { name: "both, Cancel", unsaved: "One", failure: true, answer: false, closes: false, asked: [unsavedFlow] },
  ])("$name", async ({ unsaved, failure, answer: userAnswer, closes, asked }) => {
    answer(fakeCore({ flows: { f1: flow("One") } }).handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    flowGuard.unsaved = unsaved;
    if (failure) failSaves("Disk full");
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(userAnswer);
    expect(closeGuard).toBeDefined();
    expect(closeGuard!()).toBe(closes);
    expect(confirm.mock.calls.map(([message]) => message)).toEqual(asked);
    // Cancel keeps the view as it was.
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f1");
  });

  it("asks about the store while saves fail also with no view shown, and only until a save works", async () => {
    answer(fakeCore({}).handlers);
    const view = renderApp();
    await waitFor(() => expect(closeGuard).toBeDefined());
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    expect(closeGuard!()).toBe(true);
    failSaves("Disk full");
    expect(closeGuard!()).toBe(false);
    expect(confirm).toHaveBeenCalledWith(unsavedStore);
    saveWorks();
    confirm.mockClear();
    expect(closeGuard!()).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
    view.unmount();
    expect(closeGuard).toBeUndefined();
  });
});

describe("selection", () => {
  const core = () =>
    fakeCore({
      flows: { f1: flow("One"), f2: flow("Two") },
      servers: { s1: { name: "Server", command: "", args: [], env: {}, tools: null } },
      runs: { r1: run("r1", "f1", "2024-01-01T00:00:00+00:00"), r2: run("r2", "f1", "2024-01-02T00:00:00+00:00") },
    });

  it("shows the one view of the selection, keeps it within a kind and starts fresh across kinds", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => expect(screen.getByTestId("flow-view")).toHaveTextContent("f1"));
    fireEvent.click(screen.getByText("Two"));
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f2");
    expect(mounts.flow).toBe(1);

    fireEvent.click(screen.getByText("Server"));
    expect(screen.queryByTestId("flow-view")).toBeNull();
    expect(screen.getByTestId("server-view")).toHaveTextContent("s1");
    expect(screen.getByTestId("flow-row-f2")).not.toHaveClass("bg-blue-100");
    expect(screen.getByTestId("server-row-s1")).toHaveClass("bg-blue-100");

    fireEvent.click(screen.getByTestId("run-row-r1"));
    fireEvent.click(screen.getByTestId("run-row-r2"));
    expect(screen.queryByTestId("server-view")).toBeNull();
    expect(screen.getByTestId("run-view")).toHaveTextContent("r2");
    expect(mounts.run).toBe(1);

    fireEvent.click(screen.getByText("One"));
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f1");
    expect(mounts.flow).toBe(2);
    expect(mainArea().children).toHaveLength(1);
  });

  it("creating a server selects it and shows the server view", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    fireEvent.change(screen.getByPlaceholderText("New server name"), { target: { value: " Tools " } });
    fireEvent.click(screen.getByTestId("create-server"));
    await waitFor(() => expect(screen.getByTestId("server-view")).toHaveTextContent("new-1"));
    expect(screen.queryByTestId("flow-view")).toBeNull();
    expect(screen.getByTestId("server-row-new-1").textContent).toBe(" Tools ");
  });

  it("deleting the open flow empties the main area and keeps its runs", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    fireEvent.click(screen.getByTestId("delete-flow-f2"));
    await waitFor(() => expect(screen.queryByTestId("flow-row-f2")).toBeNull());
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f1");

    fireEvent.click(screen.getByTestId("delete-flow-f1"));
    await waitFor(() => expect(mainArea()).toBeEmptyDOMElement());
    expect(screen.queryByTestId("flow-row-f1")).toBeNull();
    expect(screen.getByTestId("run-row-r1")).toBeInTheDocument();
    expect(screen.getByTestId("run-row-r2")).toBeInTheDocument();
  });

  it("a run deleted from its own view empties the main area, as a deleted open flow does", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    fireEvent.click(screen.getByTestId("run-row-r1"));
    expect(screen.getByTestId("run-view")).toHaveTextContent("r1");
    act(() => lastProps.run.onRunDeleted("r1"));
    expect(mainArea()).toBeEmptyDOMElement();
    expect(screen.getByTestId("run-row-r1")).not.toHaveClass("bg-blue-100");
  });

  it("a run delete that ends after another item was chosen leaves that choice", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    fireEvent.click(screen.getByTestId("run-row-r1"));
    const { onRunDeleted } = lastProps.run;
    fireEvent.click(screen.getByTestId("run-row-r2"));
    act(() => onRunDeleted("r1"));
    expect(screen.getByTestId("run-view")).toHaveTextContent("r2");
    fireEvent.click(screen.getByText("Two"));
    act(() => onRunDeleted("r2"));
    expect(screen.getByTestId("flow-view")).toHaveTextContent("f2");
  });

  it("keeps the open flow when its view refuses to be replaced, and asks only for a real change", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => expect(screen.getByTestId("flow-view")).toHaveTextContent("f1"));
    flowGuard.answer = false;
    fireEvent.click(screen.getByText("One"));
    expect(flowGuard.asked).toBe(0);

    for (const target of [() => screen.getByText("Two"), () => screen.getByText("Server"), () => screen.getByTestId("run-row-r1")]) {
      fireEvent.click(target());
      expect(screen.getByTestId("flow-view")).toHaveTextContent("f1");
      expect(screen.getByTestId("flow-row-f1")).toHaveClass("bg-blue-100");
    }
    expect(flowGuard.asked).toBe(3);
    expect(mounts.flow).toBe(1);

    flowGuard.answer = true;
    fireEvent.click(screen.getByText("Server"));
    expect(screen.getByTestId("server-view")).toHaveTextContent("s1");
    expect(flowGuard.asked).toBe(4);
  });

  it("does not ask when the open flow is deleted: it is gone whatever the answer", async () => {
    answer(core().handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    flowGuard.answer = false;
    fireEvent.click(screen.getByTestId("delete-flow-f1"));
    await waitFor(() => expect(mainArea()).toBeEmptyDOMElement());
    expect(flowGuard.asked).toBe(0);
  });

  it("hands the views a working side-panel handle", async () => {
    const { data, handlers } = core();
    answer(handlers);
    renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    data.flows.f1.name = "Renamed";
    fireEvent.click(screen.getByText("reload"));
    await waitFor(() => expect(screen.getByTestId("flow-row-f1")).toHaveTextContent("Renamed"));
  });
});

describe("a page the shell reloaded after its web process ended", () => {
  afterEach(() => history.replaceState(null, "", "/"));

  it("says so once and takes the mark out of the address", async () => {
    answer(fakeCore({}).handlers);
    history.replaceState(null, "", `/index.html${PAGE_RELOADED_MARK}`);
    const first = renderApp();
    expect(screen.getByTestId("status-toast")).toHaveTextContent("The page stopped unexpectedly and was reloaded");
    expect(screen.getByTestId("status-toast")).toHaveClass("bg-red-500");
    expect(window.location.search).toBe("");
    expect(window.location.pathname).toBe("/index.html");
    first.unmount();

    renderApp();
    await waitFor(() => expect(argsOf("get_flow_store")).toHaveLength(4));
    expect(screen.queryByTestId("status-toast")).toBeNull();
  });

  const core = () =>
    fakeCore({
      flows: { f1: flow("One"), f2: flow("Two") },
      servers: { s1: { name: "S", command: "", args: [], env: {}, tools: null } },
      runs: { r1: run("r1", "f1", "2024-05-01T10:00:00+00:00") },
    });

  it.each([
    ["flow", "f2", "flow-view"],
    ["server", "s1", "server-view"],
    ["run", "r1", "run-view"],
  ])("reopens the %s that was open instead of the first flow", async (kind, id, view) => {
    answer(core().handlers);
    rememberOpenItem({ kind: kind as OpenItemKind, id });
    history.replaceState(null, "", `/index.html${PAGE_RELOADED_MARK}`);
    renderApp();
    await waitFor(() => expect(argsOf("get_flow_store")).toHaveLength(2));
    expect(screen.getByTestId(view)).toHaveTextContent(id);
    expect(screen.getByTestId("main-area").children).toHaveLength(1);
  });

  it("remembers the open item as the selection changes, and any other load forgets it", async () => {
    answer(core().handlers);
    const first = renderApp();
    await waitFor(() => screen.getByTestId("flow-view"));
    fireEvent.click(screen.getByTestId("run-row-r1"));
    expect(JSON.parse(sessionStorage.getItem("fenmarlo.openItem")!)).toEqual({ kind: "run", id: "r1" });
    first.unmount();

    // Not reloaded by the shell: the first flow, as always.
    renderApp();
    await waitFor(() => expect(screen.getByTestId("flow-view")).toHaveTextContent("f1"));
    expect(JSON.parse(sessionStorage.getItem("fenmarlo.openItem")!)).toEqual({ kind: "flow", id: "f1" });
  });
});
