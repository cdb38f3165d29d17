import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { canvasCore } from "./canvasCore";
import type { CanvasCore } from "./canvasCore";
import { deferred } from "./ipcMock";
import { installCanvasDomStandIns } from "./reactFlowDom";
import { handleIds, nodeElement, renderFlow, saveButton } from "./renderFlow";
import type { Flow, Server } from "../types";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
vi.mock("../editor/CodeEditor", () => import("./codeEditorStub"));

installCanvasDomStandIns();

// Schema properties arrive with their names in byte order.
const servers: Record<string, Server> = {
  s1: {
    name: "Files",
    command: "files",
    args: [],
    env: {},
    tools: [
      {
        name: "read",
        description: null,
        inputSchema: { type: "object", properties: { encoding: { type: "string" }, path: { description: "File path" } } },
      },
      { name: "write", description: null, inputSchema: { type: "object", properties: { path: {}, text: {} } } },
    ],
  },
  s2: { name: "Unlisted", command: "x", args: [], env: {}, tools: null },
};

const flow: Flow = {
  name: "Tools",
  nodes: [
    { id: "src", type: "entryNode", position: { x: 0, y: 0 }, data: {} },
    {
      id: "t",
      type: "mcpServerToolUseNode",
      position: { x: 300, y: 0 },
      data: {
        inputs: [
          { literalValue: '"utf8"', name: "encoding", type: "json_literal" },
          { name: "path", type: "take_value" },
        ],
        serverId: "s1",
        toolName: "read",
      },
    },
  ],
  edges: [{ id: "src-t", source: "src", source_handle: "output", target: "t", target_handle: "input-1" }],
};

let core: CanvasCore;
beforeEach(() => {
  core = canvasCore({ flows: { f1: structuredClone(flow) }, servers: structuredClone(servers) });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const node = () => nodeElement("t");
const serverSelect = () => within(node()).getByLabelText("Server") as HTMLSelectElement;
const toolSelect = () => within(node()).queryByLabelText("Tool") as HTMLSelectElement | null;
const rows = () => within(node()).getAllByTestId("input-row");
const serversLoaded = () => waitFor(() => expect(console.log).toHaveBeenCalledWith("Loaded servers:", expect.anything()));

async function save() {
  fireEvent.click(saveButton());
  await waitFor(() => expect(saveButton()).toBeDisabled());
  return core.data.flows.f1;
}

describe("MCPServerToolUseNode", () => {
  it("keeps inputs that match the tool's schema and shows their descriptions", async () => {
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    expect(serverSelect().value).toBe("s1");
    expect([...serverSelect().options].map((o) => o.text)).toEqual(["Select a server", "Files", "Unlisted"]);
    expect(toolSelect()!.value).toBe("read");
    expect(within(node()).getByTestId("literal-editor").querySelector("textarea")).toHaveValue('"utf8"');
    expect(handleIds(node())).toEqual(["input", "input-1", "output"]);
    expect(saveButton()).toBeDisabled();

    const marks = within(node()).getAllByText("?");
    fireEvent.mouseEnter(marks[1]);
    expect(within(node()).getByRole("tooltip")).toHaveTextContent("File path");
    fireEvent.mouseLeave(marks[1]);
    expect(within(node()).queryByRole("tooltip")).toBeNull();
  });

  it("rebuilds the inputs for another tool, keeping shared names with their edges", async () => {
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    fireEvent.change(toolSelect()!, { target: { value: "write" } });
    await waitFor(() => expect(handleIds(node())).toEqual(["input", "input-0", "input-1", "output"]));
    const saved = await save();
    expect(saved.nodes[1].data).toEqual({
      inputs: [
        { name: "path", type: "take_value" },
        { name: "text", type: "take_value" },
      ],
      serverId: "s1",
      toolName: "write",
    });
    // The edge into "path" followed it from index 1 to index 0.
    expect(saved.edges.map((e) => e.target_handle)).toEqual(["input-0"]);
  });

  it("choosing another server clears the tool and keeps the inputs until a tool is chosen", async () => {
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    fireEvent.change(serverSelect(), { target: { value: "s2" } });
    // The other server's tools were never listed: no tool select.
    expect(toolSelect()).toBeNull();
    expect(within(node()).getAllByTestId("input-row")).toHaveLength(2);
    const saved = await save();
    expect(saved.nodes[1].data).toMatchObject({ serverId: "s2", toolName: "", inputs: (flow.nodes[1].data as { inputs: unknown }).inputs });
  });

  it("rebuilt for another tool and back, keeps kind, literal and edge of the inputs both tools have", async () => {
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    const rowNames = () => within(node()).getAllByTestId("input-row").map((row) => row.querySelector("span")!.textContent);
    fireEvent.change(rows()[1].querySelector("select")!, { target: { value: "json_literal" } });
    fireEvent.change(within(rows()[1]).getByTestId("literal-editor").querySelector("textarea")!, {
      target: { value: '"/tmp/a"' },
    });
    fireEvent.change(rows()[1].querySelector("select")!, { target: { value: "take_value" } });

    fireEvent.change(toolSelect()!, { target: { value: "write" } });
    await waitFor(() => expect(rowNames()).toEqual(["path", "text"]));
    fireEvent.change(toolSelect()!, { target: { value: "read" } });
    await waitFor(() => expect(rowNames()).toEqual(["encoding", "path"]));
    await waitFor(() => expect(handleIds(node())).toEqual(["input", "input-0", "input-1", "output"]));

    const saved = await save();
    expect(saved.nodes[1].data).toEqual({
      inputs: [
        { name: "encoding", type: "take_value" },
        { literalValue: '"/tmp/a"', name: "path", type: "take_value" },
      ],
      serverId: "s1",
      toolName: "read",
    });
    expect(saved.edges.map((e) => e.target_handle)).toEqual(["input-1"]);
  });

  it.each([
    ["its server was deleted", {}, "The server of this node is missing"],
    [
      "its tool is no longer listed",
      { s1: { ...servers.s1, tools: [servers.s1.tools![1]] } },
      'The tool "read" is not listed by this server',
    ],
    ["its server's tools were never listed", { s1: { ...servers.s1, tools: null } }, 'The tool "read" is not listed by this server'],
  ])("keeps its inputs and edges untouched when %s, and says so", async (_, current, message) => {
    core.data.servers = current as Record<string, Server>;
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    await waitFor(() => expect(within(node()).getByTestId("tool-node-missing")).toHaveTextContent(message));
    expect(within(node()).getAllByTestId("input-row")).toHaveLength(2);
    expect(handleIds(node())).toEqual(["input", "input-1", "output"]);
    expect(document.querySelector('.react-flow__edge[data-id="src-t"]')).not.toBeNull();
    expect(saveButton()).toBeDisabled();
  });

  it("says nothing is missing while the server and tool are listed or not chosen", async () => {
    await renderFlow("f1", core.data.flows.f1);
    await serversLoaded();
    expect(within(node()).queryByTestId("tool-node-missing")).toBeNull();
    fireEvent.change(serverSelect(), { target: { value: "s2" } });
    expect(within(node()).queryByTestId("tool-node-missing")).toBeNull();
  });

  it("shows the stored server and tool until the server list has arrived", async () => {
    const list = deferred<unknown>();
    core.handlers.get_flow_store = () => list.promise;
    await renderFlow("f1", core.data.flows.f1);
    expect(serverSelect().value).toBe("s1");
    expect([...serverSelect().options].map((o) => o.text)).toEqual(["Loading..."]);
    expect(toolSelect()!.value).toBe("read");
    expect([...toolSelect()!.options].map((o) => o.text)).toEqual(["read"]);
    expect(serverSelect()).toBeDisabled();
    expect(toolSelect()).toBeDisabled();
    expect(rows()).toHaveLength(2);
    expect(within(node()).queryByTestId("tool-node-missing")).toBeNull();
    expect(saveButton()).toBeDisabled();

    await act(async () => list.resolve(structuredClone(core.data)));
    expect([...serverSelect().options].map((o) => o.text)).toEqual(["Select a server", "Files", "Unlisted"]);
    expect(serverSelect().value).toBe("s1");
    expect(serverSelect()).toBeEnabled();
    expect(toolSelect()!.value).toBe("read");
    expect(saveButton()).toBeDisabled();
  });

  it("keeps the loaded data when the servers cannot be loaded", async () => {
    core.handlers.get_flow_store = () => Promise.reject("store broken");
    await renderFlow("f1", core.data.flows.f1);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to load servers:", "store broken"));
    expect([...serverSelect().options].map((o) => o.text)).toEqual(["Select a server"]);
    expect(within(node()).getAllByTestId("input-row")).toHaveLength(2);
    expect(saveButton()).toBeDisabled();
  });

  it("a new tool node is saved with no server, no tool and no inputs", async () => {
    core.data.flows.f1 = { name: "Tools", nodes: [], edges: [] };
    await renderFlow("f1", core.data.flows.f1);
    fireEvent.contextMenu(document.querySelector(".react-flow__pane")!, { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByText("Mcp Server Tool Use Node"));
    const saved = await save();
    expect(saved.nodes[0]).toMatchObject({ type: "mcpServerToolUseNode", data: { serverId: "", toolName: "", inputs: [] } });
  });
});
