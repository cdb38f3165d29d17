import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { canvasCore } from "./canvasCore";
import type { CanvasCore } from "./canvasCore";
import { installCanvasDomStandIns } from "./reactFlowDom";
import { handleIds, nodeElement, renderFlow, saveButton } from "./renderFlow";
import type { Flow, InputBinding } from "../types";

vi.mock("../ipc", () => ({ ipc_invoke: vi.fn(), app_event_listen: vi.fn() }));
vi.mock("../editor/CodeEditor", () => import("./codeEditorStub"));

installCanvasDomStandIns();

const inputs: InputBinding[] = [
  { name: "a", type: "json_literal", literalValue: "1" },
  { name: "b", type: "json_literal", literalValue: "[1, 2]" },
  { name: "c", type: "take_value" },
];

function flowWith(type: "evalNode" | "ifNode"): Flow {
  return {
    name: "Scripts",
    nodes: [
      { id: "src", type: "entryNode", position: { x: 0, y: 0 }, data: {} },
      { id: "s", type, position: { x: 300, y: 0 }, data: { expression: "a + c", inputs } },
    ],
    edges: [
      { id: "src-s", source: "src", source_handle: "output", target: "s", target_handle: "input-0" },
      { id: "src-s#2", source: "src", source_handle: "output", target: "s", target_handle: "input-2" },
    ],
  };
}

let core: CanvasCore;
beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const rows = () => within(nodeElement("s")).getAllByTestId("input-row");
const rowState = () =>
  rows().map((row) => ({
    name: (within(row).getByPlaceholderText("Input name") as HTMLInputElement).value,
    type: (row.querySelector("select") as HTMLSelectElement).value,
    literal: (row.querySelector("[data-testid=literal-editor] textarea") as HTMLTextAreaElement | null)?.value,
  }));

async function save() {
  fireEvent.click(saveButton());
  await waitFor(() => expect(saveButton()).toBeDisabled());
  return core.data.flows.f1;
}

describe.each([
  ["evalNode", "Evaluate", ["output"]],
  ["ifNode", "If", ["output_true", "output_false"]],
] as const)("%s", (type, title, outputs) => {
  beforeEach(() => {
    core = canvasCore({ flows: { f1: flowWith(type) } });
  });

  it("shows its expression, inputs and handles", async () => {
    await renderFlow("f1", core.data.flows.f1);
    const node = nodeElement("s");
    expect(within(node).getByText(title)).toBeInTheDocument();
    expect(within(node).getByTestId("code-editor-javascript")).toHaveValue("a + c");
    expect(rowState()).toEqual([
      { name: "a", type: "json_literal", literal: "1" },
      { name: "b", type: "json_literal", literal: "[1, 2]" },
      { name: "c", type: "take_value", literal: undefined },
    ]);
    expect(handleIds(node)).toEqual(["input", "input-2", ...outputs]);
    expect(saveButton()).toBeDisabled();
  });

  it("removing an input moves the later rows, handles and edges down by one", async () => {
    await renderFlow("f1", core.data.flows.f1);
    fireEvent.click(within(rows()[0]).getByText("×"));
    expect(rowState()).toEqual([
      { name: "b", type: "json_literal", literal: "[1, 2]" },
      { name: "c", type: "take_value", literal: undefined },
    ]);
    await waitFor(() => expect(handleIds(nodeElement("s"))).toEqual(["input", "input-1", ...outputs]));
    const saved = await save();
    expect(saved.nodes[1].data).toEqual({ expression: "a + c", inputs: inputs.slice(1) });
    // The edge into the removed input went; the one into "c" followed it.
    expect(saved.edges.map((e) => [e.id, e.target_handle])).toEqual([["src-s#2", "input-1"]]);
  });

  it("edits, adds and switches inputs, keeping a literal through a switch back", async () => {
    await renderFlow("f1", core.data.flows.f1);
    fireEvent.change(within(rows()[0]).getByPlaceholderText("Input name"), { target: { value: "x" } });
    fireEvent.change(rows()[2].querySelector("select")!, { target: { value: "json_literal" } });
    expect(rowState()[2]).toEqual({ name: "c", type: "json_literal", literal: "" });
    fireEvent.change(rows()[1].querySelector("select")!, { target: { value: "take_value" } });
    fireEvent.click(within(nodeElement("s")).getByText("Add Input"));
    fireEvent.change(within(nodeElement("s")).getByTestId("code-editor-javascript"), { target: { value: "x" } });
    await waitFor(() => expect(handleIds(nodeElement("s"))).toEqual(["input", "input-1", "input-3", ...outputs]));

    const saved = await save();
    expect(saved.nodes[1].data).toEqual({
      expression: "x",
      inputs: [
        { name: "x", type: "json_literal", literalValue: "1" },
        { name: "b", type: "take_value", literalValue: "[1, 2]" },
        // Switched to a literal whose editor never changed: no literal yet.
        { name: "c", type: "json_literal" },
        { name: "", type: "take_value" },
      ],
    });
  });
});

describe("a new script node", () => {
  it("is saved with an empty expression and no inputs", async () => {
    core = canvasCore({ flows: { f1: { name: "Empty", nodes: [], edges: [] } } });
    await renderFlow("f1", core.data.flows.f1);
    fireEvent.contextMenu(document.querySelector(".react-flow__pane")!, { clientX: 5, clientY: 5 });
    fireEvent.click(screen.getByText("If Node"));
    const saved = await save();
    expect(saved.nodes[0]).toMatchObject({ type: "ifNode", data: { expression: "", inputs: [] } });
  });
});
