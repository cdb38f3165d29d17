import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import SidePanel from "../SidePanel";
import type { SidePanelHandle, SidePanelProps } from "../SidePanel";
import { StatusProvider } from "../StatusContext";
import StatusToast from "../StatusToast";
import type { Flow, Run, Server } from "../types";
import { answer, argsOf, deferred, invoke, store } from "./ipcMock";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));

const flow = (name: string): Flow => ({ name, nodes: [], edges: [] });
const server = (name: string): Server => ({ name, command: "", args: [], env: {}, tools: null });
const run = (id: string, created_at: string): Run => ({ id, flow_id: "f", created_at, edge_values: [] });

function renderPanel(overrides: Partial<SidePanelProps> = {}) {
  const props: SidePanelProps = {
    onFlowSelect: vi.fn(),
    currentFlowId: null,
    onServerSelect: vi.fn(),
    currentServerId: null,
    onRunSelect: vi.fn(),
    currentRunId: null,
    ...overrides,
  };
  const ref = createRef<SidePanelHandle>();
  const ui = (current: SidePanelProps) => (
    <StatusProvider>
      <StatusToast />
      <SidePanel ref={ref} {...current} />
    </StatusProvider>
  );
  const view = render(ui(props));
  return { props, ref, ...view, rerender: (current: SidePanelProps) => view.rerender(ui(current)) };
}

function rowLabels(kind: string): string[] {
  return within(screen.getByTestId(`${kind}-list`))
    .queryAllByTestId(new RegExp(`^${kind}-row-`))
    .map((row) => row.textContent ?? "");
}

function rowIds(kind: string): string[] {
  return within(screen.getByTestId(`${kind}-list`))
    .queryAllByTestId(new RegExp(`^${kind}-row-`))
    .map((row) => row.dataset.testid!.slice(`${kind}-row-`.length));
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  invoke.mockReset();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("lists", () => {
  it("an empty store shows the three headings and empty lists", async () => {
    answer({ get_flow_store: () => store({}) });
    renderPanel();
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("get_flow_store"));
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["Flows", "Servers", "Runs"]);
    for (const kind of ["flow", "server", "run"]) expect(rowLabels(kind)).toEqual([]);
  });

  it("sorts flows and servers by locale order of names, equal names in reply order", async () => {
    const byName = {
      "id-z": { name: "zeta" },
      "id-e": { name: "éclair" },
      "id-s2": { name: "Same" },
      "id-b": { name: "banana" },
      "id-s1": { name: "Same" },
      "id-a": { name: "Apple" },
    };
    const flows = Object.fromEntries(Object.entries(byName).map(([id, { name }]) => [id, flow(name)]));
    const servers = Object.fromEntries(Object.entries(byName).map(([id, { name }]) => [id, server(name)]));
    answer({ get_flow_store: () => store({ flows, servers }) });
    renderPanel();
    const expected = ["id-a", "id-b", "id-e", "id-s2", "id-s1", "id-z"];
    await waitFor(() => expect(rowIds("flow")).toEqual(expected));
    expect(rowIds("server")).toEqual(expected);
    expect(rowLabels("flow")).toEqual(["Apple", "banana", "éclair", "Same", "Same", "zeta"]);
  });

  it("lists runs of all flows newest first by instant, equal instants in reply order", async () => {
    const runs = {
      old: run("old", "2024-01-05T08:00:00+00:00"),
      // Same millisecond; as text the second would sort later.
      tie1: run("tie1", "2024-03-01T10:00:00+00:00"),
      tie2: run("tie2", "2024-03-01T10:00:00.000400+00:00"),
      newest: { ...run("newest", "2024-03-01T10:00:00.001+00:00"), flow_id: "other" },
    };
    answer({ get_flow_store: () => store({ runs }) });
    renderPanel();
    await waitFor(() => expect(rowIds("run")).toEqual(["newest", "tie1", "tie2", "old"]));
    expect(rowLabels("run")[3]).toBe("Run " + new Date("2024-01-05T08:00:00Z").toLocaleString());
  });

  it("marks the rows of failed runs, and only those", async () => {
    const runs = {
      good: run("good", "2024-01-05T08:00:00+00:00"),
      bad: { ...run("bad", "2024-01-04T08:00:00+00:00"), error: "Target node not found" },
    };
    answer({ get_flow_store: () => store({ runs }) });
    renderPanel();
    await waitFor(() => expect(rowIds("run")).toEqual(["good", "bad"]));
    const bad = screen.getByTestId("run-row-bad");
    const good = screen.getByTestId("run-row-good");
    expect(bad).toHaveAttribute("data-failed", "true");
    expect(bad).toHaveAttribute("title", "This run failed");
    expect(bad.querySelector("span")).toHaveTextContent(/^Run .*Failed$/);
    expect(bad.querySelector("span")).toHaveClass("text-red-600");
    // The time and the badge never part: a narrow row breaks the label after the date.
    const when = new Date("2024-01-04T08:00:00Z").toLocaleString();
    const unbroken = bad.querySelector(".whitespace-nowrap")!;
    expect(unbroken.textContent).toBe(when.slice(when.lastIndexOf(", ") + 2) + "Failed");
    expect(unbroken.lastElementChild).toHaveTextContent(/^Failed$/);
    expect(good).not.toHaveAttribute("data-failed");
    expect(good.querySelector("span")!.textContent).toBe("Run " + new Date("2024-01-05T08:00:00Z").toLocaleString());
  });

  it("highlights the current row of each kind and selects a row on click", async () => {
    answer({
      get_flow_store: () =>
        store({ flows: { f1: flow("One"), f2: flow("Two") }, servers: { s1: server("S") }, runs: { r1: run("r1", "2024-01-01T00:00:00+00:00") } }),
    });
    const { props } = renderPanel({ currentFlowId: "f2", currentServerId: null, currentRunId: "r1" });
    await waitFor(() => expect(rowIds("flow")).toHaveLength(2));
    expect(screen.getByTestId("flow-row-f2")).toHaveClass("bg-blue-100");
    expect(screen.getByTestId("flow-row-f1")).not.toHaveClass("bg-blue-100");
    expect(screen.getByTestId("flow-row-f1")).toHaveClass("hover:bg-gray-200");
    expect(screen.getByTestId("server-row-s1")).not.toHaveClass("bg-blue-100");
    expect(screen.getByTestId("run-row-r1")).toHaveClass("bg-blue-100");

    fireEvent.click(screen.getByText("One"));
    fireEvent.click(screen.getByText("S"));
    fireEvent.click(screen.getByTestId("run-row-r1"));
    expect(props.onFlowSelect).toHaveBeenCalledWith("f1");
    expect(props.onServerSelect).toHaveBeenCalledWith("s1");
    expect(props.onRunSelect).toHaveBeenCalledWith("r1");
  });
});

describe("loadFlows", () => {
  it("replaces the lists, missing members counting as empty", async () => {
    let reply: unknown = store({ flows: { f1: flow("One") }, servers: { s1: server("S") } });
    answer({ get_flow_store: () => reply });
    const { ref } = renderPanel();
    await waitFor(() => expect(rowLabels("flow")).toEqual(["One"]));
    reply = { app_version: "0.0.5", flows: { f2: flow("Two") } };
    await act(() => ref.current!.loadFlows());
    expect(rowLabels("flow")).toEqual(["Two"]);
    expect(rowLabels("server")).toEqual([]);
  });

  it("never rejects: a failure is logged and the lists stay", async () => {
    let fail = false;
    answer({
      get_flow_store: () => {
        if (fail) throw "Store not found";
        return store({ flows: { f1: flow("One") } });
      },
    });
    const { ref } = renderPanel();
    await waitFor(() => expect(rowLabels("flow")).toEqual(["One"]));
    fail = true;
    await act(async () => {
      await expect(ref.current!.loadFlows()).resolves.toBeUndefined();
    });
    expect(errors).toHaveBeenCalledWith("Failed to load flows:", "Store not found");
    expect(rowLabels("flow")).toEqual(["One"]);
  });
});

const kinds = [
  { kind: "flow", create: "create_flow", placeholder: "New flow name", select: "onFlowSelect", failure: "Failed to create flow:" },
  { kind: "server", create: "create_server", placeholder: "New server name", select: "onServerSelect", failure: "Failed to create server:" },
] as const;

describe.each(kinds)("create a $kind", ({ kind, create, placeholder, select, failure }) => {
  it("sends the name as typed, reloads, empties the input, then selects the new id", async () => {
    const flows: Record<string, Flow> = {};
    const servers: Record<string, Server> = {};
    const order: string[] = [];
    answer({
      get_flow_store: () => {
        order.push("load");
        return store({ flows: { ...flows }, servers: { ...servers } });
      },
      [create]: ({ name }: { name: string }) => {
        order.push("create");
        if (kind === "flow") flows["new-id"] = flow(name);
        else servers["new-id"] = server(name);
        return "new-id";
      },
    });
    const { props } = renderPanel();
    await waitFor(() => expect(order).toEqual(["load"]));
    const input = screen.getByPlaceholderText(placeholder) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "  My item  " } });
    vi.mocked(props[select]).mockImplementation(() => void order.push("select"));
    fireEvent.click(within(input.parentElement!).getByText("Create"));
    await waitFor(() => expect(props[select]).toHaveBeenCalledWith("new-id"));
    expect(argsOf(create)).toEqual([{ name: "  My item  " }]);
    expect(order).toEqual(["load", "create", "load", "select"]);
    expect(rowLabels(kind)).toEqual(["  My item  "]);
    expect(input.value).toBe("");
  });

  it("creates nothing for a name of white space only, nor on Enter", async () => {
    answer({ get_flow_store: () => store({}), [create]: () => "new-id" });
    renderPanel();
    const input = screen.getByPlaceholderText(placeholder);
    fireEvent.change(input, { target: { value: " \t  " } });
    fireEvent.click(within(input.parentElement!).getByText("Create"));
    fireEvent.change(input, { target: { value: "Named" } });
    fireEvent.keyDown(input, { key: "Enter", code: "Enter" });
    fireEvent.keyPress(input, { key: "Enter", code: "Enter", charCode: 13 });
    await act(async () => {});
    expect(argsOf(create)).toEqual([]);
  });

  it("a failure is logged, the name stays and nothing is selected", async () => {
    answer({
      get_flow_store: () => store({}),
      [create]: () => {
        throw "Store not found";
      },
    });
    const { props } = renderPanel();
    const input = screen.getByPlaceholderText(placeholder) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "Kept" } });
    fireEvent.click(within(input.parentElement!).getByText("Create"));
    await waitFor(() => expect(errors).toHaveBeenCalledWith(failure, "Store not found"));
    expect(input.value).toBe("Kept");
    expect(props[select]).not.toHaveBeenCalled();
    expect(screen.queryByTestId("status-toast")).toBeNull();
  });

  it("selects the new item even when the reload fails", async () => {
    let loads = 0;
    answer({
      get_flow_store: () => {
        if (++loads > 1) throw "reload failed";
        return store({});
      },
      [create]: () => "new-id",
    });
    const { props } = renderPanel();
    await waitFor(() => expect(loads).toBe(1));
    fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value: "X" } });
    fireEvent.click(within(screen.getByPlaceholderText(placeholder).parentElement!).getByText("Create"));
    await waitFor(() => expect(props[select]).toHaveBeenCalledWith("new-id"));
    expect(errors).toHaveBeenCalledWith("Failed to load flows:", "reload failed");
  });
});

const deletes = [
  { kind: "flow", command: "delete_flow", arg: "flowId", current: "currentFlowId", select: "onFlowSelect", failure: "Failed to delete flow:", banner: "Failed to delete flow: Store not found" },
  { kind: "server", command: "delete_server", arg: "serverId", current: "currentServerId", select: "onServerSelect", failure: "Failed to delete server:", banner: "Failed to delete server: Store not found" },
  { kind: "run", command: "delete_run", arg: "runId", current: "currentRunId", select: "onRunSelect", failure: "Failed to delete run:", banner: "Failed to delete run: Store not found" },
] as const;

describe.each(deletes)("delete a $kind", ({ kind, command, arg, current, select, failure, banner }) => {
  const order: string[] = [];
  beforeEach(() => void order.splice(0));

  function fakeCore(failDelete = false) {
    const items = new Set(["a", "b"]);
    const records = () =>
      Object.fromEntries(
        [...items].map((id) => [id, kind === "run" ? run(id, `2024-01-0${id === "a" ? 1 : 2}T00:00:00+00:00`) : kind === "flow" ? flow(id.toUpperCase()) : server(id.toUpperCase())]),
      );
    answer({
      get_flow_store: () => {
        order.push("load");
        return store({ [`${kind}s`]: records() });
      },
      [command]: (args: Record<string, string>) => {
        order.push("delete");
        if (failDelete) throw "Store not found";
        items.delete(args[arg]);
        return null;
      },
    });
  }

  it("of the current item reloads, then deselects with the empty text, without selecting the row", async () => {
    fakeCore();
    const { props } = renderPanel({ [current]: "a" });
    await waitFor(() => expect(rowIds(kind)).toHaveLength(2));
    vi.mocked(props[select]).mockImplementation(() => void order.push("select"));
    fireEvent.click(screen.getByTestId(`delete-${kind}-a`));
    await waitFor(() => expect(props[select]).toHaveBeenCalled());
    expect(argsOf(command)).toEqual([{ [arg]: "a" }]);
    expect(vi.mocked(props[select]).mock.calls).toEqual([[""]]);
    expect(order).toEqual(["load", "delete", "load", "select"]);
    expect(rowIds(kind)).toEqual(["b"]);
  });

  it("of another item keeps the selection and does not select that row", async () => {
    fakeCore();
    const { props } = renderPanel({ [current]: "a" });
    await waitFor(() => expect(rowIds(kind)).toHaveLength(2));
    fireEvent.click(screen.getByTestId(`delete-${kind}-b`));
    await waitFor(() => expect(rowIds(kind)).toEqual(["a"]));
    expect(props[select]).not.toHaveBeenCalled();
  });

  it("a failure is logged and shown in a red banner, and the row stays", async () => {
    fakeCore(true);
    const { props } = renderPanel({ [current]: "a" });
    await waitFor(() => expect(rowIds(kind)).toHaveLength(2));
    expect(screen.queryByTestId("status-toast")).toBeNull();
    fireEvent.click(screen.getByTestId(`delete-${kind}-a`));
    await waitFor(() => expect(errors).toHaveBeenCalledWith(failure, "Store not found"));
    expect(screen.getByTestId("status-toast")).toHaveTextContent(new RegExp(`^${banner}$`));
    expect(screen.getByTestId("status-toast")).toHaveClass("bg-red-500");
    expect(rowIds(kind)).toHaveLength(2);
    expect(props[select]).not.toHaveBeenCalled();
  });
});

describe("delete timing", () => {
  it("decides on deselecting by the selection when the reload has ended", async () => {
    const reload = deferred<unknown>();
    let loads = 0;
    answer({
      get_flow_store: () => (++loads === 1 ? store({ flows: { a: flow("A"), b: flow("B") } }) : reload.promise),
      delete_flow: () => null,
    });
    const { props, rerender } = renderPanel({ currentFlowId: "a" });
    await waitFor(() => expect(rowIds("flow")).toHaveLength(2));
    fireEvent.click(screen.getByTestId("delete-flow-a"));
    await waitFor(() => expect(loads).toBe(2));
    // The user opens the other flow before the reload answers.
    rerender({ ...props, currentFlowId: "b" });
    await act(async () => reload.resolve(store({ flows: { b: flow("B") } })));
    expect(props.onFlowSelect).not.toHaveBeenCalled();
  });
});

describe("collapse toggle", () => {
  it("hides headings, create rows and lists and keeps the typed names", async () => {
    answer({ get_flow_store: () => store({ flows: { f1: flow("One") } }) });
    renderPanel();
    await waitFor(() => expect(rowLabels("flow")).toEqual(["One"]));
    const panel = screen.getByTestId("side-panel");
    expect(panel.className).toBe("h-full bg-gray-100 border-r border-gray-300 flex flex-col overflow-y-auto scrollbar-shown transition-all duration-200 w-80");
    fireEvent.change(screen.getByPlaceholderText("New flow name"), { target: { value: "half a na" } });
    fireEvent.change(screen.getByPlaceholderText("New server name"), { target: { value: "srv" } });

    fireEvent.click(screen.getByTestId("side-panel-toggle"));
    expect(panel).not.toHaveClass("w-80");
    expect(screen.queryByRole("heading")).toBeNull();
    expect(screen.queryByPlaceholderText("New flow name")).toBeNull();
    expect(screen.queryByTestId("flow-list")).toBeNull();

    fireEvent.click(screen.getByTestId("side-panel-toggle"));
    expect(panel).toHaveClass("w-80");
    expect(screen.getByPlaceholderText("New flow name")).toHaveValue("half a na");
    expect(screen.getByPlaceholderText("New server name")).toHaveValue("srv");
    expect(rowLabels("flow")).toEqual(["One"]);
  });
});
